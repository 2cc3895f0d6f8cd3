// Which bytes of a file one GET of the asset server answers, from the byte
// ranges its Range header asks for, under HTTP's range rules: the header's
// parser and the plan of the reply, without the HTTP library.
//
// A range lies in the file when its first byte does ("-n", the last n bytes,
// when n > 0); its end is cut to the file's end. Ranges outside the file are
// dropped; when none is left the reply is 416. A range set that a client
// reading parts of a file sends (ranges in ascending order, each beginning
// more than GAP_BYTES past the end of the one before, at most MAX_PARTS) is
// answered as asked. Any other set (ranges that overlap, repeat, come out of
// order or lie close together, as no reader needs them) is coalesced: sorted
// and merged, as a server may do with any ranges. When that still leaves
// more than MAX_PARTS parts, the whole file is answered (200), as a server
// may ignore a set of many small ranges. So a reply never carries more of
// the file than the file holds, in at most MAX_PARTS parts.
//
// The reply's body is written from pieces (reply_body): the file's bytes
// are read as the reply is sent, never held as a whole.
//
// Units: byte offsets, `last` included. Threads: pure functions; any
// thread. Errors: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::workspace {

// One range as the header gives it, -1 for a number left out: "a-b" is
// {a, b}, "a-" is {a, -1}, "-n" is {-1, n}.
struct RangeSpec {
  std::int64_t first = -1;
  std::int64_t last = -1;
};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // included
  bool operator==(const ByteRange&) const = default;
};

struct RangePlan {
  enum class Reply { whole, partial, unsatisfiable };
  Reply reply = Reply::whole;
  std::vector<ByteRange> parts;  // for partial: in the order they are sent
  bool operator==(const RangePlan&) const = default;
};

inline constexpr std::size_t MAX_PARTS = 32;
// About the header of one part of a multipart reply: ranges closer than this
// cost more apart than together.
inline constexpr std::uint64_t GAP_BYTES = 80;

// The ranges of a Range header's value: "bytes=" and ranges separated by
// commas (blanks allowed after a comma), each "a-b", "a-" or "-n" in
// decimal, a not past b; nothing for any other value, or a number past
// 2^63 - 1. One pass over the text, however many ranges it holds.
std::optional<std::vector<RangeSpec>> parse_range_header(std::string_view value);

// No ranges: the whole file.
RangePlan plan_ranges(std::span<const RangeSpec> ranges, std::uint64_t file_size);

// One piece of a reply's body: text of the reply's own, or bytes of the file.
struct BodyPiece {
  bool from_file = false;
  ByteRange file;    // when from the file
  std::string text;  // else
  std::uint64_t size() const { return from_file ? file.last - file.first + 1 : text.size(); }
  bool operator==(const BodyPiece&) const = default;
};

// The body of a reply that sends `parts` of a file of `file_size` bytes: the
// one part's bytes, or for several the multipart/byteranges body whose parts
// carry `content_type` and lie between `boundary` lines. The reply's own
// Content-Type is then "multipart/byteranges; boundary=" + boundary.
std::vector<BodyPiece> reply_body(std::span<const ByteRange> parts, std::uint64_t file_size,
                                  std::string_view content_type, std::string_view boundary);
// "bytes <first>-<last>/<file_size>".
std::string content_range(const ByteRange& part, std::uint64_t file_size);

}  // namespace quorvel::workspace

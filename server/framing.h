// Wire format of the control protocol: every message, both ways, is an
// 8-byte big-endian length followed by that many bytes of UTF-8 JSON. A
// request body is one JSON object with the keys "action" and "params".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_read.h"

namespace quorvel::server {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t LENGTH_PREFIX_BYTES = 8;
inline constexpr std::uint64_t MAX_REQUEST_BODY_BYTES = 1048576;  // 1 MiB, itself accepted

// The most memory a request's document may take: room for every request of
// the protocol and for nesting down to the depth cap, and twice its body
// beyond that, so that a long text is read and a body of many small values
// is refused instead of built (it would take up to 32 times its size).
inline constexpr JsonMemoryCap REQUEST_MEMORY{65536, 2};

// Texts of the two framing failures, as the server prints them.
inline constexpr std::string_view TEXT_FRAME_TOO_LARGE = "数据包过大";
inline constexpr std::string_view TEXT_CONNECTION_BROKEN = "连接中断";

// A request that cannot be served; its text is what the log shows.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::array<std::uint8_t, LENGTH_PREFIX_BYTES> encode_length(std::uint64_t n);
std::uint64_t decode_length(const std::uint8_t* prefix);

// The length of a request body, checked against the body limit.
std::uint64_t request_body_length(const std::uint8_t* prefix);

// Length prefix and body as one buffer, ready to send.
std::string frame(std::string_view body);

struct Request {
  Json action;  // null when the key is missing
  Json params;  // null when the key is missing
};

// Empty when the bytes are valid UTF-8, else a text naming the first bad byte.
std::string utf8_error(std::string_view bytes);

// Where frames are read from: a client's connection, or memory in tests.
class ByteStream {
 public:
  enum class Io { Done, Closed, TimedOut };
  virtual ~ByteStream() = default;
  // One receive of at most n bytes (n > 0): Done with *got > 0 bytes,
  // Closed when the stream has ended, TimedOut when nothing arrived within
  // the wait; *got is 0 for the last two.
  virtual Io read_some(void* buffer, std::size_t n, std::size_t* got) = 0;
  // The first byte of a frame has arrived, and its last: a stream with a
  // deadline for a whole frame starts it and ends it here.
  virtual void frame_started() {}
  virtual void frame_ended() {}
};

// The body of a frame is read in steps that grow with what has arrived
// (the first is this large), so that a length prefix alone reserves no
// more than this.
inline constexpr std::size_t FIRST_BODY_STEP = 65536;

inline constexpr std::string_view TEXT_TIMED_OUT = "timed out";

enum class FrameRead {
  Frame,       // body holds a whole request body
  PeerClosed,  // the stream ended before the first byte of a frame
  Idle,        // nothing arrived before the time-out
};

// Reads the request frames of one stream, in order. A receive takes as much
// as has arrived, up to READ_CHUNK bytes, so that a frame that arrived whole
// costs one receive; what a receive brings beyond its frame (the start of
// the next, or several small frames) is kept for the following reads.
class FrameReader {
 public:
  static constexpr std::size_t READ_CHUNK = 4096;

  // The next frame. Throws ProtocolError when the stream ends or stalls
  // inside a frame (or misses its deadline), or the length is above the body
  // limit. The body takes at most twice what has arrived of it, or
  // FIRST_BODY_STEP; the rest of a large body is received straight into it.
  FrameRead read(ByteStream& in, std::string& body);
  // Bytes received and not yet read as part of a frame.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  // One receive into the free end of the chunk.
  ByteStream::Io fill(ByteStream& in);

  char chunk_[READ_CHUNK];
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes of chunk_
};

// Decodes a request body. Throws ProtocolError for a body that is not UTF-8,
// not JSON, not a JSON object, or beyond REQUEST_MEMORY.
Request decode_request(std::string_view body);

}  // namespace quorvel::server

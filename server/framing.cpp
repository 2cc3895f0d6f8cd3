/*
 * Turns a byte stream into request bodies, a body into its two JSON values, and a reply into a
 * frame. A FrameReader carries unread bytes from one read to the next, so it must stay with one
 * stream. The length is checked before body memory is reserved, and the bytes are checked as UTF-8
 * before they are parsed. A stream that ends or stalls between frames gives a return value; inside
 * a frame it gives a ProtocolError.
 */
#include "server/framing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/json_read.h"
#include "common/utf8.h"

namespace quorvel::server {

std::array<std::uint8_t, LENGTH_PREFIX_BYTES> encode_length(std::uint64_t n) {
  std::array<std::uint8_t, LENGTH_PREFIX_BYTES> out{};
  for (std::size_t i = 0; i < LENGTH_PREFIX_BYTES; ++i) {
    // The lowest byte goes last: 258 (0x0102) puts 2 in out[7] and 1 in out[6].
    out[LENGTH_PREFIX_BYTES - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return out;
}

std::uint64_t decode_length(const std::uint8_t* prefix) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < LENGTH_PREFIX_BYTES; ++i) n = (n << 8) | prefix[i];
  return n;
}

std::uint64_t request_body_length(const std::uint8_t* prefix) {
  const std::uint64_t n = decode_length(prefix);
  if (n > MAX_REQUEST_BODY_BYTES) throw ProtocolError(std::string(TEXT_FRAME_TOO_LARGE));
  return n;
}

std::string frame(std::string_view body) {
  const auto prefix = encode_length(body.size());
  std::string out(prefix.begin(), prefix.end());
  out.append(body);
  return out;
}

// Needs end_ < READ_CHUNK, since a receive must ask for at least one byte; read() ensures it by
// emptying the chunk or moving its few bytes to the front first.
ByteStream::Io FrameReader::fill(ByteStream& in) {
  std::size_t got = 0;
  const ByteStream::Io io = in.read_some(chunk_ + end_, READ_CHUNK - end_, &got);
  end_ += got;
  return io;
}

FrameRead FrameReader::read(ByteStream& in, std::string& body) {
  // Left-over bytes mean the next frame has already begun, so no idle wait is possible and a stall
  // from here on is an error.
  if (begin_ == end_) {
    begin_ = end_ = 0;
    switch (fill(in)) {
      case ByteStream::Io::Closed: return FrameRead::PeerClosed;
      case ByteStream::Io::TimedOut: return FrameRead::Idle;
      case ByteStream::Io::Done: break;
    }
  }
  in.frame_started();
  // A destructor, so that frame_ended also runs when a throw leaves the frame.
  struct EndFrame {
    ByteStream& in;
    ~EndFrame() { in.frame_ended(); }
  } end_frame{in};
  const auto fail_inside = [](ByteStream::Io io) {
    throw ProtocolError(std::string(io == ByteStream::Io::Closed ? TEXT_CONNECTION_BROKEN : TEXT_TIMED_OUT));
  };
  while (buffered() < LENGTH_PREFIX_BYTES) {
    // Fewer than 8 bytes are left: they move to the front, so the prefix
    // fits behind them.
    std::memmove(chunk_, chunk_ + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    if (const auto io = fill(in); io != ByteStream::Io::Done) fail_inside(io);
  }
  // Throws with begin_ still at the prefix: another read would meet the same length again, so the
  // stream cannot be continued after it.
  const std::uint64_t n = request_body_length(reinterpret_cast<const std::uint8_t*>(chunk_ + begin_));
  begin_ += LENGTH_PREFIX_BYTES;
  // With n = 10 and 25 bytes buffered, 10 are taken and 15 stay for the next frame.
  const std::size_t at_hand = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffered()));
  body.assign(chunk_ + begin_, at_hand);
  begin_ += at_hand;
  while (body.size() < n) {
    std::size_t had = body.size();
    // Grows only once the previous step is full: a body of 200000 bytes with 4088 at hand is sized
    // 65536, 131072, then 200000.
    body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max(FIRST_BODY_STEP, 2 * had))));
    while (had < body.size()) {
      std::size_t got = 0;
      if (const auto io = in.read_some(body.data() + had, body.size() - had, &got);
          io != ByteStream::Io::Done)
        fail_inside(io);
      had += got;
    }
  }
  return FrameRead::Frame;
}

std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, most of a request: 8 bytes at a time
      std::uint64_t eight = 0;
      while (i + sizeof eight <= bytes.size()) {
        std::memcpy(&eight, bytes.data() + i, sizeof eight);
        // The mask tests the top bit of all eight bytes, so byte order does not matter.
        if (eight & 0x8080808080808080u) break;
        i += sizeof eight;
      }
      // Passes one ASCII byte when the eight were mixed or fewer remain, so the outer loop always
      // advances.
      if (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
      continue;
    }
    const std::size_t at = i;
    if (!next_code_point(bytes, i)) {
      char text[96];
      std::snprintf(text, sizeof text, "invalid UTF-8: byte 0x%02x in position %zu",
                    static_cast<unsigned char>(bytes[at]), at);
      return text;
    }
  }
  return {};
}

Request decode_request(std::string_view body) {
  if (std::string error = utf8_error(body); !error.empty()) throw ProtocolError(error);
  static constexpr std::string_view NAMES[] = {"action", "params"};
  Json values[2];
  JsonMembers members{NAMES, values};
  const JsonParse parsed = parse_json_members(body, members, MAX_JSON_DEPTH, REQUEST_MEMORY);
  switch (parsed.fault) {
    case JsonParse::Fault::none: break;
    case JsonParse::Fault::too_deep: throw ProtocolError("invalid JSON: nested too deeply");
    case JsonParse::Fault::too_large:
      throw ProtocolError("request too large to read: its values would take more than " +
                          std::to_string(REQUEST_MEMORY.of(body.size())) + " bytes");
    case JsonParse::Fault::syntax: throw ProtocolError("invalid JSON: " + parsed.error);
  }
  // Valid JSON such as [1] parses without a fault and is refused here.
  if (!members.object) throw ProtocolError("request is not a JSON object");
  return Request{std::move(values[0]), std::move(values[1])};
}

}  // namespace quorvel::server

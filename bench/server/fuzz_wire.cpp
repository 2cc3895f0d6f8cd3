// Fuzz target: the input is the byte stream a client sends. Every frame in it
// is read and decoded as the server does; malformed input must end in a
// ProtocolError, never in a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/framing.h"
#include "server/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::server;
  // The first byte chooses whether the stream ends by closing or by stalling,
  // and the pieces the stream arrives in: of 1 to 127 bytes each, or whole.
  const bool stall = size > 0 && (data[0] & 1);
  const std::size_t piece = size > 0 ? data[0] >> 1 : 0;
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece; piece && at < size; at += piece) cuts.push_back(at);
  MemoryStream in(std::string(reinterpret_cast<const char*>(data), size), stall, std::move(cuts));
  FrameReader reader;
  std::string body;
  try {
    while (reader.read(in, body) == FrameRead::Frame) {
      try {
        const Request r = decode_request(body);
        (void)r.action.dump();
        (void)r.params.dump();
      } catch (const ProtocolError&) {
        // a bad body closes only its own connection
      }
    }
  } catch (const ProtocolError&) {
  }
  return 0;
}

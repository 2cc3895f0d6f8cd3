// Fuzz target: the input is the byte stream a client sends. Every frame in it
// is read and decoded as the server does; malformed input must end in a
// ProtocolError, never in a crash, a hang or an unbounded allocation. Each
// body is also read whole by the reader, which must give the same verdict
// (and of a top object the same members) as when it keeps only the
// request's members, and a document it takes must be the library's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_support.h"
#include "common/json_read.h"
#include "server/framing.h"
#include "server/memory_stream.h"

namespace {

using quorvel::server::Json;

// The reader's two ways of reading a body agree, and agree with the library.
void compare_readings(std::string_view body) {
  using namespace quorvel;
  static constexpr std::string_view NAMES[] = {"action", "params"};
  Json values[2] = {"absent", "absent"};
  JsonMembers members{NAMES, values};
  const JsonParse kept = parse_json_members(body, members, MAX_JSON_DEPTH, server::REQUEST_MEMORY);
  const JsonParse whole = parse_json_capped(body, MAX_JSON_DEPTH, server::REQUEST_MEMORY);
  fuzz::expect(kept.fault == whole.fault && kept.error == whole.error, "both readings give one verdict");
  fuzz::expect(members.object == whole.value.is_object(), "both readings see the same top value");
  if (!whole) return;
  fuzz::expect(whole.value.dump() == Json::parse(body).dump(), "a document taken is the library's");
  if (!members.object) return;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto it = whole.value.find(NAMES[i]);
    const Json& expected = it == whole.value.end() ? Json("absent") : *it;
    fuzz::expect(values[i].dump() == expected.dump() && values[i].type() == expected.type(),
                 "a kept member is the document's");
  }
}

}  // namespace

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
      compare_readings(body);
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

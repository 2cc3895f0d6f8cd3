// Fuzz target: the input is the text of a cloud service reply, read as an
// ordinary call's reply and as a raw (scene) call's reply. Text that is not
// UTF-8 never gets that far (the call refuses it first). Each reading gives
// a result or an error record with a code, and the error record can be sent
// to the page as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/fuzz_support.h"
#include "cloud/cloud_client.h"
#include "common/utf8.h"

using namespace quorvel::cloud;
using quorvel::fuzz::expect;

namespace {

void check_error(const CloudError& e) {
  expect(!e.err.empty(), "an error record has a code");
  (void)e.to_json().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(quorvel::fuzz::input_text(data, size));
  if (!quorvel::is_valid_utf8(text)) return 0;

  const CloudReply reply = read_reply(text);
  expect(reply.ok() != reply.error.has_value(), "a reply is a result or an error");
  if (reply.ok()) {
    expect(reply.value->is_object() && reply.value->value("ok", false), "a reply taken says ok");
    (void)reply.value->dump();
  } else {
    check_error(*reply.error);
  }

  const CloudText raw = read_raw_reply(text);
  expect(raw.ok() != raw.error.has_value(), "a raw reply is a result or an error");
  if (raw.ok()) {
    expect(*raw.value == text, "a raw reply taken is the text itself");
  } else {
    check_error(*raw.error);
  }
  return 0;
}

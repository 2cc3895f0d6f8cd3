// Fuzz target: the input is the text of a program document. Reading it
// gives a validated program or an error text; a program read is written and
// reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/fuzz_support.h"
#include "documents/program_model.h"

using namespace quorvel::documents;
using quorvel::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Loaded loaded = program_model::from_json(quorvel::fuzz::input_text(data, size));
  if (!loaded) {
    expect(!loaded.error.empty(), "a refused program says why");
    return 0;
  }
  const std::string saved = program_model::to_json(*loaded.document);
  const Loaded again = program_model::from_json(saved);
  expect(static_cast<bool>(again), "a written program reads back");
  expect(program_model::to_json(*again.document) == saved, "a written program reads back unchanged");
  return 0;
}

// Fuzz target: the input is the text of a scene (a scene file, a cloud
// download). Reading it gives a scene or an error text; a scene read can be
// written as the host saves it, and the saved text reads back as the same
// scene. Its dirty-check key and emptiness can always be taken.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bench/fuzz_support.h"
#include "documents/scene_model.h"
#include "documents/scene_store.h"

using namespace quorvel::documents;
using quorvel::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Loaded loaded = scene_model::from_json(quorvel::fuzz::input_text(data, size));
  if (!loaded) {
    expect(!loaded.error.empty(), "a refused scene says why");
    return 0;
  }
  const Json& doc = *loaded.document;
  (void)scene_store::scene_key(doc);
  (void)scene_store::is_empty(doc);
  std::string saved;
  try {
    saved = scene_model::to_json(doc);
  } catch (const std::invalid_argument&) {
    expect(false, "a scene read can be saved");
  }
  const Loaded again = scene_model::from_json(saved);
  expect(static_cast<bool>(again), "a saved scene reads back");
  expect(scene_model::to_json(*again.document) == saved, "a saved scene reads back unchanged");
  return 0;
}

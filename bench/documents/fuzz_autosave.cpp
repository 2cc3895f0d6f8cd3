// Fuzz target: the input is the content of the autosave file. The store
// reads it as a scene or answers an error text; a scene read is saved over
// the file atomically and reads back unchanged; clearing leaves neither the
// file nor a temporary twin behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/fuzz_support.h"
#include "documents/scene_model.h"
#include "documents/scene_store.h"

using namespace quorvel::documents;
using quorvel::fuzz::expect;

namespace {

bool leftovers(const scene_store::AutosaveStore& store) {
  const std::string twin = store.temporary_twin().filename().string();
  for (const auto& e : std::filesystem::directory_iterator(store.file().parent_path())) {
    const std::string name = e.path().filename().string();
    if (e.path() == store.file() || name.starts_with(twin)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scene_store::AutosaveStore store(quorvel::fuzz::scratch_dir() / "autosave" /
                                                scene_store::AUTOSAVE_NAME);
  quorvel::fuzz::write_bytes(store.file(), quorvel::fuzz::input_text(data, size));
  const Loaded loaded = store.read();
  if (loaded) {
    expect(!scene_store::scene_key(*loaded.document).empty(), "a scene has a dirty-check key");
    const scene_store::WriteResult written = store.write_atomic(*loaded.document);
    expect(written.ok, "a scene read can be saved over the autosave file");
    const Loaded again = store.read();
    expect(static_cast<bool>(again), "the saved autosave file reads back");
    expect(scene_model::to_json(*again.document) == scene_model::to_json(*loaded.document),
           "the saved autosave file reads back unchanged");
  } else {
    expect(!loaded.error.empty(), "a refused autosave file says why");
  }
  store.clear();
  expect(!leftovers(store), "clearing leaves nothing behind");
  return 0;
}

/*
 * Forwards the bridge's scene calls to the scene model for text and checks, to one autosave store
 * for the crash copy, and to the settings for recent paths. Both ways of reading, from text and
 * from the autosave file, pass through loaded_of, so the bridge has a single error string to test.
 * The autosave calls work on the file chosen in the constructor.
 */
#include "gui/viz/bridge_documents.h"

#include <stdexcept>
#include <system_error>

#include "documents/scene_model.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"

namespace quorvel::viz {

namespace model = documents::scene_model;
namespace store = documents::scene_store;

namespace {

SceneStore::Loaded loaded_of(const documents::Loaded& l) {
  // The bridge takes an empty error as success, so a missing document without a reason gets a
  // fallback text; otherwise null would pass as a loaded scene.
  if (l.document) return {*l.document, ""};
  return {nullptr, l.error.empty() ? std::string("unreadable scene") : l.error};
}

}  // namespace

DocumentSceneStore::DocumentSceneStore(std::optional<std::filesystem::path> autosave, bool recent)
    : store_(autosave ? *autosave : store::AUTOSAVE_FILE()), recent_(recent) {}

SceneStore::Loaded DocumentSceneStore::from_json(const std::string& text) {
  return loaded_of(model::from_json(text));
}

std::string DocumentSceneStore::to_json(const Json& doc) { return model::to_json(doc); }

std::optional<std::string> DocumentSceneStore::validate(const Json& doc) {
  return model::validate_scene(doc);
}

std::string DocumentSceneStore::key(const Json& doc) { return store::scene_key(doc); }

bool DocumentSceneStore::is_empty(const Json& doc) { return store::is_empty(doc); }

bool DocumentSceneStore::autosave_exists() { return store_.exists(); }

SceneStore::Loaded DocumentSceneStore::autosave_read() { return loaded_of(store_.read()); }

void DocumentSceneStore::autosave_write(const Json& doc) {
  // The store reports failure as a value; thrown, it keeps autosave_tick from recording the key of
  // a copy that was not written.
  const auto r = store_.write_atomic(doc);
  if (!r.ok) throw std::runtime_error(r.error);
}

void DocumentSceneStore::autosave_clear() { store_.clear(); }

void DocumentSceneStore::autosave_set_aside() {
  std::filesystem::path aside = store_.file();
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(store_.file(), aside, ec);
  if (ec) store_.clear();  // cannot keep it: at least never offer it again
}

void DocumentSceneStore::push_recent_scene(const std::string& path) {
  if (recent_) config::push_recent_scene(path);
}

void DocumentSceneStore::write_file(const std::string& path, const std::string& text) {
  write_file_atomically(path, text);
}

}  // namespace quorvel::viz

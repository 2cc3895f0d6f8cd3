// The page bridge's scene store on the real documents: scene files in the
// scene model's text form written atomically, the autosave store, and the
// recent-scenes list of the settings.
//
// Threads: GUI thread (as the bridge). Errors: write_file and
// autosave_write throw std::runtime_error with the system's text; reads
// give their error as text.
#pragma once

#include <filesystem>
#include <optional>

#include "documents/scene_store.h"
#include "gui/viz/bridge.h"

namespace quorvel::viz {

class DocumentSceneStore final : public SceneStore {
 public:
  // autosave: the autosave file (empty: the data directory's); recent:
  // whether opened and saved paths go into the recent-scenes list.
  explicit DocumentSceneStore(std::optional<std::filesystem::path> autosave = std::nullopt,
                              bool recent = true);

  Loaded from_json(const std::string& text) override;
  std::string to_json(const Json& doc) override;
  std::optional<std::string> validate(const Json& doc) override;
  std::string key(const Json& doc) override;
  bool is_empty(const Json& doc) override;
  bool autosave_exists() override;
  Loaded autosave_read() override;
  void autosave_write(const Json& doc) override;
  void autosave_clear() override;
  void autosave_set_aside() override;
  void push_recent_scene(const std::string& path) override;
  void write_file(const std::string& path, const std::string& text) override;

 private:
  documents::scene_store::AutosaveStore store_;
  bool recent_;
};

}  // namespace quorvel::viz

// The autosave store: a crash-safe copy of the open scene in the data
// directory, and the dirty-check key that tells whether a scene changed.
//
// The autosave file holds one scene in the text form of
// scene_model::to_json. Writing replaces it atomically: the text goes to a
// temporary twin beside it (the file's name with ".tmp" and a unique
// suffix), is flushed and forced to disk, and the twin is renamed over the
// file in one step; a write that fails at any point leaves the previous
// file as it was. Reading goes through scene_model::from_json, so teach
// points and the pose come back clamped and the scene validated.
//
// Threads: a store holds only its path; calls on one file from several
// threads at once are not serialised (the page bridge makes them all from
// the GUI thread). Failures are results, never exceptions; clear() ignores
// every error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "documents/doc_values.h"

namespace quorvel::documents::scene_store {

// The suffix of scene files.
inline constexpr std::string_view SCENE_SUFFIX = ".qvscene";
inline constexpr std::string_view AUTOSAVE_NAME = "viz_autosave.qvscene";

// viz_autosave.qvscene in the data directory (beside homing_config.json),
// fixed at the first call for the whole run.
const std::filesystem::path& AUTOSAVE_FILE();

// The dirty-check key: the JSON text (members of every object sorted by
// name, UTF-8 as it stands) of the scene's content: targets and motions ([]
// when absent), tool and gripper (null when absent) and per teach recording
// its name, hz, speed, sync_real, loop, number of points `n`, a digest of
// the points and its actions. Name, creation time, pose and other members
// do not count. Equal content gives equal keys within one run; a value
// that is not an object gives the empty text.
std::string scene_key(const Json& doc);

// True when doc is not an object or has no targets, no motions and no teach
// recordings: nothing a person made that autosave or the close question
// would keep.
bool is_empty(const Json& doc);

struct WriteResult {
  bool ok = false;
  std::string error;  // the system's error text when not ok
};

class AutosaveStore {
 public:
  explicit AutosaveStore(std::filesystem::path file = AUTOSAVE_FILE());

  const std::filesystem::path& file() const { return file_; }
  // The file's name with ".tmp" appended: the twin's name without its
  // unique suffix.
  std::filesystem::path temporary_twin() const;

  bool exists() const;
  // Writes to_json(doc) atomically.
  WriteResult write_atomic(const Json& doc) const;
  // The file's scene, or the read error, or the from_json error.
  Loaded read() const;
  // Deletes the file and every temporary twin beside it; never fails.
  void clear() const;

 private:
  std::filesystem::path file_;
};

}  // namespace quorvel::documents::scene_store

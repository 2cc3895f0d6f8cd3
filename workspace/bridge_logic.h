// The plain parts of the page bridge (VizBridge, bridge.h): the messages it
// sends, the workspace answer cache, the tool key, the cleaning of the page's
// linear paths, the file rules of the scene flows and the capped file read.
// No Qt here, so each rule is tested on its own.
//
// Units: millimetres for tool lengths, degrees for angles, seconds for times.
// Threads: none of its own; a WorkspaceCache is used by one thread (the GUI
// thread). Errors: functions that read outside input never throw on bad
// values; they answer "nothing" or an error text, as each says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

#include "documents/scene_store.h"

namespace quorvel::workspace {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t WORKSPACE_CACHE_MAX = 8;
inline constexpr int AUTOSAVE_INTERVAL_MS = 10000;
inline constexpr double DEFAULT_SPEED_RATIO = 0.3;
inline constexpr double DEFAULT_MOUNT_YAW_DEG = 0.0;
inline constexpr double TOOL_KEY_MAX_MM = 500.0;
// Scene files and dropped files above this size are refused unread.
inline constexpr std::uintmax_t SCENE_FILE_MAX_BYTES = 16u * 1024u * 1024u;
using documents::scene_store::SCENE_SUFFIX;

// The page's request text as a JSON object; nothing when it does not parse
// or is not an object. A missing or empty text is an empty object (slots
// without a request). `error` receives the reason when given.
std::optional<Json> parse_request(std::string_view text, std::string* error = nullptr);

// A member of `object` as a number (the page policy of number_of), or
// `fallback` when missing, null, not a number or not finite.
double number_or(const Json& object, std::string_view key, double fallback);
// The request's req_id unchanged, null when absent.
Json req_id_of(const Json& request);

// Tool key: the value as a number (missing, empty, zero or non-numeric: 0.0),
// clamped to [0, 500] mm and rounded to one decimal.
double tool_key(const Json& tool_z_mm);

// The workspace answers by tool key, least recently used first, at most
// WORKSPACE_CACHE_MAX entries.
class WorkspaceCache {
 public:
  // The stored fields (profile_mm, az_start_deg, az_span_deg, az_dir) for
  // the key, which becomes the newest; nothing when absent.
  std::optional<Json> take(double key);
  // Stores a worker answer whose ok is true and which carries every field;
  // false (cache unchanged) for anything else.
  bool store(const Json& answer);
  std::size_t size() const { return entries_.size(); }
  bool contains(double key) const;

 private:
  std::list<std::pair<double, Json>> entries_;  // oldest first
};

// The page's linear paths cleaned, all or nothing: an object mapping whole
// waypoint indexes (as text keys) to non-empty lists of six in-range joint
// angles. Anything else, or an empty or missing value, gives nothing.
std::optional<Json> clean_linear_paths(const Json& value);

// A toast message; the optional parts are added only when given (and an id
// only when not empty).
Json toast_message(std::string_view level, std::string_view message,
                   const std::optional<std::string>& id = std::nullopt,
                   std::optional<bool> sticky = std::nullopt,
                   const std::optional<Json>& progress = std::nullopt,
                   const std::optional<std::string>& sub = std::nullopt);
Json toast_dismissal(std::string_view id);

// The first scene file reply: req_id, ok false, doc, name, error null,
// cancelled false.
Json scene_reply(const Json& req_id);
// The where message.
Json where_message(std::string_view where, std::string_view name);

// The save-as path rule: a path not ending in ".qvscene" (compared in lower
// case) gets it appended.
std::string with_scene_suffix(std::string path);
// The file name without its last extension ("a.b.qvscene" gives "a.b").
std::string file_stem(const std::string& path);
// The scene's name for dialogs: its `name`, or "scene" when empty or missing.
std::string scene_name_or_default(const Json& doc);

// A scene file read in full as UTF-8 text. Only regular files up to `cap`
// bytes are read, so a FIFO, a device or a huge file never blocks the
// caller; the error text says why otherwise.
struct FileRead {
  std::optional<std::string> text;
  std::string error;
};
FileRead read_scene_file(const std::filesystem::path& path, std::uintmax_t cap = SCENE_FILE_MAX_BYTES);

// Seconds since the epoch with fraction, for the state message.
double epoch_seconds();

// Where the JSON reader's syntax error lies, as its text names it ("... at
// line 3, column 7: ..."); nothing when the text names no position.
struct TextPosition {
  long long line = 0;
  long long column = 0;
};
std::optional<TextPosition> json_error_position(std::string_view error);

// A target's stored pose agrees with its joints within these.
inline constexpr double POSE_AGREE_MM = 1.0;
inline constexpr double POSE_AGREE_DEG = 0.5;
// The pose ({xyz_mm, euler_xyz_deg}) six joint degrees give; nothing
// without a solver.
using JointsPose = std::function<std::optional<Json>(const Json& joints_deg)>;
// The scene's targets whose stored pose (`tcp`) lies farther from the pose
// of their joints than POSE_AGREE_MM, or is turned from it by more than
// POSE_AGREE_DEG: each takes the pose of its joints. Their names, in order.
// Targets without a pose, or whose joints give none, are left as they are.
std::vector<std::string> align_target_poses(Json& doc, const JointsPose& pose_of);

}  // namespace quorvel::workspace

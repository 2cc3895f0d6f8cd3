/*
 * Turns joint angles and recent scene paths into small JSON files and back, with one key to a
 * file. Loading checks the shape and values of what was parsed and falls back to a default. Saving
 * angles runs the same range check before writing, so both directions accept the same sets. The
 * recent list is read, reordered and written back whole at each push, while the test for existing
 * files waits until the list is loaded. Paths come from the SettingsFiles passed in, by default
 * the shared one.
 */
#include "foundation/config.h"

#include <algorithm>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "common/json.h"

#include "common/console.h"
#include "common/json_text.h"
#include "common/py_format.h"
#include "common/utf8.h"
#include "foundation/app_paths.h"
#include "foundation/atomic_file.h"
#include "foundation/file_read.h"
#include "foundation/translations.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvel::config {
namespace {

// Copies the UTF-8 bytes unchanged from char8_t to char, since the two string types do not convert
// into each other.
std::string utf8_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Whole degrees are written without a decimal point ("177", not "177.0").
ordered_json angles_json(const JointAngles& angles) {
  ordered_json out = ordered_json::array();
  for (double a : angles) out.push_back(whole_as_integer(a));
  return out;
}

// The six numbers are taken together or not at all: one bad element gives the whole fallback,
// never a mix of stored and default joints. Whole numbers are accepted too, because angles_json
// writes 177.0 as 177.
JointAngles load_angles(const fs::path& file, const char* key, const JointAngles& fallback) {
  const auto doc = read_settings_json(file);
  if (!doc || !doc->is_object()) return fallback;
  const auto it = doc->find(key);
  if (it == doc->end() || !it->is_array() || it->size() != 6) return fallback;
  JointAngles out{};
  for (std::size_t i = 0; i < 6; ++i) {
    const ordered_json& v = (*it)[i];
    if (!v.is_number()) return fallback;
    out[i] = v.get<double>();
  }
  // A joint sent beyond its range would run into its end stop; this also
  // refuses what is not finite.
  if (!arm::within_ranges(out)) return fallback;
  return out;
}

// What a settings file holds must read back as it was saved.
void check_savable(const JointAngles& angles) {
  // Callers run this before save_object, so a refused set leaves the existing file untouched.
  if (!arm::within_ranges(angles))
    throw std::invalid_argument("joint angles " + write_json(angles_json(angles)) +
                                " are not all within the joint ranges");
}

// The document starts empty, so after a save the file holds this key alone.
void save_object(const fs::path& file, const char* key, const ordered_json& value) {
  ordered_json doc = ordered_json::object();
  doc[key] = value;
  write_file_atomically(file, write_json(doc, SETTINGS_TEXT_STYLE));
}

// The texts of the stored "recent" list in order, or none on any problem.
std::vector<std::string> stored_recent(const fs::path& file) {
  std::vector<std::string> out;
  const auto doc = read_settings_json(file);
  if (!doc || !doc->is_object()) return out;
  const auto it = doc->find("recent");
  if (it == doc->end() || !it->is_array()) return out;
  // Entries that are not text are skipped one by one; the rest of the list stays usable.
  for (const ordered_json& entry : *it)
    if (entry.is_string()) out.push_back(entry.get_ref<const std::string&>());
  return out;
}

// Lower case of a UTF-8 text, letter by letter beyond ASCII too.
std::u32string lower_case(std::string_view utf8) {
  // Built once, at the first call. Where the system has no C.UTF-8 locale the classic one stands
  // in, which still folds ASCII letters.
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(loc);
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length; a stray byte counts as one, so the loop moves on
    // for malformed text too. For C3 89, len is 2, C3 & 1F gives 3, and 3 << 6 | 9 gives C9, which
    // lowers to E9.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    out.push_back(static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp))));
  }
  return out;
}

// The absolute form of path with "." and ".." resolved and doubled
// separators removed.
std::string absolute_form(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(utf8_path(path), ec);
  if (ec) p = utf8_path(path);
  p = p.lexically_normal();
  // A trailing separator leaves an empty file name, which is cut so that one place has one
  // spelling: "/a/b/../c/" becomes "/a/c/" and then "/a/c". A bare root has no relative part and
  // stays.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return utf8_of(p);
}

}  // namespace

SettingsFiles SettingsFiles::in(const fs::path& dir) {
  return {dir / "homing_config.json", dir / "default_position_config.json", dir / "recent_scenes.json"};
}

const SettingsFiles& settings_files() {
  static const SettingsFiles files = SettingsFiles::in(app_paths::data_dir());
  return files;
}

const fs::path& HOMING_CONFIG_FILE() { return settings_files().homing; }
const fs::path& DEFAULT_POSITION_CONFIG_FILE() { return settings_files().default_position; }
const fs::path& RECENT_SCENES_FILE() { return settings_files().recent_scenes; }

JointAngles load_homing_config(const SettingsFiles& files) {
  return load_angles(files.homing, "post_home_angles", NO_POST_HOME_ANGLES);
}

void save_homing_config(const JointAngles& angles, const SettingsFiles& files) {
  check_savable(angles);
  save_object(files.homing, "post_home_angles", angles_json(angles));
}

JointAngles load_default_position(const SettingsFiles& files) {
  return load_angles(files.default_position, "default_angles", DEFAULT_POSITION);
}

void save_default_position(const JointAngles& angles, const SettingsFiles& files) {
  check_savable(angles);
  save_object(files.default_position, "default_angles", angles_json(angles));
}

std::vector<std::string> load_recent_scenes(const SettingsFiles& files) {
  std::vector<std::string> out;
  for (const std::string& path : stored_recent(files.recent_scenes)) {
    // Counted after the filter, so vanished files do not use up places.
    if (out.size() == RECENT_SCENES_MAX) break;
    std::error_code ec;
    if (fs::is_regular_file(utf8_path(path), ec)) out.push_back(path);
  }
  return out;
}

void push_recent_scene(std::string_view path, const SettingsFiles& files) {
  if (path.empty()) return;
  const auto log_not_saved = [](const std::string& err) {
    print_line(std::string(translations::VIZ_LOG) +
               translations::tr("log_viz_recent_not_saved", {{"err", err}}));
  };
  try {
    const std::string fresh = absolute_form(path);
    const std::u32string fresh_lower = lower_case(fresh);
    ordered_json list = ordered_json::array({fresh});
    for (const std::string& entry : stored_recent(files.recent_scenes)) {
      // The new path already holds one place: ten other stored entries keep their first nine.
      if (list.size() == RECENT_SCENES_MAX) break;
      if (lower_case(entry) == fresh_lower) continue;
      list.push_back(entry);
    }
    save_object(files.recent_scenes, "recent", list);
  } catch (const fs::filesystem_error& e) {
    log_not_saved(e.code().message() + ": '" + utf8_of(e.path1()) + "'");
  } catch (const std::exception& e) {  // a name that is not UTF-8, no memory
    log_not_saved(e.what());
  }
}

}  // namespace quorvel::config

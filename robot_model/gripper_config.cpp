#include "robot_model/gripper_config.h"

#include <cmath>
#include <string_view>

#include "common/json_text.h"
#include "common/json_values.h"
#include "common/py_format.h"
#include "foundation/app_paths.h"
#include "foundation/atomic_file.h"
#include "foundation/file_read.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvel::robot_model {
namespace {

constexpr std::string_view KEY = "mount_yaw_deg";

}  // namespace

fs::path GRIPPER_CONFIG_FILE() { return app_paths::data_dir() / "gripper_config.json"; }

std::optional<double> normalize_yaw(const ordered_json& value) {
  const std::optional<double> v = number_of(value, NumberPolicy::settings);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  // Nearest whole number of steps, halves to even (the default rounding
  // mode); the step count is a whole double, so its remainder by 4 is exact
  // whatever its size.
  const double steps = std::nearbyint(*v / SNAP_DEG);
  double quarter = std::fmod(steps, 4.0);
  if (quarter < 0) quarter += 4.0;
  return quarter * SNAP_DEG + 0.0;  // + 0.0 turns -0.0 into 0.0
}

double load_mount_yaw(const fs::path& file) {
  const std::optional<ordered_json> doc = read_settings_json(file);
  if (!doc || !doc->is_object()) return DEFAULT_MOUNT_YAW_DEG;
  const auto it = doc->find(KEY);
  if (it == doc->end()) return DEFAULT_MOUNT_YAW_DEG;
  return normalize_yaw(*it).value_or(DEFAULT_MOUNT_YAW_DEG);
}

SaveResult save_mount_yaw(const ordered_json& value, const fs::path& file) {
  const std::optional<double> yaw = normalize_yaw(value);
  if (!yaw) {
    const std::string shown =
        value.is_string() ? quote_text(value.get_ref<const std::string&>()) : format_value(value);
    return {false, "invalid mount yaw: " + shown};
  }
  ordered_json doc = ordered_json::object();
  doc[std::string(KEY)] = *yaw;
  try {
    // Replaced as a whole so that a crash mid-write never leaves a broken file.
    write_file_atomically(file, write_json(doc, SETTINGS_TEXT_STYLE));
  } catch (const fs::filesystem_error& e) {
    return {false, e.code().message()};
  }
  return {true, std::nullopt};
}

}  // namespace quorvel::robot_model

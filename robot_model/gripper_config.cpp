#include "robot_model/gripper_config.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/json_text.h"
#include "common/py_format.h"
#include "foundation/app_paths.h"
#include "foundation/atomic_file.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvel::robot_model {
namespace {

constexpr std::string_view kKey = "mount_yaw_deg";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A text holding one decimal number (blanks around it allowed, as are a
// leading '+', "inf" and "nan"); nothing otherwise.
std::optional<double> number_in_text(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range means a magnitude beyond double: that reads as infinity,
  // which is refused below anyway.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

fs::path GRIPPER_CONFIG_FILE() { return app_paths::data_dir() / "gripper_config.json"; }

std::optional<double> normalize_yaw(const ordered_json& value) {
  std::optional<double> v;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    v = number_in_text(value.get_ref<const std::string&>());
  }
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
  std::ifstream in(file, std::ios::binary);
  if (!in) return DEFAULT_MOUNT_YAW_DEG;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return DEFAULT_MOUNT_YAW_DEG;
  const ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return DEFAULT_MOUNT_YAW_DEG;
  const auto it = doc.find(kKey);
  if (it == doc.end() || !it->is_number()) return DEFAULT_MOUNT_YAW_DEG;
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
  doc[std::string(kKey)] = *yaw;
  try {
    // Replaced as a whole so that a crash mid-write never leaves a broken file.
    write_file_atomically(file, write_json(doc, kSettingsTextStyle));
  } catch (const fs::filesystem_error& e) {
    return {false, e.code().message()};
  }
  return {true, std::nullopt};
}

}  // namespace quorvel::robot_model

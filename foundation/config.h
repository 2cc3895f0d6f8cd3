// The arm's three small settings files (post-homing angles, default
// position, recently used scenes) and the joint constants the whole program
// shares. All angles are joint angles in degrees, joints 1 to 6 in order.
//
// Every call reads or writes its file anew; reading never fails (any problem,
// a read error or a folder in a file's place included, gives the default),
// the two save functions let a write failure reach the caller. Files are
// replaced atomically so a crash never leaves half a file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "arm/arm_description.h"

namespace quorvel::config {

using JointAngles = std::array<double, 6>;

using arm::JOINT_RANGES;
using arm::JointRange;

// The upright pose; the factory value of the default position.
using arm::DEFAULT_POSITION;

// The post-homing angles' default: every joint stays where homing left it.
inline constexpr JointAngles NO_POST_HOME_ANGLES = {0, 0, 0, 0, 0, 0};

inline constexpr std::size_t RECENT_SCENES_MAX = 10;

// Paths of the three files.
struct SettingsFiles {
  std::filesystem::path homing;            // homing_config.json
  std::filesystem::path default_position;  // default_position_config.json
  std::filesystem::path recent_scenes;     // recent_scenes.json

  static SettingsFiles in(const std::filesystem::path& dir);
};

// The files in the data directory, fixed at the first call for the whole run.
const SettingsFiles& settings_files();
const std::filesystem::path& HOMING_CONFIG_FILE();
const std::filesystem::path& DEFAULT_POSITION_CONFIG_FILE();
const std::filesystem::path& RECENT_SCENES_FILE();

// Key "post_home_angles"; six zeros when absent, not six numbers, or any of
// them outside its joint's range of JOINT_RANGES (which 0, "no move", never
// is) or not finite.
JointAngles load_homing_config(const SettingsFiles& files = settings_files());
// Throws std::invalid_argument, writing nothing, when an angle lies outside
// its joint's range or is not finite (it would read back as the default), and
// std::filesystem::filesystem_error when the file cannot be written.
void save_homing_config(const JointAngles& angles, const SettingsFiles& files = settings_files());

// Key "default_angles"; DEFAULT_POSITION when absent, not six numbers, or any
// of them outside its joint's range or not finite.
JointAngles load_default_position(const SettingsFiles& files = settings_files());
// Throws as save_homing_config does.
void save_default_position(const JointAngles& angles, const SettingsFiles& files = settings_files());

// Stored scene paths (UTF-8) that name existing regular files, newest first,
// at most RECENT_SCENES_MAX.
std::vector<std::string> load_recent_scenes(const SettingsFiles& files = settings_files());

// Puts the absolute form of `path` at the head of the stored list, dropping
// any entry equal to it but for letter case. An empty path does nothing; a
// failure (of the write, or a path that is not UTF-8 and cannot be stored) is
// only logged and leaves the stored list as it was.
void push_recent_scene(std::string_view path, const SettingsFiles& files = settings_files());

}  // namespace quorvel::config

// Gripper mount settings: the yaw at which the servo gripper sits on the
// flange (one of four orientations, 90 degrees apart), kept in the settings
// file gripper_config.json of the data directory, and the fixed offset of the
// gripper mount from the flange.
//
// Units: yaw in degrees, offsets in metres, rotations in radians.
// Threads: every call reads or writes its file anew and keeps no state; calls
// on different threads only race on the file itself, which is replaced
// atomically, so a reader sees the old or the new content, never half.
// Errors: loading never fails (any problem gives DEFAULT_MOUNT_YAW_DEG);
// saving returns its failure as a text, it never throws.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace quorvel::robot_model {

inline constexpr double SNAP_DEG = 90;
inline constexpr double DEFAULT_MOUNT_YAW_DEG = 0.0;
// Gripper mount offset from the flange (metres) and its rotation (roll,
// pitch, yaw in radians) before the mount yaw is added.
inline constexpr std::array<double, 3> MOUNT_XYZ = {0.0, 0.0, 0.005};
inline constexpr std::array<double, 3> MOUNT_RPY = {0.0, 0.0, 0.0};

// gripper_config.json in the data directory.
std::filesystem::path GRIPPER_CONFIG_FILE();

// The yaw snapped to the nearest multiple of SNAP_DEG (halves to even) and
// wrapped into [0, 360); nothing when the value is neither a finite number
// nor a text holding one.
std::optional<double> normalize_yaw(const nlohmann::ordered_json& value);

// The saved yaw, snapped; DEFAULT_MOUNT_YAW_DEG on any problem with the file.
double load_mount_yaw(const std::filesystem::path& file = GRIPPER_CONFIG_FILE());

struct SaveResult {
  bool ok = false;
  std::optional<std::string> error;  // set when ok is false
};

// Writes {"mount_yaw_deg": snapped value}. Fails with "invalid mount yaw: "
// and the value's printed form (texts in single quotes) when it does not
// snap, leaving the file as it was, or with the system's error text when
// the file cannot be written.
SaveResult save_mount_yaw(const nlohmann::ordered_json& value,
                          const std::filesystem::path& file = GRIPPER_CONFIG_FILE());

}  // namespace quorvel::robot_model

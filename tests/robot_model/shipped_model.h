// The shipped robot model in the source tree's web folder, and the poses at
// which it is known to collide.
#pragma once

#include <filesystem>

#include "arm/arm_description.h"

namespace quorvel::robot_model::test {

inline std::filesystem::path shipped_web_dir() { return std::filesystem::path(QUORVEL_SOURCE_DIR) / "web"; }

// Recorded colliding poses, one per kind of pair (gripper fitted with its
// camera, opening 0, mount yaw 0).
inline constexpr arm::Joints ARM_ARM_HIT = {180, 50, 162, 155, 212, 113};   // link2 - link4
inline constexpr arm::Joints TOOL_ARM_HIT = {180, 162, 147, 38, 206, 263};  // fingers, body - link2
inline constexpr arm::Joints CAMERA_ARM_HIT = {180, 65, 143, 177, 38, 45};  // camera - link1

}  // namespace quorvel::robot_model::test

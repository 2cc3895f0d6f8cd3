// A small robot of boxes for the page tests: the robot description the host
// would send (six revolute joints, upright at the default position), a servo
// gripper with a mimic finger and a suction cup, and their binary STL meshes
// written into an asset folder.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace quorvel::web_test {

// Colour of the arm's moving links (RGB 0..1): the screenshots count it.
inline constexpr float ARM_RGB[3] = {0.95f, 0.45f, 0.05f};

// Writes assets/meshes/{visual,gripper,suction}/*.stl under root.
void write_fixture_meshes(const std::filesystem::path& root);

// The robot description with default_position_deg, as in the init message.
nlohmann::ordered_json fixture_robot();
nlohmann::ordered_json fixture_gripper();
nlohmann::ordered_json fixture_suction();

// A binary STL of the axis-aligned box [lo, hi] (metres).
std::string box_stl(const float lo[3], const float hi[3]);

}  // namespace quorvel::web_test

// The robot and tool descriptions that the 3-D page draws: read from the
// URDF files of the asset folder and turned into JSON (ordered members).
//
// Robot description: name, links (mesh path as served to the page, visual
// origin, colour), the revolute joints, the joint offsets and the joint
// ranges that map the robot's joint degrees onto the URDF joint angles.
// Tool description: name, drive joint, mount, links (with mesh scale and,
// for the camera's parent link, the split of its mesh into bodies so that
// the page can hide the camera bracket), joints with mimics, drive limits.
// The split reads the camera mesh from disk only when its path stays inside
// the asset folder above the URDF's folder (after "." and "..", and links,
// are resolved); the mesh path itself goes to the page as written, where the
// asset server applies the same rule. Links that share a camera mesh share
// its split, made once.
//
// Units: the URDF's own (metres, radians); `limit_deg` and the offsets and
// ranges are degrees. Threads: free functions without state. Errors: a URDF
// that is missing, malformed or past the caps of urdf_document.h (its size,
// links and joints), a revolute joint lacking parent, child or
// (robot description only) axis, or a tool's drive limit too large to write
// in degrees, throws UrdfError with the reader's text; a failing or refused
// mesh split only leaves `parts` null (and logs why).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

#include "arm/arm_description.h"
#include "robot_model/urdf_document.h"

namespace quorvel::robot_model {

using arm::JOINT_OFFSETS_DEG;
inline constexpr std::string_view MESH_PREFIX = "package://quorvel1_urdf_1113/meshes/visual/";
inline constexpr std::string_view MESH_WEB_PREFIX = "assets/meshes/visual/";

nlohmann::ordered_json export_kinematics(const std::filesystem::path& urdf_path);
// The robot description as one line of JSON, non-ASCII characters kept.
std::string export_kinematics_json(const std::filesystem::path& urdf_path);

nlohmann::ordered_json export_tool(const std::filesystem::path& urdf_path,
                                   const std::optional<Vec3Text>& mount_xyz = std::nullopt,
                                   const std::optional<Vec3Text>& mount_rpy = std::nullopt);
// The gripper with its mount offset (MOUNT_XYZ, MOUNT_RPY of gripper_config).
nlohmann::ordered_json export_gripper(const std::filesystem::path& urdf_path);
// The suction cup, mounted at the flange itself.
nlohmann::ordered_json export_suction(const std::filesystem::path& urdf_path);

// The tool mesh rule: a leading "package://{pkg}/meshes/" (pkg one path
// component) becomes "assets/meshes/{pkg}/"; other paths stay as they are.
std::string tool_mesh_web_path(std::string_view filename);

std::filesystem::path default_urdf_path(const std::filesystem::path& asset_root);
std::filesystem::path default_gripper_urdf_path(const std::filesystem::path& asset_root);
std::filesystem::path default_suction_urdf_path(const std::filesystem::path& asset_root);

}  // namespace quorvel::robot_model

// The project's own robot model files: the arm and its two tools as URDF
// descriptions with binary STL meshes, built from simple solids (boxes,
// cylinders, cones and rounded housings, the convex hull of circles drawn
// out along an axis). The arm's joints follow the IK library's chain exactly;
// joint limits come from arm/arm_description.h.
//
// Everything is computed from constants, so the same program always writes
// the same bytes; the committed files under web/assets are its output and a
// test regenerates them and compares.
//
// Units: metres and radians. Errors: write_model_files throws
// std::filesystem::filesystem_error when a file cannot be written.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quorvel::robot_model::generator {

// Relative path under the asset folder (as "assets/urdf/gripper.urdf") to
// the file's bytes, for every file the model consists of.
std::map<std::string, std::string> model_files();

// Writes model_files() under web_dir, creating folders as needed.
void write_model_files(const std::filesystem::path& web_dir);

}  // namespace quorvel::robot_model::generator

// The scene document of the 3-D workspace ("quorvel1-robot", version 1):
// targets, motions built from them, tool and gripper settings, teach
// recordings and the last model pose. Every scene that enters the host
// (scene files, the autosave file, cloud downloads) goes through from_json;
// every scene that leaves it (the same, and the cloud's fingerprint of a
// scene) is the text of to_json, byte for byte.
//
// Units: joint values in joint-side degrees (the robot's joint frame),
// positions in millimetres, angles in degrees, waits in seconds.
//
// Members this format does not name are carried through untouched (only
// their floating-point numbers are rounded on writing). In this format a
// "number" is a JSON number that is not a boolean, and every range includes
// both ends; a number that is not finite is never in range.
//
// Pure functions on JSON values; safe from any thread. Validators return
// nothing when valid, else the first error text, and never throw. from_json
// never throws; to_json throws std::invalid_argument only for a text member
// that is not valid UTF-8, which no document read by from_json holds.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "documents/doc_values.h"
#include "documents/teach_model.h"

namespace quorvel::documents::scene_model {

inline constexpr std::string_view FORMAT = "quorvel1-robot";
inline constexpr int VERSION = 1;
inline constexpr double MIN_SPEED = 0.05;
inline constexpr double MAX_SPEED = 1.0;
inline constexpr std::array<std::string_view, 2> TOOL_KINDS = {"gripper", "suction"};
inline constexpr double TCP_Z_MAX_MM = 500.0;
using teach_model::ACTION_TYPES;
using teach_model::GRIPPER_MAX_DEG;
using teach_model::GRIPPER_MIN_DEG;
using teach_model::MAX_WAIT_S;

// A new empty scene: format, version, name, created (local time now,
// "%Y-%m-%dT%H:%M:%S"), empty targets and motions.
Json new_scene(std::string_view name = "scene");

// The whole document, in this order: object, format, version, targets (each
// "target {i}: ..."), motions (each "motion {i}: ..."), gripper, tool,
// teaches (each "teach {i}: ..."), pose; optional members only when present
// and not null. Positions {i} count from 1.
Problem validate_scene(const Json& doc);

// One element each, without the "target {i}: " or "motion {i}: " prefix.
Problem validate_target(const Json& target);
// targets: the scene's targets, which move entries index.
Problem validate_motion(const Json& motion, const Json& targets);
Problem validate_gripper(const Json& gripper);
Problem validate_tool(const Json& tool);
Problem validate_tcp_z(const Json& tcp_z_mm);
Problem validate_pose(const Json& pose);

// Pulls the points of every teach recording into DEGREE_LIMITS; a recording
// whose points change is re-encoded as a whole, one whose points all lie in
// range (or do not decode) is left byte for byte.
void clamp_teaches(Json& doc);
// Pulls the six joints of the pose into their ranges when the pose holds
// exactly six numbers; a value outside becomes the bound it passed.
void clamp_pose(Json& doc);

// Reads a scene: parse ("JSON parse error: ..."), clamp the teach points and
// the pose of an object, validate. Gives the clamped document or the error.
Loaded from_json(std::string_view text);

// The scene's text: indent 2, UTF-8 as it stands, members in their order,
// every floating-point number rounded to 3 places from its exact binary
// value (exact ties to even), zero written 0.0, integers as they are, no
// line break at the end.
std::string to_json(const Json& doc);

}  // namespace quorvel::documents::scene_model

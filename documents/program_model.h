// Program documents ("quorvel1-program", version 1): what the host runs on
// the real arm, an ordered list of waypoints, each a joint target with how
// to reach it (joint move or straight line), its speed, and the tool step
// and pause that follow. Programs live in memory only; the host builds them
// from the page's requests and validates every waypoint before a run.
//
// Units: joint values in joint-side degrees, pose positions in millimetres
// and Euler angles ("xyz") in degrees, step sizes in millimetres, pauses in
// seconds, the servo gripper's angle in degrees.
//
// In waypoint validation a boolean counts as a number (true as 1, false as
// 0); a number that is not finite never passes a range test.
//
// Pure functions on JSON values; safe from any thread. Validators return
// nothing when valid, else the first error text, and never throw; the
// conversions of make_waypoint and normalize_waypoint_update throw
// std::invalid_argument for a value that is not a number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "arm/arm_description.h"
#include "documents/doc_values.h"

namespace quorvel::documents::program_model {

inline constexpr std::string_view FORMAT = "quorvel1-program";
inline constexpr int VERSION = 1;
inline constexpr double DEFAULT_SPEED_RATIO = 0.3;
inline constexpr double DEFAULT_STEP_SIZE_MM = 4.0;
inline constexpr double MIN_SPEED_RATIO = 0.05;
inline constexpr double MAX_SPEED_RATIO = 1.0;
inline constexpr double SERVO_MAX_DEG = 110.0;

// A new program: format, version, name, created (local time now,
// "%Y-%m-%dT%H:%M:%S") and no waypoints.
Json new_program(std::string_view name = "program");

// A waypoint with the defaults: joints_deg (each value as a floating-point
// number), pose (or null), motion "joint", speed_ratio 0.3, step_size_mm
// 4.0, vacuum null, servo_angle null, pause_s 0.0, in this order. A number,
// a boolean or a text holding a finite number converts; anything else, or
// joints_deg that is not an array, throws std::invalid_argument.
Json make_waypoint(const Json& joints_deg, const Json& pose = nullptr);

// joints_deg, then joint by joint, motion, speed_ratio, step_size_mm,
// vacuum, servo_angle, pause_s, pose, and a linear waypoint's pose.
Problem validate_waypoint(const Json& waypoint);

// Object, format, version, waypoints a list, then "waypoint {i}: ..."
// (from 1) of the first invalid waypoint.
Problem validate_program(const Json& doc);

// A copy of waypoint with the members motion, speed_ratio, step_size_mm,
// vacuum, servo_angle and pause_s that fields holds put in; then "" in
// vacuum or servo_angle becomes null, servo_angle becomes an integer (the
// fraction dropped towards zero) and the speed ratio, step size and pause
// become floating-point numbers. Throws std::invalid_argument for a
// waypoint that is not an object or a value that does not convert.
Json normalize_waypoint_update(const Json& waypoint, const Json& fields);

// A teach path thinned by Ramer-Douglas-Peucker in 6-D joint space (angle
// tolerance in degrees), in input order, then cut to at most max_points
// evenly spread rows that keep the last one. Rows that are not arrays of
// six values are left out; a value that does not convert throws
// std::invalid_argument. Runs without recursion, in memory linear in the
// number of rows.
std::vector<arm::Joints> downsample_teach_path(const Json& rows, double angle_tol_deg = 2.0,
                                               std::size_t max_points = 200);

// Indent 2, UTF-8 as it stands, numbers as they are, no line break at the end.
std::string to_json(const Json& doc);
// Parses ("JSON parse error: ...") and validates the program.
Loaded from_json(std::string_view text);

}  // namespace quorvel::documents::program_model

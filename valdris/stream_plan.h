// Pure planning of the streamed moves: dynamic_move (targets from a client)
// and dynamic_move_with_velocity (timed points of a teach playback). Each
// call commands at once every joint whose pulse target differs from the last
// one sent; no time synchronisation. The planners read the controller's
// state as arguments and return the commands; MotorControl sends them.
//
// Carrying out a StreamPlan: when `new_last_degrees` is set, replace
// `last_degrees` with it (a point does so even when it is then refused);
// when `error` is set, raise it and send nothing; otherwise for each command
// in order send position_mode(motor_address[joint], direction, rpm, 0,
// pulses, 1, 0) and then set last_pulse_count[joint] = pulses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "valdris/motion_plan.h"
#include "valdris/trajectory_point.h"

namespace quorvel::valdris {

// Joint offsets from solver radians to joint degrees.
using arm::JOINT_OFFSETS_DEG;

// One position command of a streamed move (acceleration value 0).
struct StreamCommand {
  int joint = 0;  // index 0 to 5
  std::uint8_t direction = 0;
  int rpm = 0;
  std::int64_t pulses = 0;
  bool operator==(const StreamCommand&) const = default;
};

struct StreamPlan {
  // dynamic_move only: no target differs from current_joint_pulses; the
  // call returns goal_pos unchanged and sends nothing.
  bool unchanged = false;
  std::vector<StreamCommand> commands;
  std::optional<Joints6> new_last_degrees;
  std::optional<PlanError> error;
};

// The value error of a joint outside its range, e.g.
// "关节3超出运动范围: 当前角度 170.46度, 安全范围 [0, 163]度".
std::string range_text(int joint, double angle, const std::array<double, 2>& limits);

// dynamic_move. `goal_pos` holds the values of the keys "1" to "6" (empty
// where the key is missing: a key error when reached, after the range tests
// of the joints before it). Speeds are shares of `motors_max_speed` by pulse
// distance from `current_joint_pulses`, within [5, the joint's top speed].
// Top speeds that are not finite or above 65535 rpm are refused before
// anything is sent.
StreamPlan plan_dynamic_move(const std::array<std::optional<double>, MOTOR_COUNT>& goal_pos,
                             const Pulses6& current_joint_pulses, const Joints6& motors_max_speed,
                             const Pulses6& last_pulse_count,
                             const JointLimits& degree_limit_list = JOINT_LIMITS,
                             const Joints6& motor_ratios = MOTOR_RATIOS);

// Timing of a streamed point against one reading `now` of the monotonic
// clock (seconds): the segment's origin (now when none is set yet) and how
// long to sleep before sending (0 when the point is already due or late).
struct PointTiming {
  double trajectory_start_time = 0;
  double wait_s = 0;
};
PointTiming point_timing(std::optional<double> trajectory_start_time, double now, const Dur& time_from_start);

// dynamic_move_with_velocity after its wait. rpm from each joint's velocity
// within [20, 200] (20 without velocities). Positions or velocities that are
// not finite, or not six of them, are refused before `last_degrees` is set;
// a joint out of range is refused after it.
StreamPlan plan_velocity_point(const Pt& point, const Pulses6& last_pulse_count,
                               const JointLimits& degree_limit_list = JOINT_LIMITS,
                               const Joints6& motor_ratios = MOTOR_RATIOS);

}  // namespace quorvel::valdris

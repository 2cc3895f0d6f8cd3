/*
 * Turns requested joint angles into the position commands of one streamed move, without sending
 * anything or keeping state between calls. Both planners put the joints through joint_targets
 * first, so a refused angle ends the call with an error and no commands. A joint whose pulse
 * target equals the last one sent is then skipped; the others get a speed, from their share of the
 * distance or from the point's velocities.
 */
#include "valdris/stream_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "common/angles.h"

namespace quorvel::valdris {
namespace {

constexpr double DYNAMIC_MIN_RPM = 5;
constexpr double VELOCITY_MIN_RPM = 20;
constexpr double VELOCITY_MAX_RPM = 200;
constexpr double SPEED_FIELD_MAX = 65535;  // the 16-bit speed of a position command

// Truncates toward zero, so a limit of 162.9 reads 162 in the message while the range test uses
// the full value.
std::string limit_text(double limit) { return std::to_string(static_cast<long long>(std::trunc(limit))); }

using Targets = std::array<std::optional<double>, MOTOR_COUNT>;

// First pass of both operations, joint by joint: the value (a missing one is
// a key error), its range test and its pulse target.
std::optional<PlanError> joint_targets(const Targets& angles, const JointLimits& limits,
                                       const Joints6& ratios, Pulses6& pulses) {
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    if (!angles[i]) return PlanError{PlanError::Kind::missing_key, {}, std::to_string(i + 1)};
    const double angle = *angles[i];
    // Negated so that NaN, which fails both comparisons, is refused; the limits themselves are
    // allowed.
    if (!(angle >= limits[i][0] && angle <= limits[i][1])) {
      return value_error(range_text(i + 1, angle, limits[i]));
    }
    const auto pulse = joint_pulse_target(ratios[i], angle);
    if (!pulse) {
      return pulse_range_error(i + 1);
    }
    pulses[i] = *pulse;
  }
  return std::nullopt;
}

// True for an empty list, so a point without velocities passes.
bool all_finite(const JointList& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

std::string range_text(int joint, double angle, const std::array<double, 2>& limits) {
  std::string shown = "nan";
  if (!std::isnan(angle)) {
    // Holds the longest %.2f text of a double: a sign, 309 digits, the point and two decimals.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", angle);
    shown = buf;
  }
  return "关节" + std::to_string(joint) + "超出运动范围: 当前角度 " + shown + "度, 安全范围 [" +
         limit_text(limits[0]) + ", " + limit_text(limits[1]) + "]度";
}

StreamPlan plan_dynamic_move(const std::array<std::optional<double>, MOTOR_COUNT>& goal_pos,
                             const Pulses6& current_joint_pulses, const Joints6& motors_max_speed,
                             const Pulses6& last_pulse_count, const JointLimits& degree_limit_list,
                             const Joints6& motor_ratios) {
  StreamPlan plan;
  Pulses6 pulses{};
  if (auto err = joint_targets(goal_pos, degree_limit_list, motor_ratios, pulses)) {
    plan.error = std::move(err);
    return plan;
  }
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    if (!(std::isfinite(motors_max_speed[i]) && motors_max_speed[i] <= SPEED_FIELD_MAX)) {
      plan.error = value_error("motors_max_speed must be finite and at most 65535 rpm");
      return plan;
    }
  }
  Joints6 change{};
  double largest = 0;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    // Subtracted as doubles, since the difference of two extreme 64-bit counts could overflow.
    change[i] = std::abs(static_cast<double>(pulses[i]) - static_cast<double>(current_joint_pulses[i]));
    largest = std::max(largest, change[i]);
  }
  // Leaving here also keeps the share below from dividing by zero.
  if (largest <= 0) {
    plan.unchanged = true;
    return plan;
  }
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    // Compared with the last target sent, not the current position, so a joint already in place
    // can still get a command, at the lowest speed.
    if (pulses[i] == last_pulse_count[i]) continue;
    const double top = motors_max_speed[i];
    // With top speeds of 100 rpm and changes of 1000, 250 and 10 pulses, the shares are 100, 25
    // and 1, and the last is raised to 5.
    const double share = std::trunc(change[i] / largest * top * 1);
    const double speed = std::max(DYNAMIC_MIN_RPM, std::min(share, top));
    plan.commands.push_back({i, motor_direction(i), static_cast<int>(speed), pulses[i]});
  }
  return plan;
}

PointTiming point_timing(std::optional<double> trajectory_start_time, double now,
                         const Dur& time_from_start) {
  PointTiming timing;
  timing.trajectory_start_time = trajectory_start_time.value_or(now);
  const double due =
      static_cast<double>(time_from_start.sec) + static_cast<double>(time_from_start.nanosec) * 1e-9;
  const double elapsed = now - timing.trajectory_start_time;
  // With an origin of 10.0 s and a point due at 0.5 s, a reading of 10.2 waits 0.3 s and one of
  // 10.7 waits 0. A first point sets the origin to now, so it waits its whole time_from_start.
  timing.wait_s = std::max(0.0, due - elapsed);
  return timing;
}

StreamPlan plan_velocity_point(const Pt& point, const Pulses6& last_pulse_count,
                               const JointLimits& degree_limit_list, const Joints6& motor_ratios) {
  StreamPlan plan;
  const bool has_velocities = !point.velocities.empty();
  if (point.positions.size() != MOTOR_COUNT || (has_velocities && point.velocities.size() != MOTOR_COUNT)) {
    plan.error = value_error("trajectory_point needs six positions and six or no velocities");
    return plan;
  }
  Joints6 angles{};
  Targets targets{};
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    angles[i] = point.positions[i] * RAD_TO_DEG + JOINT_OFFSETS_DEG[i];
    if (!std::isfinite(angles[i])) {
      plan.error = value_error(range_text(i + 1, angles[i], degree_limit_list[i]));
      return plan;
    }
    targets[i] = angles[i];
  }
  if (!all_finite(point.velocities)) {
    plan.error = value_error("trajectory_point velocities must be finite numbers");
    return plan;
  }
  Joints6 motor_deg{};
  for (int i = 0; i < MOTOR_COUNT; ++i) motor_deg[i] = angles[i] * motor_ratios[i];
  // Set before joint_targets so that the error return below carries it too.
  plan.new_last_degrees = motor_deg;

  Pulses6 pulses{};
  if (auto err = joint_targets(targets, degree_limit_list, motor_ratios, pulses)) {
    plan.error = std::move(err);
    return plan;
  }
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    if (pulses[i] == last_pulse_count[i]) continue;
    const double velocity = has_velocities ? point.velocities[i] : 0.0;
    // Radians per second at the joint become rpm at the motor: 0.1 at a ratio of 50 gives 47,
    // while 1 gives 477, capped at 200. The sign is dropped because direction comes from
    // motor_direction.
    const double raw = std::trunc(std::abs(velocity * motor_ratios[i] * 60 / (2 * std::numbers::pi)));
    const double rpm = std::max(VELOCITY_MIN_RPM, std::min(raw, VELOCITY_MAX_RPM));
    plan.commands.push_back({i, motor_direction(i), static_cast<int>(rpm), pulses[i]});
  }
  return plan;
}

}  // namespace quorvel::valdris

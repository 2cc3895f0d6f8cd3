/*
 * Turns target angles and the last commanded motor angles into pulse targets, speeds and start
 * delays. Both planners follow one path: refuse bad input, scale by the gear ratios, check that
 * every pulse target fits, let the slowest motor set the common time, then fit the other motors to
 * it. The new last_degrees is filled in only after those checks, so a refused target leaves the
 * caller's position alone. No function keeps state between calls, which lets MotorControl plan the
 * same move twice from different start angles before it accepts one.
 */
#include "valdris/motion_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/py_format.h"
#include "common/rounding.h"

namespace quorvel::valdris {
namespace {

std::string range_key(int motor) { return "degree" + std::to_string(motor + 1) + "_range"; }

// The 32-bit field of a position command, for a target already truncated.
std::optional<std::int64_t> pulse_field(double raw) {
  // The negated test also catches NaN, for which both comparisons are false. It must come before
  // the cast, which is undefined for values that do not fit. Truncating first means 2147483647.6
  // still passes, as 2147483647.
  if (!(raw >= std::numeric_limits<std::int32_t>::min() && raw <= std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(raw);
}

// Pulse targets of all six motor angles, or the error for the first that
// cannot be commanded.
std::optional<PlanError> check_pulse_targets(const Joints6& motor_deg, Pulses6& pulses) {
  // On an error the earlier elements of pulses are already overwritten, so callers must drop the
  // array.
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    const auto p = pulse_target(motor_deg[i]);
    if (!p) {
      return pulse_range_error(i + 1);
    }
    pulses[i] = *p;
  }
  return std::nullopt;
}

// The printed form of last_degrees, a missing value as None.
std::string degrees_text(const Joints6& degrees) {
  auto list = nlohmann::ordered_json::array();
  for (double d : degrees) {
    if (std::isfinite(d)) {
      list.push_back(d);
    } else {
      list.push_back(nullptr);
    }
  }
  return format_value(list);
}

}  // namespace

// acc_fake has to stay below 256, where the divisor reaches zero. A value of 236 gives 20 x 50 us
// = 0.001 s per rpm, so 1000 rpm per second.
double ramp_rpm_per_s(double acc_fake) { return 1 / ((256 - acc_fake) * 50 / 1000000.0); }

std::optional<double> synchronised_peak_speed(double degree, double t_total, double a_deg_s2) {
  const double discriminant = (a_deg_s2 * t_total) * (a_deg_s2 * t_total) - 4 * a_deg_s2 * degree;
  if (discriminant < 0) return std::nullopt;
  // The larger root is a peak the motor could not reach and leave again in time. With a = 6000, T
  // = 1 and d = 1440 the roots are 2400 and 3600; ramping to 3600 and back alone takes 1.2 s,
  // while 2400 gives 0.6 + 0.4 = 1 s.
  return (a_deg_s2 * t_total - std::sqrt(discriminant)) / 2;
}

std::uint8_t motor_direction(int motor) {
  return (motor >= 0 && motor < MOTOR_COUNT) ? MOTOR_DIRECTIONS[motor] : 1;
}

PlanError value_error(std::string text) {
  return PlanError{PlanError::Kind::invalid_value, {}, std::move(text)};
}

PlanError pulse_range_error(int number) {
  return value_error("Joint " + std::to_string(number) +
                     " target is outside the pulse range of a position command");
}

std::optional<std::int64_t> pulse_target(double motor_deg) {
  return pulse_field(std::trunc(motor_deg * PULSES_PER_REVOLUTION / 360));
}

std::optional<std::int64_t> joint_pulse_target(double ratio, double angle) {
  return pulse_field(std::trunc((PULSES_PER_REVOLUTION * ratio) * angle / 360));
}

double reCalculateTime(double degree, double acc_fake, double v_rpm) {
  if (degree == 0) return 0;
  const double a = ramp_rpm_per_s(acc_fake);
  const double v_degree = v_rpm * 360 / 60;
  // Ramping up and down together covers (v / a) x v degrees. At 1000 rpm per second and 600 rpm
  // that is 0.6 x 3600 = 2160: a move of 3600 degrees takes 1 + 0.6 = 1.6 s, while one of 540
  // never reaches top speed and takes 2 x sqrt(540 / 6000) = 0.6 s.
  const double check_distance = std::trunc((v_rpm / a) * v_degree);
  if (degree >= check_distance) return degree / v_degree + v_rpm / a;
  return 2 * std::sqrt(degree / (6 * a));
}

JointMovePlan plan_joint_move(const JointMoveInput& in) {
  JointMovePlan plan;
  auto refuse = [&plan](std::string key) {
    plan.messages.push_back({std::move(key)});
    plan.result = -1;
    return plan;
  };
  if (in.emergency_stop_active) return refuse("emergency_block");
  // All six angles are tested for a sign before any range, so a negative joint 6 is reported ahead
  // of joint 1 being too large. NaN slips through here and is caught by the negated range test
  // below.
  for (double d : in.degree_list) {
    if (d < 0) return refuse("degree_negative");
  }
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    const double d = in.degree_list[i];
    if (!(d >= JOINT_LIMITS[i][0] && d <= JOINT_LIMITS[i][1])) return refuse(range_key(i));
  }
  Joints6 degrees_list{};
  for (int i = 0; i < MOTOR_COUNT; ++i) degrees_list[i] = in.degree_list[i] * in.motor_ratios[i];

  if (!std::all_of(in.last_degrees.begin(), in.last_degrees.end(),
                   [](double d) { return std::isfinite(d); })) {
    plan.messages.push_back({"last_none", {{"val", degrees_text(in.last_degrees)}}});
    plan.error = PlanError{PlanError::Kind::invalid_value, "last_none_raise", {}};
    return plan;
  }
  // Has to precede the clamp, which would pass NaN through into every speed.
  if (!std::isfinite(in.speed_ratio)) {
    plan.error = value_error("speed_ratio must be a finite number");
    return plan;
  }
  // A ratio of 0 or less becomes 0.1, which keeps the speeds that later divide distances above
  // zero.
  const double ratio = std::clamp(in.speed_ratio, 0.1, 1.0);
  Pulses6 pulses{};
  if (auto err = check_pulse_targets(degrees_list, pulses)) {
    plan.error = std::move(err);
    return plan;
  }

  Joints6 max_speeds{};
  for (int i = 0; i < MOTOR_COUNT; ++i) max_speeds[i] = in.motors_max_speed[i] * ratio;
  const int acc = in.acc_fake;
  const double a = ramp_rpm_per_s(acc);

  Joints6 need_to_rotate{};
  for (int i = 0; i < MOTOR_COUNT; ++i) need_to_rotate[i] = degrees_list[i] - in.last_degrees[i];
  // Every return from here on carries the new targets, including the one for no movement;
  // accept_move tells that case by its zero t_total.
  plan.new_last_degrees = degrees_list;

  double t_total = 0;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    t_total = std::max(t_total, reCalculateTime(std::abs(need_to_rotate[i]), acc, max_speeds[i]));
  }
  if (t_total == 0) {
    plan.messages.push_back({"motors_no_move"});
    plan.result = 0;
    return plan;
  }
  plan.t_total = t_total;

  // The farthest a motor can go in t_total, ramping up for half of it and down for the other half:
  // 1500 degrees at 1000 rpm per second and 1 s.
  const double check_distance_new = 0.25 * a * 6 * (t_total * t_total);
  const double tolerance = 0.000001;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    const double d = std::abs(need_to_rotate[i]);
    if (d == 0) continue;
    auto no_solution = [&] {
      plan.messages.push_back({"motor_no_solution", {{"idx", std::to_string(i + 1)}}});
      plan.result = -1;
      return plan;
    };
    double desired_speed = 0;
    if (d > check_distance_new + tolerance) return no_solution();
    // At this limit the discriminant is close to zero and rounding could push it negative, so the
    // peak is taken directly as half the time at full ramp.
    if (std::abs(d - check_distance_new) <= tolerance) {
      const double peak = a * 6 * t_total / 2;
      desired_speed = std::max(std::ceil(peak / 6), 1.0);
    } else {
      const auto v = synchronised_peak_speed(d, t_total, a * 6);
      if (!v) return no_solution();
      desired_speed = std::max(std::ceil(*v / 6), 1.0);
    }
    const double t = reCalculateTime(d, acc, desired_speed);
    // Rounding the speed up makes the motor finish early, and the delay gives that time back so
    // that all motors end together. For 1 degree in 1 s at 1000 rpm per second, 0.17 rpm becomes 1
    // rpm, the motion takes 0.168 s and the start waits 0.83 s.
    const double delay = std::abs(round_to(t - t_total, 2));
    plan.starts.push_back({i, motor_direction(i), static_cast<int>(desired_speed), acc, pulses[i], delay});
  }
  plan.result = t_total;
  return plan;
}

nlohmann::ordered_json to_list(const StepPlan& plan) {
  auto list = nlohmann::ordered_json::array({plan.t_total});
  for (const StepEntry& e : plan.entries) {
    list.push_back({e.motor_id, e.desired_speed, e.pulse_count, e.T_error});
  }
  return list;
}

StepPlanResult plan_linear_step(const StepInput& in) {
  StepPlanResult out;
  if (in.emergency_stop_active) {
    out.verdict = StepPlanResult::Verdict::emergency;
    out.messages.push_back({"emergency_block"});
    return out;
  }
  // Only a negative angle is refused here (no range check); an angle that
  // is not a number is refused the same way before it can be stored.
  for (double d : in.degree_list) {
    if (!(d >= 0) || !std::isfinite(d)) {
      out.verdict = StepPlanResult::Verdict::negative;
      out.messages.push_back({"degree_negative"});
      return out;
    }
  }
  Joints6 degrees_list{};
  for (int i = 0; i < MOTOR_COUNT; ++i) degrees_list[i] = in.degree_list[i] * in.motor_ratios[i];
  Pulses6 pulses{};
  if (auto err = check_pulse_targets(degrees_list, pulses)) {
    out.verdict = StepPlanResult::Verdict::error;
    out.error = std::move(err);
    return out;
  }
  const Joints6& max_speeds = in.motors_max_linear_speed;
  Joints6 distance{};
  double t_total = 0;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    distance[i] = std::abs(degrees_list[i] - in.last_degrees[i]);
    // Constant speed, with no ramp time. A top speed of zero adds nothing to the step's time
    // instead of dividing by zero.
    const double t = max_speeds[i] > 0 ? distance[i] / (max_speeds[i] * 360 / 60) : 0;
    t_total = std::max(t_total, t);
  }
  out.new_last_degrees = degrees_list;
  out.plan.t_total = t_total;
  // Still a planned step, with no entries; returning here also avoids dividing by a zero time
  // below.
  if (!(t_total > 0)) return out;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    const double d = distance[i];
    if (d == 0) continue;
    // The 1 rpm floor matters for short distances: 3 degrees in 1 s needs 0.5 rpm, runs at 1 rpm
    // for 0.5 s and so gets a delay of 0.5 s.
    const double raw = std::max(std::min(d / t_total * 60 / 360, max_speeds[i]), 1.0);
    const int desired_speed = static_cast<int>(round_half_even(raw));
    const double current_motor_time = d / (desired_speed * 360 / 60.0);
    const double delay = std::abs(round_to(current_motor_time - t_total, 2));
    out.plan.entries.push_back({i, desired_speed, pulses[i], delay});
  }
  return out;
}

}  // namespace quorvel::valdris

// Pure planning of the controller's timed moves: the move-time model of the
// drivers' acceleration ramp, the synchronised joint move and the constant
// speed linear step. Nothing here sends a frame, sleeps, reads a clock or
// touches a controller: every planner takes the controller's state as
// arguments and returns a plan value that says exactly what the controller
// does next. MotorControl only carries the plan out.
//
// How MotorControl carries out a plan (the same order for every planner):
//   1. when `new_last_degrees` is set, replace `last_degrees` with it as a whole;
//   2. start what the plan starts (joint move: each entry of `starts`, in
//      order, at its delay: at once from the caller's thread, or later
//      from the controller's start queue);
//   3. print every entry of `messages` in order through `_t(key, values)`;
//   4. when `error` is set, raise it (after printing); otherwise return
//      the plan's result.
// A message is a key of the controller's message table and the named values
// of its placeholders, already in their printed form ({"idx", "2"}): the
// controller prints _t(key, values).
//
// Angles: joint degrees in, motor degrees (joint angle x gear ratio) in
// `last_degrees`. A missing value of `last_degrees` (an angle that could not
// be read) is a NaN; any value that is not finite counts as missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

#include "arm/arm_description.h"

namespace quorvel::valdris {

inline constexpr int MOTOR_COUNT = arm::JOINT_COUNT;

// Six values in joint order, joint 1 first (the controller's own aliases).
using Joints6 = std::array<double, MOTOR_COUNT>;
using Pulses6 = std::array<std::int64_t, MOTOR_COUNT>;
// Named values of a message, each in its printed form.
using TextArgs = std::vector<std::pair<std::string, std::string>>;
using JointLimits = std::array<std::array<double, 2>, MOTOR_COUNT>;

// The controller's fixed tables, for its members of the same names.
using arm::ACC_FAKE;
using arm::MOTOR_RATIOS;
using arm::MOTORS_MAX_LINEAR_SPEED;
using arm::MOTORS_MAX_SPEED;
// Joint ranges as [low, high] pairs, ends included: fixed in the joint move,
// and the initial `degree_limit_list` of the streamed moves.
inline constexpr JointLimits JOINT_LIMITS = [] {
  JointLimits limits{};
  for (int i = 0; i < MOTOR_COUNT; ++i) limits[i] = {arm::JOINT_RANGES[i].low, arm::JOINT_RANGES[i].high};
  return limits;
}();
// Direction byte of every position command: 1 for the drivers of joints 2 and 6.
using arm::MOTOR_DIRECTIONS;
// Pulses of one motor revolution in a position command.
using arm::PULSES_PER_REVOLUTION;

// One line to print: a message-table key and its named values.
struct Message {
  std::string key;
  TextArgs values{};
  bool operator==(const Message&) const = default;
};

// An error the controller raises once the plan's messages are printed.
// `key` names the message-table entry that is its text; when it is empty,
// `text` is the text itself (the same in both languages).
struct PlanError {
  enum class Kind { invalid_value, missing_key };
  Kind kind = Kind::invalid_value;
  std::string key;
  std::string text;
  bool operator==(const PlanError&) const = default;
};

// A value error with `text` and no key.
PlanError value_error(std::string text);
// The error of a pulse target that does not fit a position command;
// `number` is the joint number (1 to 6).
PlanError pulse_range_error(int number);

// Direction byte of motor `motor`: MOTOR_DIRECTIONS, and 1 for any other index.
std::uint8_t motor_direction(int motor);

// Absolute pulse target of a motor angle: motor_deg x 3200 / 360 truncated
// toward zero, evaluated in that order. Empty when the target is not finite
// or lies outside the 32-bit field of the position command.
std::optional<std::int64_t> pulse_target(double motor_deg);

// Pulse target of a joint angle as the streamed moves compute it: (3200 x
// ratio) x angle / 360 truncated toward zero, in that order (joint 1 at
// 2.07 degrees gives 460 here and 459 through pulse_target(2.07 x 25)).
std::optional<std::int64_t> joint_pulse_target(double ratio, double angle);

// Move-time model: seconds one motor needs for `degree` motor degrees (0 or
// more) at top speed `v_rpm` (above 0) with the driver acceleration value
// `acc_fake`, which gains 1 rpm every (256 - acc_fake) x 50 us. A trapezoid
// from the whole-degree ramp distance on, a triangle below it.
double reCalculateTime(double degree, double acc_fake, double v_rpm);

// The drivers' ramp in rpm per second for an acceleration value: 1 rpm
// gained every (256 - acc_fake) x 50 us.
double ramp_rpm_per_s(double acc_fake);

// Peak speed in motor degrees per second with which a motor that ramps at
// `a_deg_s2` degrees per second squared, up and then down, covers `degree`
// motor degrees in exactly `t_total` seconds: the smaller root of
// v^2 - a T v + a d = 0. Nothing when the discriminant is below 0 (the move
// needs more than t_total at any peak).
std::optional<double> synchronised_peak_speed(double degree, double t_total, double a_deg_s2);

// ---------------------------------------------------------------------------
// Synchronised joint move (execute_motors_degrees_normal).

struct JointMoveInput {
  bool emergency_stop_active = false;
  Joints6 degree_list{};  // target joint angles
  double speed_ratio = 1;
  Joints6 last_degrees{};  // the controller's member, motor degrees
  Joints6 motor_ratios = MOTOR_RATIOS;
  Joints6 motors_max_speed = MOTORS_MAX_SPEED;
  int acc_fake = ACC_FAKE;
};

// One motor start: motor_start(motor, rpm, acceleration, pulses) `delay_s`
// after the move's start; the command carries `direction`.
struct MotorStart {
  int motor = 0;
  std::uint8_t direction = 0;
  int rpm = 0;
  int acceleration = 0;
  std::int64_t pulses = 0;
  double delay_s = 0;
  bool operator==(const MotorStart&) const = default;
};

struct JointMovePlan {
  // What execute_motors_degrees_normal returns: t_total when started, 0 when
  // nothing moves, -1 when refused. Not used when `error` is set.
  double result = -1;
  std::vector<Message> messages;
  std::optional<Joints6> new_last_degrees;
  // The common move time, 0 unless motors are to move (also when a later
  // motor is refused).
  double t_total = 0;
  std::vector<MotorStart> starts;
  std::optional<PlanError> error;
};

// Plans the joint move. Refusals in this order: emergency (`emergency_block`),
// a negative angle (`degree_negative`), the first joint out of range or not a
// number (`degree1_range` ... `degree6_range`), a missing `last_degrees`
// (`last_none` printed, then the error `last_none_raise`), a speed ratio that
// is not finite (error), a pulse target outside 32 bits (error). Then
// `last_degrees` takes the targets; all distances 0 prints `motors_no_move`
// and returns 0; a motor that cannot make the common time prints
// `motor_no_solution` after the starts of the motors before it.
JointMovePlan plan_joint_move(const JointMoveInput& in);

// ---------------------------------------------------------------------------
// Linear step plan (calcualte_motors_time_for_one_step_linear).

struct StepEntry {
  int motor_id = 0;
  int desired_speed = 0;  // rpm, 1 to the linear top speed
  std::int64_t pulse_count = 0;
  double T_error = 0;  // start delay after the step's start moment, s
  bool operator==(const StepEntry&) const = default;
};

// One step: its time and one entry per moving motor, in motor order; a step
// in which nothing moves has time 0 and no entry.
struct StepPlan {
  double t_total = 0;
  std::vector<StepEntry> entries;
  bool operator==(const StepPlan&) const = default;
};

// The list form [t_total, [motor_id, desired_speed, pulse_count, T_error], ...].
nlohmann::ordered_json to_list(const StepPlan& plan);

struct StepInput {
  bool emergency_stop_active = false;
  Joints6 degree_list{};  // the step's joint angles (callers round them to 0.01)
  Joints6 last_degrees{};
  Joints6 motor_ratios = MOTOR_RATIOS;
  Joints6 motors_max_linear_speed = MOTORS_MAX_LINEAR_SPEED;
};

struct StepPlanResult {
  enum class Verdict {
    planned,    // return `plan`
    emergency,  // `emergency_block` printed, return nothing
    negative,   // `degree_negative` printed, return -1
    error,      // raise `error`
  };
  Verdict verdict = Verdict::planned;
  StepPlan plan;
  std::vector<Message> messages;
  std::optional<Joints6> new_last_degrees;
  std::optional<PlanError> error;
};

// Plans one step. A negative or non-finite angle is refused with
// `degree_negative`; a pulse target outside 32 bits is an error. Nothing is
// stored on a refusal; otherwise `last_degrees` takes the step's targets.
StepPlanResult plan_linear_step(const StepInput& in);

}  // namespace quorvel::valdris

// Streamed moves: targets from a client and timed points of a teach playback.
#include <mutex>
#include <stdexcept>

#include "valdris/motor_control.h"
#include "valdris/stream_plan.h"

namespace quorvel::valdris {

namespace {

template <class Array, class Value>
Array six_of(const std::vector<Value>& values, const char* what) {
  if (values.size() != 6)
    throw std::invalid_argument(std::string(what) + " needs six values, not " +
                                std::to_string(values.size()));
  Array out{};
  for (int i = 0; i < 6; ++i) out[i] = values[i];
  return out;
}

}  // namespace

// Makes the stream the live move, which drops older pending starts that are not kept. The callback
// runs under the start queue's lock, so it must not call the queue; it gets the motors of the
// starts about to be dropped, which start_of_move uses when `correct` is set. It accepts every
// time, so the result holds a number.
std::uint64_t MotorControl::begin_stream_move(bool correct) {
  const std::optional<std::uint64_t> move = starts_.supersede([&](MotorMask pending) {
    const Joints6 start = correct ? start_of_move(pending) : last_degrees.load();
    begin_move_from(start);
    last_degrees = start;
    return true;
  });
  planning_line_ = false;
  return *move;
}

void MotorControl::send_stream(const std::vector<StreamCommand>& commands) {
  for (const StreamCommand& c : commands) {
    position_mode(motor_address[c.joint], c.direction, c.rpm, 0, c.pulses, 1, 0);
    // Recorded joint by joint after each send, so if position_mode throws, the joints not yet sent
    // keep their old count and the next plan still commands them.
    Pulses6 sent = last_pulse_count.load();
    sent[c.joint] = c.pulses;
    last_pulse_count = sent;
  }
}

nlohmann::ordered_json MotorControl::dynamic_move(const nlohmann::ordered_json& goal_pos,
                                                  const std::vector<std::int64_t>& current_joint_pulses,
                                                  const std::vector<double>& motors_max_speed) {
  if (!goal_pos.is_object()) throw std::invalid_argument("goal_pos must map joints 1 to 6 to angles");
  std::array<std::optional<double>, 6> goal;
  for (int j = 0; j < 6; ++j) {
    const auto it = goal_pos.find(std::to_string(j + 1));
    // Left empty for the planner, which reports the missing key only if no earlier joint fails
    // first.
    if (it == goal_pos.end()) continue;
    if (!it->is_number())
      throw std::invalid_argument("goal_pos of joint " + std::to_string(j + 1) + " is not a number");
    goal[j] = it->get<double>();
  }
  const StreamPlan plan =
      plan_dynamic_move(goal, six_of<Pulses6>(current_joint_pulses, "current_joint_pulses"),
                        six_of<Joints6>(motors_max_speed, "motors_max_speed"), last_pulse_count.load(),
                        degree_limit_list, motor_ratios);
  // Errors and unchanged goals are dealt with before begin_stream_move, so neither supersedes the
  // live move.
  carry_out({}, plan.error);
  if (plan.unchanged) return goal_pos;
  std::lock_guard moves(moves_mutex_);
  begin_stream_move(true);
  send_stream(plan.commands);
  return 0.001;
}

// Runs when a queued point comes due and plans only then, so the joints to skip are chosen by the
// pulse counts last sent at that moment.
void MotorControl::send_point(const Pt& point) {
  const StreamPlan plan =
      plan_velocity_point(point, last_pulse_count.load(), degree_limit_list, motor_ratios);
  if (plan.new_last_degrees) {
    last_degrees = *plan.new_last_degrees;
    begin_move_from(*plan.new_last_degrees);
  }
  carry_out({}, plan.error);
  send_stream(plan.commands);
}

double MotorControl::dynamic_move_with_velocity(const Pt* trajectory_point) {
  if (!trajectory_point) throw std::invalid_argument("trajectory_point is required");
  const double called = now();
  const PointTiming timing =
      point_timing(_trajectory_start_time.load(), called, trajectory_point->time_from_start);
  _trajectory_start_time = timing.trajectory_start_time;
  if (!(timing.wait_s > 0)) {
    const StreamPlan plan =
        plan_velocity_point(*trajectory_point, last_pulse_count.load(), degree_limit_list, motor_ratios);
    std::lock_guard moves(moves_mutex_);
    // Stored before begin_stream_move(false), which reads last_degrees as the start of the new
    // move.
    if (plan.new_last_degrees) last_degrees = *plan.new_last_degrees;
    carry_out({}, plan.error);
    begin_stream_move(false);
    send_stream(plan.commands);
    return timing.wait_s;
  }
  // A point that is not due yet is a move of its own from now on: it waits
  // in the start queue, so a newer move or a stop drops it like any other
  // start, and the caller waits until it has gone out or was dropped.
  StartEntry entry;
  std::uint64_t epoch = 0;
  {
    // Held only while the move is numbered and the epoch read: keeping it through the wait below
    // would block a newer move that needs this mutex to supersede the point.
    std::lock_guard moves(moves_mutex_);
    entry.move = begin_stream_move(false);
    epoch = emergency_epoch_.load();
  }
  // Counted from the same clock reading as the wait, so time spent on the locks does not delay the
  // start: called at 100.0 with a wait of 0.25, it is due at 100.25.
  entry.due_s = called + timing.wait_s;
  // Bits 0 to 5, all six motors, so the queue counts the point as a pending start of each.
  entry.motors = (1u << MOTOR_COUNT) - 1;
  // Holds the controller alive while queued, and its own copy of the point.
  entry.run = [self = shared_from_this(), point = *trajectory_point, epoch] {
    // A stop since the point was taken drops it, even when released again.
    if (self->emergency_epoch_.load() != epoch) return;
    self->send_point(point);
  };
  // Rethrows here what send_point threw on the queue's thread. Whether the point ran is not passed
  // on: a dropped one returns the same wait.
  starts_.add_and_wait(std::move(entry));
  return timing.wait_s;
}

}  // namespace quorvel::valdris

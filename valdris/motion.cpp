// Carrying out the motion plans: synchronised joint moves, linear step plans
// and the start of one motor. Starts that wait for their moment go to the
// controller's start queue (valdris/start_queue.h); every accepted move
// supersedes the one before it there.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/console.h"
#include "common/foreground.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

MotorMask motor_bit(int motor) { return motor >= 0 && motor < MOTOR_COUNT ? 1u << motor : 0u; }

// The motor angle a position command's absolute target stands for.
double motor_degrees_of(std::int64_t pulses) {
  return static_cast<double>(pulses) * 360.0 / PULSES_PER_REVOLUTION;
}

}  // namespace

// A run of linear steps, carried out by entries of the start queue: one entry
// per step that sends the starts due at its moment and queues the others,
// then the next step's entry. Shared by the caller, who waits for its end,
// and by its entries.
struct MotorControl::StepRun {
  std::vector<StepPlan> plans;
  std::vector<MotorMask> motors_from;  // [i]: the motors of steps i and after
  std::uint64_t move = 0;
  std::uint64_t epoch = 0;

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;  // the first failure of a start
  std::size_t waiting = 0;     // delayed starts of the current step still to go out

  // When the last start of the run is due, planned from step `step`
  // beginning at `step_start`.
  double last_start(std::size_t step, double step_start) const {
    double t = step_start;
    for (std::size_t i = step; i < plans.size(); ++i) {
      double last_delay = 0;
      for (const StepEntry& e : plans[i].entries) last_delay = std::max(last_delay, e.T_error);
      t += i + 1 == plans.size() ? last_delay : std::max(plans[i].t_total, last_delay);
    }
    return t;
  }

  explicit StepRun(std::vector<StepPlan> p) : plans(std::move(p)), motors_from(plans.size() + 1, 0) {
    for (std::size_t i = plans.size(); i-- > 0;) {
      motors_from[i] = motors_from[i + 1];
      for (const StepEntry& e : plans[i].entries) motors_from[i] |= motor_bit(e.motor_id);
    }
  }
  void fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(e);
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return failure != nullptr;
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  // One delayed start of the current step has gone out (or failed); a failed
  // step ends the run once its last start is done.
  void one_done() {
    std::lock_guard lock(mutex);
    if (--waiting == 0 && failure) {
      done = true;
      ended.notify_all();
    }
  }
  std::exception_ptr wait() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return done; });
    return failure;
  }
};

double MotorControl::reCalculateTime(double degree, double acc_fake, double v_rpm) {
  return valdris::reCalculateTime(degree, acc_fake, v_rpm);
}

void MotorControl::carry_out(const std::vector<Message>& messages,
                             const std::optional<PlanError>& error) const {
  for (const auto& m : messages) print(m.key, m.values);
  if (!error) return;
  const std::string text = error->key.empty() ? error->text : _t(error->key);
  if (error->kind == PlanError::Kind::missing_key) throw std::out_of_range(text);
  throw std::invalid_argument(text);
}

void MotorControl::guarded(const std::function<void(MotorControl&)>& task) {
  try {
    task(*this);
  } catch (const std::exception& e) {
    print_line(e.what());
  } catch (...) {
    print_line("motor thread failed");
  }
}

Joints6 MotorControl::start_of_move(MotorMask pending) const {
  Joints6 start = last_degrees.load();
  for (int m = 0; m < MOTOR_COUNT; ++m)
    if (pending & motor_bit(m)) start[m] = commanded_degrees_[m].load();
  return start;
}

void MotorControl::begin_move_from(const Joints6& start) {
  for (int m = 0; m < MOTOR_COUNT; ++m) commanded_degrees_[m] = start[m];
}

template <class Plan, class PlanNow, class TimeOf>
std::optional<std::uint64_t> MotorControl::accept_move(Plan& plan, Joints6& start, PlanNow plan_now,
                                                       TimeOf time_of) {
  return starts_.supersede([&](MotorMask pending) {
    start = last_degrees.load();
    plan = plan_now();
    // Refused, or asking for where the controller already sends the arm: the
    // older move's starts stand.
    if (!plan.new_last_degrees || time_of(plan) == 0) return false;
    if (pending) {
      start = start_of_move(pending);
      plan = plan_now();
    }
    begin_move_from(start);
    last_degrees = *plan.new_last_degrees;
    return true;
  });
}

void MotorControl::drop_starts_at_stop(const std::array<std::optional<double>, 6>& halted) {
  MotorMask dropped = 0;
  {
    std::lock_guard moves(moves_mutex_);
    // Taken even when nothing is pending: a move accepted just before the
    // stop then finds itself superseded when it queues its starts.
    starts_.supersede([&](MotorMask pending) {
      dropped = pending;
      Joints6 start = start_of_move(pending);
      for (int m = 0; m < MOTOR_COUNT; ++m)
        if (halted[m]) start[m] = *halted[m] * motor_ratios[m];
      begin_move_from(start);
      last_degrees = start;
      return true;
    });
    planning_line_ = false;
  }
  for (int m = 0; m < MOTOR_COUNT; ++m)
    if (dropped & motor_bit(m)) print("emergency_motor_ignore", {{"idx", std::to_string(m + 1)}});
}

Joints6 MotorControl::move_start() const { return start_of_move(starts_.pending_motors()); }

double MotorControl::execute_motors_degrees_normal(const Joints6& degree_list, double speed_ratio) {
  std::lock_guard moves(moves_mutex_);
  JointMoveInput in;
  in.emergency_stop_active = emergency_stop_active;
  in.degree_list = degree_list;
  in.speed_ratio = speed_ratio;
  in.acc_fake = acc_fake;
  JointMovePlan plan;
  const std::optional<std::uint64_t> move = accept_move(
      plan, in.last_degrees, [&] { return plan_joint_move(in); },
      [](const JointMovePlan& p) { return p.t_total; });
  if (move) planning_line_ = false;
  const std::uint64_t epoch = emergency_epoch_.load();
  // Every delay counts from this one moment, taken before any start.
  const double start_time = now();
  // Starts due at once go out from here: the start queue's thread would only
  // add its wake-up time.
  for (const MotorStart& s : plan.starts)
    if (s.delay_s <= 0)
      guarded([&](MotorControl& mc) { mc.start_motor(s.motor, s.rpm, s.acceleration, s.pulses, 0, epoch); });
  const bool foreground = on_foreground_thread();
  for (const MotorStart& s : plan.starts) {
    if (!(s.delay_s > 0)) continue;
    StartEntry entry;
    entry.due_s = start_time + s.delay_s;
    entry.move = *move;
    entry.motors = motor_bit(s.motor);
    entry.foreground = foreground;
    entry.run = [self = shared_from_this(), s, epoch] {
      self->guarded(
          [&](MotorControl& mc) { mc.start_motor(s.motor, s.rpm, s.acceleration, s.pulses, 0, epoch); });
    };
    starts_.add(std::move(entry));
  }
  if (plan.t_total > 0 && move) {
    // The move holds the controller, and with it the channel, until its time
    // has run out: a release right after the last start would close the
    // channel under frames still waiting for the bus.
    StartEntry end;
    end.due_s = start_time + plan.t_total;
    end.move = *move;
    end.run = [self = shared_from_this()] {};
    starts_.add(std::move(end));
  }
  carry_out(plan.messages, plan.error);
  return plan.result;
}

void MotorControl::wait_for_foreground_starts() { starts_.finish_foreground(); }

double MotorControl::pending_start_seconds() const {
  const std::optional<double> horizon = starts_.live_horizon();
  return horizon ? std::max(*horizon - now(), 0.0) : 0.0;
}

void MotorControl::finish_pending_starts() { starts_.finish_live(); }

void MotorControl::motor_start(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                               double delay) {
  start_motor(motor_id, speed, acc, pulse_count, delay, emergency_epoch_.load());
}

bool MotorControl::start_motor(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                               double delay, std::uint64_t epoch) {
  if (motor_id < 0 || motor_id > 5)
    throw std::out_of_range("motor index " + std::to_string(motor_id) + " is not 0 to 5");
  if (emergency_stop_active) {
    print("emergency_motor_ignore", {{"idx", std::to_string(motor_id + 1)}});
    return false;
  }
  if (delay != 0) sleep(delay);
  // A stop since the move began cancels this start, even when it has been
  // released again meanwhile.
  if (emergency_epoch_.load() != epoch) {
    print("emergency_motor_ignore", {{"idx", std::to_string(motor_id + 1)}});
    return false;
  }
  position_mode(motor_address[motor_id], motor_direction(motor_id), speed, acc, pulse_count, 1, 0);
  commanded_degrees_[motor_id] = motor_degrees_of(pulse_count);
  return true;
}

std::optional<StepPlan> MotorControl::calcualte_motors_time_for_one_step_linear(const Joints6& degree_list) {
  std::lock_guard moves(moves_mutex_);
  StepInput in;
  in.emergency_stop_active = emergency_stop_active;
  in.degree_list = degree_list;
  StepPlanResult r;
  if (planning_line_) {
    // A later step of the line being planned goes on from the step before.
    in.last_degrees = last_degrees.load();
    r = plan_linear_step(in);
    if (r.new_last_degrees) last_degrees = *r.new_last_degrees;
  } else {
    // The line's first step is a new move; a step to where the controller
    // already sends the arm leaves that to the next step.
    const auto move = accept_move(
        r, in.last_degrees, [&] { return plan_linear_step(in); },
        [](const StepPlanResult& p) { return p.plan.t_total; });
    if (move) planning_line_ = true;
  }
  carry_out(r.messages, r.error);
  if (r.verdict != StepPlanResult::Verdict::planned) return std::nullopt;
  return r.plan;
}

void MotorControl::delayed_motor_start(int motor_id, std::int64_t speed, std::int64_t acc,
                                       std::int64_t pulse_count, double delay, double start_time) {
  const double sleep_time = start_time + delay - now();
  if (sleep_time > 0) sleep(sleep_time);
  start_motor(motor_id, speed, acc, pulse_count, 0, emergency_epoch_.load());
}

int MotorControl::execute_motors_for_all_steps(const std::vector<StepPlan>& time_list_group) {
  if (emergency_stop_active) {
    print("emergency_block");
    return -1;
  }
  const auto run = std::make_shared<StepRun>(time_list_group);
  {
    std::lock_guard moves(moves_mutex_);
    // The plans were made from last_degrees: the run takes them as they are.
    run->move = *starts_.supersede([](MotorMask) { return true; });
    planning_line_ = false;
    run->epoch = emergency_epoch_.load();
    // The first step counts from the call; its starts due at once go out
    // from here.
    run_step(run, 0, now());
  }
  if (std::exception_ptr failure = run->wait()) std::rethrow_exception(failure);
  return 1;
}

void MotorControl::send_step_start(StepRun& run, const StepEntry& e) {
  // A superseded run keeps its timing and sends nothing more.
  if (starts_.superseded(run.move)) return;
  try {
    start_motor(e.motor_id, e.desired_speed, 0, e.pulse_count, 0, run.epoch);
  } catch (...) {
    run.fail(std::current_exception());
  }
}

void MotorControl::run_step(const std::shared_ptr<StepRun>& run, std::size_t step, double step_start) {
  if (run->failed() || step == run->plans.size()) return run->finish();
  const StepPlan& plan = run->plans[step];
  std::size_t delayed = 0;
  double last_delay = 0;
  for (const StepEntry& e : plan.entries) {
    if (e.T_error > 0) {
      ++delayed;
      last_delay = std::max(last_delay, e.T_error);
    }
  }
  {
    std::lock_guard lock(run->mutex);
    run->waiting = delayed;
  }
  for (const StepEntry& e : plan.entries)
    if (!(e.T_error > 0)) send_step_start(*run, e);
  if (delayed == 0 && run->failed()) return run->finish();
  // Kept when superseded: the run's steps go on to keep its timing.
  const double last_start = run->last_start(step, step_start);
  const auto queue = [&](double due, MotorMask motors, std::function<void()> task) {
    StartEntry entry;
    entry.due_s = due;
    entry.horizon_s = last_start;
    entry.move = run->move;
    entry.motors = motors;
    entry.kept = true;
    entry.run = std::move(task);
    starts_.add(std::move(entry));
  };
  for (const StepEntry& e : plan.entries) {
    if (!(e.T_error > 0)) continue;
    queue(step_start + e.T_error, motor_bit(e.motor_id), [self = shared_from_this(), run, e] {
      self->send_step_start(*run, e);
      run->one_done();
    });
  }
  // The next step starts when this one has had its time and its last start
  // has gone out; each step's moment is planned, not measured, so a start
  // that goes out late never shifts the steps after it.
  const double next = step_start + std::max(plan.t_total, last_delay);
  queue(next, run->motors_from[step + 1],
        [self = shared_from_this(), run, step, next] { self->run_step(run, step + 1, next); });
}

}  // namespace quorvel::valdris

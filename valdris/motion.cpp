// Carrying out the motion plans: synchronised joint moves, linear step plans
// and the start of one motor.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "common/console.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

// The threads motor starts run on, started ahead of need and kept. A new
// thread is first scheduled behind everything already runnable, which on a
// busy machine takes milliseconds; a parked one wakes as fast as any sleeper.
// Grows when every thread is busy, never shrinks, and lives until the
// process ends (it is never destroyed, so a task still running at exit finds
// it intact).
class MotorThreads {
 public:
  static MotorThreads& instance() {
    static MotorThreads* const threads = new MotorThreads;
    return *threads;
  }

  // At least `n` threads wait for work.
  void reserve(std::size_t n) {
    std::lock_guard lock(mutex_);
    while (free_ < tasks_.size() + n) start_locked();
  }

  // Runs `task` (which must not throw) on a free thread. When this throws
  // (no thread could be started), the task was not taken and never runs.
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (free_ <= tasks_.size()) start_locked();
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }

 private:
  void start_locked() {
    std::thread([this] {
      request_realtime_priority();
      work();  // waits for mutex_ before it counts itself busy
    }).detach();
    ++free_;
  }

  // Under the normal time-sharing policy a woken thread on a busy machine
  // waits behind other processes' time slices, and can be preempted while it
  // spins out the last stretch of its sleep: a 5 ms sleep ending in a 400 us
  // spin overshot by up to 14 ms on a lightly loaded machine and up to 50 ms
  // with every core busy, against 0.6 ms and 4 ms at the lowest realtime
  // priority. So these threads ask for that priority. Where it is not granted
  // (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) they run as before. They never hold a
  // core for long: a task sleeps until shortly before its start is due.
  static void request_realtime_priority() {
#if defined(__linux__)
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
#endif
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      --free_;
      lock.unlock();
      task();
      task = nullptr;  // lets go of what the task holds before parking
      lock.lock();
      ++free_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t free_ = 0;  // threads not busy with a task, those still starting included
};

}  // namespace

void MotorControl::reserve_motor_threads() {
  // Every start of one joint move and its waiting thread at once.
  MotorThreads::instance().reserve(MOTOR_COUNT + 1);
}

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

void MotorControl::in_background(std::function<void(MotorControl&)> task) {
  MotorThreads::instance().run([self = shared_from_this(), task = std::move(task)] { self->guarded(task); });
}

double MotorControl::execute_motors_degrees_normal(const Joints6& degree_list, double speed_ratio) {
  JointMoveInput in;
  in.emergency_stop_active = emergency_stop_active;
  in.degree_list = degree_list;
  in.speed_ratio = speed_ratio;
  in.last_degrees = last_degrees.load();
  in.acc_fake = acc_fake;
  const JointMovePlan plan = plan_joint_move(in);
  if (plan.new_last_degrees) last_degrees = *plan.new_last_degrees;
  const std::uint64_t epoch = emergency_epoch_.load();
  // Every delay counts from this one moment, taken before any thread starts.
  const double start_time = now();
  // Starts due at once go out from here: a thread of their own would only
  // add its start-up time, which on a busy machine runs into milliseconds.
  for (const MotorStart& s : plan.starts)
    if (s.delay_s <= 0)
      guarded([&](MotorControl& mc) { mc.start_motor(s.motor, s.rpm, s.acceleration, s.pulses, 0, epoch); });
  for (const MotorStart& s : plan.starts)
    if (s.delay_s > 0)
      in_background([s, epoch, start_time](MotorControl& mc) {
        mc.delayed_start(s.motor, s.rpm, s.acceleration, s.pulses, s.delay_s, start_time, epoch);
      });
  if (plan.t_total > 0) {
    const double t_total = plan.t_total;
    in_background([t_total](MotorControl& mc) { mc.sleep(t_total); });
  }
  carry_out(plan.messages, plan.error);
  return plan.result;
}

void MotorControl::motor_start(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                               double delay) {
  start_motor(motor_id, speed, acc, pulse_count, delay, emergency_epoch_.load());
}

void MotorControl::start_motor(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                               double delay, std::uint64_t epoch) {
  if (motor_id < 0 || motor_id > 5)
    throw std::out_of_range("motor index " + std::to_string(motor_id) + " is not 0 to 5");
  if (emergency_stop_active) {
    print("emergency_motor_ignore", {{"idx", std::to_string(motor_id + 1)}});
    return;
  }
  if (delay != 0) sleep(delay);
  // A stop since the move began cancels this start, even when it has been
  // released again meanwhile.
  if (emergency_epoch_.load() != epoch) {
    print("emergency_motor_ignore", {{"idx", std::to_string(motor_id + 1)}});
    return;
  }
  position_mode(motor_address[motor_id], motor_direction(motor_id), speed, acc, pulse_count, 1, 0);
}

std::optional<StepPlan> MotorControl::calcualte_motors_time_for_one_step_linear(const Joints6& degree_list) {
  StepInput in;
  in.emergency_stop_active = emergency_stop_active;
  in.degree_list = degree_list;
  in.last_degrees = last_degrees.load();
  const StepPlanResult r = plan_linear_step(in);
  if (r.new_last_degrees) last_degrees = *r.new_last_degrees;
  carry_out(r.messages, r.error);
  if (r.verdict != StepPlanResult::Verdict::planned) return std::nullopt;
  return r.plan;
}

void MotorControl::delayed_motor_start(int motor_id, std::int64_t speed, std::int64_t acc,
                                       std::int64_t pulse_count, double delay, double start_time) {
  delayed_start(motor_id, speed, acc, pulse_count, delay, start_time, emergency_epoch_.load());
}

void MotorControl::delayed_start(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                                 double delay, double start_time, std::uint64_t epoch) {
  const double sleep_time = start_time + delay - now();
  if (sleep_time > 0) sleep(sleep_time);
  start_motor(motor_id, speed, acc, pulse_count, 0, epoch);
}

namespace {

// The starts of a step that wait for their delay on motor threads.
std::size_t delayed_starts(const StepPlan& plan) {
  return static_cast<std::size_t>(std::count_if(plan.entries.begin(), plan.entries.end(),
                                                [](const StepEntry& e) { return e.T_error > 0; }));
}

// The starts of one step still running on motor threads, and the first
// failure among them. Shared by the run and its tasks, so a task that
// finishes after the run has stopped waiting still finds it intact.
class StepStarts {
 public:
  explicit StepStarts(std::size_t pending) : pending_(pending) {}

  void fail(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(e);
  }
  void finish_one() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) done_.notify_all();
  }
  // Blocks until every start has finished; the first failure, if any.
  std::exception_ptr wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t pending_;
  std::exception_ptr failure_;
};

}  // namespace

int MotorControl::execute_motors_for_all_steps(const std::vector<StepPlan>& time_list_group) {
  if (emergency_stop_active) {
    print("emergency_block");
    return -1;
  }
  // The caller's own hold for the whole run: a task's hold is never the last,
  // so the controller is never released on a motor thread mid-run.
  const std::shared_ptr<MotorControl> keep = shared_from_this();
  std::size_t most_delayed = 0;
  for (const StepPlan& plan : time_list_group) most_delayed = std::max(most_delayed, delayed_starts(plan));
  // Threads for the run and its largest step now, not while starts are due.
  MotorThreads::instance().reserve(most_delayed + 1);
  const std::uint64_t epoch = emergency_epoch_.load();
  // The run itself goes on a motor thread as well: it sends the starts due
  // at once and hands out the others after sleeping out each step, and the
  // caller's thread, at normal priority, wakes late on a busy machine. The
  // first step counts from the call, not from when that thread woke.
  const double start_time = now();
  const auto run = std::make_shared<StepStarts>(1);
  MotorThreads::instance().run([self = keep, run, plans = time_list_group, start_time, epoch]() mutable {
    try {
      self->run_steps(plans, start_time, epoch);
    } catch (...) {
      run->fail(std::current_exception());
    }
    self.reset();  // before the caller can go on and let go of its own hold
    run->finish_one();
  });
  if (std::exception_ptr failure = run->wait()) std::rethrow_exception(failure);
  return 1;
}

void MotorControl::run_steps(const std::vector<StepPlan>& time_list_group, double start_time,
                             std::uint64_t epoch) {
  const std::shared_ptr<MotorControl> keep = shared_from_this();
  // Each step starts when the one before has had its time, measured from the
  // step's own start, so sleeping late never adds up along a path.
  for (const StepPlan& plan : time_list_group) {
    const auto pending = std::make_shared<StepStarts>(delayed_starts(plan));
    std::exception_ptr failure;
    // Starts due at once go out from here: another motor thread would only
    // add its wake-up time.
    for (const StepEntry& e : plan.entries) {
      if (e.T_error > 0) continue;
      try {
        delayed_start(e.motor_id, e.desired_speed, 0, e.pulse_count, e.T_error, start_time, epoch);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    for (const StepEntry& e : plan.entries) {
      if (!(e.T_error > 0)) continue;
      try {
        MotorThreads::instance().run([self = keep, pending, e, start_time, epoch]() mutable {
          try {
            self->delayed_start(e.motor_id, e.desired_speed, 0, e.pulse_count, e.T_error, start_time, epoch);
          } catch (...) {
            pending->fail(std::current_exception());
          }
          self.reset();  // before the run can go on and let go of its own hold
          pending->finish_one();
        });
      } catch (...) {  // not taken: this start never runs
        if (!failure) failure = std::current_exception();
        pending->finish_one();
      }
    }
    if (std::exception_ptr late = pending->wait(); !failure) failure = late;
    if (failure) std::rethrow_exception(failure);
    const double end = start_time + plan.t_total;
    const double remaining = end - now();
    if (remaining > 0) {
      sleep(remaining);
      start_time = end;
    } else {
      start_time = now();
    }
  }
}

}  // namespace quorvel::valdris

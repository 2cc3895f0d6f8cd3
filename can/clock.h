// Time source of the CAN layer and of everything that must run on the
// simulated arm's time. Real hardware runs on real time (ScaledClock at 1);
// tests either step a ManualClock by hand or run a ScaledClock faster than
// real time so that multi-second moves take milliseconds.
//
// Units: Duration is nanoseconds of the clock's own time. Threads: every
// operation may be called from any thread. Errors: only the constructors
// throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quorvel::can {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Time since the clock's start, in the clock's own (possibly scaled) time.
  virtual Duration now() const = 0;
  // Waits the given span of the clock's own time.
  virtual void sleep_for(Duration span) = 0;
  // Waits until now() reaches `deadline` or `cut_short()` holds, whichever
  // comes first; true when the deadline came. `cut_short` is asked at the
  // start and again after every interrupt(); it must be cheap, must not call
  // into the clock and may be called with the clock's own lock held. This
  // default cannot be cut short once it sleeps: it suits clocks whose sleeps
  // take no real time.
  virtual bool wait_until(Duration deadline, const std::function<bool()>& cut_short);
  // Makes every wait_until under way ask its `cut_short` again.
  virtual void interrupt() {}

  void sleep_seconds(double seconds);
  double seconds() const;  // now() in seconds
};

// Converts seconds to a clock duration (rounded to the nearest nanosecond).
Clock::Duration seconds_to_duration(double seconds);
double duration_to_seconds(Clock::Duration span);

// Real time multiplied by a factor: at scale 20 one real millisecond is 20 ms
// of clock time, and sleep_for(1 s) returns after 50 real milliseconds.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale = 1.0);  // scale > 0, else std::invalid_argument
  Duration now() const override;
  void sleep_for(Duration span) override;
  bool wait_until(Duration deadline, const std::function<bool()>& cut_short) override;
  void interrupt() override;
  double scale() const { return scale_; }

 private:
  std::chrono::steady_clock::time_point real_time_of(Duration clock_time) const;

  std::chrono::steady_clock::time_point start_;
  double scale_;
  std::mutex mutex_;  // the waits of wait_until and their interrupt
  std::condition_variable interrupted_;
};

// Time that moves only when told to. Two ways of use:
//  - stepping (default): sleep_for blocks until other threads advance() the
//    clock past the sleeper's deadline; wait_for_sleepers() lets a test wait
//    until its threads are parked before stepping;
//  - auto-advance: sleep_for moves the clock forward by the span itself and
//    returns at once, so a single-threaded caller runs through its sleeps in
//    no real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool auto_advance = false);
  Duration now() const override;
  void sleep_for(Duration span) override;
  // Counts as a sleeper while it waits; in auto-advance mode it moves the
  // clock to the deadline unless cut short at the start.
  bool wait_until(Duration deadline, const std::function<bool()>& cut_short) override;
  void interrupt() override;

  void advance(Duration span);  // moves time forward and wakes due sleepers
  void advance_seconds(double seconds);
  void set_auto_advance(bool on);
  // Number of threads blocked in sleep_for or wait_until right now.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `real_timeout`) until at least `count`
  // threads sleep; true when they do.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Duration now_{0};
  std::size_t sleepers_ = 0;
  bool auto_advance_;
};

}  // namespace quorvel::can

#include "can/clock.h"

#include <cmath>
#include <stdexcept>
#include <thread>

namespace quorvel::can {

namespace {

// The kernel wakes a sleeper late by a timer slack plus scheduling delay;
// motor starts must land within a fraction of a millisecond, so the last
// stretch before a deadline is waited out on the CPU (see sleep_for).
constexpr auto FINAL_STRETCH = std::chrono::microseconds(400);

// Tells the CPU that this is a busy-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

Clock::Duration seconds_to_duration(double seconds) {
  return Clock::Duration(static_cast<Clock::Duration::rep>(std::llround(seconds * 1e9)));
}

double duration_to_seconds(Clock::Duration span) { return static_cast<double>(span.count()) * 1e-9; }

void Clock::sleep_seconds(double seconds) {
  if (seconds > 0) sleep_for(seconds_to_duration(seconds));
}

double Clock::seconds() const { return duration_to_seconds(now()); }

bool Clock::wait_until(Duration deadline, const std::function<bool()>& cut_short) {
  if (cut_short()) return false;
  sleep_for(deadline - now());
  return true;
}

ScaledClock::ScaledClock(double scale) : start_(std::chrono::steady_clock::now()), scale_(scale) {
  if (!(scale > 0) || !std::isfinite(scale))
    throw std::invalid_argument("clock scale must be a positive number");
}

Clock::Duration ScaledClock::now() const {
  const auto real = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_);
  return Duration(static_cast<Duration::rep>(real.count() * scale_));
}

std::chrono::steady_clock::time_point ScaledClock::real_time_of(Duration clock_time) const {
  return start_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double, std::nano>(static_cast<double>(clock_time.count()) / scale_));
}

void ScaledClock::sleep_for(Duration span) {
  if (span <= Duration::zero()) return;
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(static_cast<double>(span.count()) / scale_));
  // The last stretch before the deadline is waited out on the CPU. Not by yielding:
  // on a busy core a yield hands the CPU to another process for the rest of
  // its time slice, which is milliseconds. A longer stretch (1 or 2 ms)
  // was measured not to remove the multi-millisecond outliers on a busy
  // machine, where the spinning thread is itself preempted, at two to five
  // times the CPU time; what removes them is a realtime priority of the
  // sleeping thread.
  const auto deadline = std::chrono::steady_clock::now() + real;
  if (real > FINAL_STRETCH) std::this_thread::sleep_for(real - FINAL_STRETCH);
  while (std::chrono::steady_clock::now() < deadline) cpu_relax();
}

bool ScaledClock::wait_until(Duration deadline, const std::function<bool()>& cut_short) {
  const auto real_deadline = real_time_of(deadline);
  {
    // Asleep until the final stretch (as in sleep_for), awake for an interrupt.
    std::unique_lock lock(mutex_);
    if (interrupted_.wait_until(lock, real_deadline - FINAL_STRETCH, cut_short)) return false;
  }
  while (std::chrono::steady_clock::now() < real_deadline) {
    if (cut_short()) return false;
    cpu_relax();
  }
  return true;
}

void ScaledClock::interrupt() {
  // Taken so that a waiter between asking cut_short and going to sleep
  // cannot miss the call.
  { std::lock_guard lock(mutex_); }
  interrupted_.notify_all();
}

ManualClock::ManualClock(bool auto_advance) : auto_advance_(auto_advance) {}

Clock::Duration ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(Duration span) {
  std::unique_lock lock(mutex_);
  if (span <= Duration::zero()) return;
  if (auto_advance_) {
    now_ += span;
    changed_.notify_all();
    return;
  }
  const Duration deadline = now_ + span;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline || auto_advance_; });
  --sleepers_;
  if (now_ < deadline) now_ = deadline;  // switched to auto-advance while asleep
  changed_.notify_all();
}

bool ManualClock::wait_until(Duration deadline, const std::function<bool()>& cut_short) {
  std::unique_lock lock(mutex_);
  if (cut_short()) return false;
  if (auto_advance_) {
    if (now_ < deadline) now_ = deadline;
    changed_.notify_all();
    return true;
  }
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline || auto_advance_ || cut_short(); });
  --sleepers_;
  const bool due = now_ >= deadline || auto_advance_;
  if (due && now_ < deadline) now_ = deadline;  // switched to auto-advance while waiting
  changed_.notify_all();
  return due;
}

void ManualClock::interrupt() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void ManualClock::advance(Duration span) {
  if (span <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  now_ += span;
  changed_.notify_all();
}

void ManualClock::advance_seconds(double seconds) { advance(seconds_to_duration(seconds)); }

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_ >= count; });
}

}  // namespace quorvel::can

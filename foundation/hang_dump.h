// Call stacks of every thread of the process, written to a file at a fixed
// interval from a watchdog thread of its own, so a dump still happens when
// every other thread is stuck.
//
// Each thread is interrupted by a signal whose handler only records the
// return addresses (async-signal-safe); the watchdog then names them. All
// threads are asked at once and given one common time to answer, so threads
// that never answer (the signal blocked, or gone) cost that time once per
// dump, not each. Names come from the dynamic symbol table: a program links
// with exported symbols (ENABLE_EXPORTS) for its own functions to be named;
// other frames show as module+offset.
//
// Units: seconds for the interval, the clock's time points elsewhere.
// Threads: the dumper owns its watchdog thread; write_thread_stacks may be
// called from any thread (one walk at a time). Ownership: the file
// descriptor stays the caller's. Errors: a dump that cannot be written is
// dropped; the watchdog never ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel {

// The time the hang dump runs on: a monotonic clock and a wait on it.
class DumpClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~DumpClock() = default;
  virtual TimePoint now() = 0;
  // Waits on `wake` (with `lock` held) until `until` has come or `stop()`
  // holds; returns stop().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint until,
                          const std::function<bool()>& stop) = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<DumpClock> steady_dump_clock();

// The dump times lie on a fixed grid: start + k * interval. The next one
// after `now` (k at least 1); a dump that ran past slots skips them.
DumpClock::TimePoint next_dump_at(DumpClock::TimePoint start, std::chrono::microseconds interval,
                                  DumpClock::TimePoint now);

// How long one walk waits for the threads' answers, and on which clock.
struct StackWalkOptions {
  std::chrono::microseconds answer_wait = std::chrono::milliseconds(500);
  std::function<DumpClock::TimePoint()> now;  // empty: steady_clock
};

// Appends the stacks of all threads but the caller to the open file `fd`.
void write_thread_stacks(int fd, const StackWalkOptions& options = {});

// The signal that asks a thread for its stack (a thread that blocks it
// never answers).
int stack_dump_signal();

struct HangDumperOptions {
  std::shared_ptr<DumpClock> clock;   // empty: steady_dump_clock()
  std::function<void(int fd)> write;  // empty: write_thread_stacks with a fitting answer wait
};

class HangDumper {
 public:
  // Dumps into `fd` (kept open, not owned) every interval_s seconds until
  // destroyed. Throws std::invalid_argument for an interval that is not a
  // positive finite number of seconds, and std::system_error when the
  // watchdog cannot start.
  HangDumper(double interval_s, int fd, HangDumperOptions options = {});
  ~HangDumper();
  HangDumper(const HangDumper&) = delete;
  HangDumper& operator=(const HangDumper&) = delete;

 private:
  void run();

  std::chrono::microseconds interval_;
  int fd_;
  HangDumperOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace quorvel

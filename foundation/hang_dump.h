// Call stacks of every thread of the process, written to a file at a fixed
// interval from a watchdog thread of its own, so a dump still happens when
// every other thread is stuck.
//
// Each thread is interrupted by a signal whose handler only records the
// return addresses (async-signal-safe); the watchdog then names them. Names
// come from the dynamic symbol table: a program links with exported symbols
// (ENABLE_EXPORTS) for its own functions to be named; other frames show as
// module+offset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel {

// Appends the stacks of all threads but the caller to the open file `fd`.
void write_thread_stacks(int fd);

class HangDumper {
 public:
  // Dumps into `fd` (kept open, not owned) every interval_s seconds until
  // destroyed. Throws std::invalid_argument for an interval that is not a
  // positive finite number of seconds, and std::system_error when the
  // watchdog cannot start.
  HangDumper(double interval_s, int fd);
  ~HangDumper();
  HangDumper(const HangDumper&) = delete;
  HangDumper& operator=(const HangDumper&) = delete;

 private:
  void run();

  std::chrono::microseconds interval_;
  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace quorvel

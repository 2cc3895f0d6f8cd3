// Diagnostics of slow or frozen starts, all off unless the environment
// switches them on:
//   QUORVEL1_BOOT_TRACE  start-up trace: labelled time marks, in seconds since
//                        the program started, to standard error and a file;
//   QUORVEL1_HANG_DUMP   "<seconds>[:<path>]": the call stacks of all threads
//                        appended to a file at that interval for the whole run.
// The stall watch (stall_watch.h) marks every moment the GUI thread was kept
// from running for STALL_REPORT_S or more.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {
class HangDumper;
}

namespace quorvel::boot_trace {

inline constexpr int STALL_INTERVAL_MS = 100;
inline constexpr double STALL_REPORT_S = 0.3;

// What QUORVEL1_BOOT_TRACE asks for.
struct TraceSetting {
  bool enabled = false;
  // The trace file; empty means boot_trace.log in the data directory.
  std::filesystem::path file;
};
TraceSetting parse_trace_setting(std::optional<std::string_view> value);

// Writes marks; one process-wide instance serves mark().
class Tracer {
 public:
  struct Hooks {
    std::function<double()> elapsed_s;                // since the start clock
    double start_wall_s = 0;                          // wall time at the start
    std::function<void(std::string_view)> to_stderr;  // one line, no break
    std::function<std::filesystem::path()> data_dir;
  };
  Tracer(TraceSetting setting, Hooks hooks);

  bool enabled() const { return setting_.enabled; }
  // One mark "%8.3f  label" to standard error and to the trace file (opened,
  // with its header, at the first mark; one attempt only). Any thread.
  void mark(std::string_view label);

 private:
  TraceSetting setting_;
  Hooks hooks_;
  std::mutex mutex_;
  bool file_tried_ = false;
  std::FILE* file_ = nullptr;
};

// The process-wide tracer, set up from the environment when the program starts.
Tracer& tracer();

// True when QUORVEL1_BOOT_TRACE switched tracing on.
bool enabled();
void mark(std::string_view label);

// The stall watch's bookkeeping; the timer that drives it lives on the GUI
// thread (stall_watch.h).
class StallWatch {
 public:
  // False when it was started already.
  bool begin(double now_s);
  // One timer tick: the gap since the last tick when it is STALL_REPORT_S or
  // more, else nothing.
  std::optional<double> tick(double now_s);
  double worst() const { return worst_; }

 private:
  bool started_ = false;
  double last_ = 0;
  double worst_ = 0;
};
StallWatch& stall_watch();
// The longest gap the process-wide stall watch has seen, in seconds.
double stall_worst();
// "STALL %.3fs  (GUI 线程连续没轮到)".
std::string stall_line(double gap_s);
// "看门狗启动（每 100ms 一次，>300ms 记一行）".
std::string stall_started_line();

// What QUORVEL1_HANG_DUMP asks for: nothing when it is empty or its interval
// is not a number.
struct HangDumpSetting {
  double interval_s = 0;
  std::filesystem::path file;  // empty: hang_dump.log in the data directory
};
std::optional<HangDumpSetting> parse_hang_dump_setting(std::string_view value);

// Starts the hang dump that QUORVEL1_HANG_DUMP asks for; once per process.
void start_hang_dump();
// The same for a given setting, marking on `marks`: the running dump (it stops
// when released), or nothing when it could not start.
std::unique_ptr<HangDumper> start_hang_dump(const HangDumpSetting& setting, Tracer& marks,
                                            const std::function<std::filesystem::path()>& data_dir);

}  // namespace quorvel::boot_trace

// Capture of the process's standard output at the file-descriptor level, so
// that output of code writing to the C stream or to descriptor 1 directly is
// caught as well as print_line's.
//
// Every whole line goes to on_line as soon as it is printed, whatever the
// original standard output does; that output gets its copy through the
// printer's queue (common/console.h), which never holds up a printing
// thread and leaves out, with a count, what the output cannot take in time.
//
// Threads: on_line runs on the printing thread, or on the capture's own
// thread for bytes written to descriptor 1 directly, under the printer's
// lock: it must neither print nor wait for long. Ownership: the capture owns
// its pipe and thread. Errors: the constructor throws std::system_error when
// the pipe cannot be set up.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/console.h"

namespace quorvel {

class StdoutCapture : private LineTap {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // Points descriptor 1 at a pipe that a thread of the capture drains.
  explicit StdoutCapture(LineFn on_line);
  // Restores descriptor 1, passes on what is still in the pipe (a last
  // unfinished line included), ends the thread and waits (at most
  // EXIT_WAIT) for the original output to take what is queued for it.
  ~StdoutCapture() override;
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

 private:
  void drain() override;
  void line(std::string_view text) override;
  void read_pipe();
  void split(std::string_view bytes);

  LineFn on_line_;
  int read_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int saved_stdout_ = -1;  // the original standard output, or /dev/null
  bool had_stdout_ = false;
  std::atomic<bool> last_{false};  // the end: drain passes on an unfinished line too
  std::string pending_;            // the start of a line written directly, under the printer's lock
  std::thread reader_;
};

}  // namespace quorvel

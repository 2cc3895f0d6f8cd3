// Capture of the process's standard output at the file-descriptor level, so
// that output of code writing to the C stream or to descriptor 1 directly is
// caught as well as print_line's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel {

class StdoutCapture {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // Points descriptor 1 at a pipe. A reader thread drains the pipe into
  // memory at once, so a printing thread never waits for the receiver; every
  // whole line (without its line break) goes to on_line, and every byte is
  // also copied to the original standard output when there is one. on_line
  // runs on a thread of the capture and must not block for long.
  // Throws std::system_error when the pipe cannot be set up.
  explicit StdoutCapture(LineFn on_line);
  // Restores descriptor 1, passes on what is still in the pipe (a last
  // unfinished line included) and ends the threads.
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

 private:
  void read_pipe();
  void deliver();

  LineFn on_line_;
  int read_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int saved_stdout_ = -1;  // the original standard output, or -1
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  bool eof_ = false;
  std::thread reader_;
  std::thread deliverer_;
};

}  // namespace quorvel

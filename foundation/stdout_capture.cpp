#include "foundation/stdout_capture.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvel {

StdoutCapture::StdoutCapture(LineFn on_line) : on_line_(std::move(on_line)) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "stdout pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  if (::pipe(stop_fds_) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "stdout pipe");
  }
  std::fflush(stdout);
  saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  had_stdout_ = saved_stdout_ >= 0;
  // Without an original standard output its copy goes nowhere.
  if (!had_stdout_) saved_stdout_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // From here on the queue goes to the original output by a descriptor of
  // its own, and what is written to descriptor 1 reaches the pipe.
  set_line_tap(this, saved_stdout_, read_fd_ = fds[0]);
  if (::dup2(fds[1], STDOUT_FILENO) < 0) {
    const int err = errno;
    set_line_tap(nullptr, -1, -1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved_stdout_ >= 0) ::close(saved_stdout_);
    ::close(stop_fds_[0]);
    ::close(stop_fds_[1]);
    throw std::system_error(err, std::generic_category(), "stdout redirect");
  }
  ::close(fds[1]);
  // A pipe would make the C stream fully buffered; lines must leave at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  reader_ = std::thread([this] { read_pipe(); });
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  // Another holder of the pipe (a child process) may keep it open, so the
  // reader is told to stop rather than waiting for the pipe's end.
  const char stop = 1;
  while (::write(stop_fds_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  if (had_stdout_) {
    ::dup2(saved_stdout_, STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  // What came before the restore, the last unfinished line included; then
  // the queue goes to descriptor 1 again (the same output).
  last_ = true;
  drain_line_tap();
  set_line_tap(nullptr, -1, -1);
  write_printed_lines();
  ::close(read_fd_);
  ::close(stop_fds_[0]);
  ::close(stop_fds_[1]);
  if (saved_stdout_ >= 0) ::close(saved_stdout_);
}

void StdoutCapture::read_pipe() {
  for (;;) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain_line_tap();
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL) && !(fds[0].revents & POLLIN)) break;
  }
}

void StdoutCapture::drain() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view bytes(buf, static_cast<std::size_t>(n));
    queue_direct_output(bytes);
    split(bytes);
  }
  if (last_ && !pending_.empty()) {
    on_line_(pending_);
    pending_.clear();
  }
}

void StdoutCapture::line(std::string_view text) {
  if (pending_.empty()) {
    on_line_(text);
    return;
  }
  // After the start of a line written directly, as the pipe would have it.
  pending_ += text;
  on_line_(pending_);
  pending_.clear();
}

void StdoutCapture::split(std::string_view bytes) {
  for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
    if (pending_.empty()) {
      on_line_(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      on_line_(pending_);
      pending_.clear();
    }
  }
  pending_.append(bytes);
}

}  // namespace quorvel

#include "foundation/stdout_capture.h"

#include "common/console.h"
#include "foundation/fd_io.h"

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
  write_printed_lines();  // lines printed before the capture go where they were bound
  std::fflush(stdout);
  saved_stdout_ = ::dup(STDOUT_FILENO);  // -1 when the process has no standard output
  if (saved_stdout_ >= 0) ::fcntl(saved_stdout_, F_SETFD, FD_CLOEXEC);
  if (::dup2(fds[1], STDOUT_FILENO) < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved_stdout_ >= 0) ::close(saved_stdout_);
    ::close(stop_fds_[0]);
    ::close(stop_fds_[1]);
    throw std::system_error(err, std::generic_category(), "stdout redirect");
  }
  ::close(fds[1]);
  read_fd_ = fds[0];
  // A pipe would make the C stream fully buffered; lines must leave at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  reader_ = std::thread([this] { read_pipe(); });
  deliverer_ = std::thread([this] { deliver(); });
}

StdoutCapture::~StdoutCapture() {
  write_printed_lines();
  std::fflush(stdout);
  if (saved_stdout_ >= 0) {
    ::dup2(saved_stdout_, STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  // Another holder of the pipe (a child process) may keep it open, so the
  // reader is told to stop once it has drained what is there.
  const char stop = 1;
  while (::write(stop_fds_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  deliverer_.join();
  ::close(read_fd_);
  ::close(stop_fds_[0]);
  ::close(stop_fds_[1]);
  if (saved_stdout_ >= 0) ::close(saved_stdout_);
}

void StdoutCapture::read_pipe() {
  char buf[8192];
  bool stopping = false;
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      {
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      ready_.notify_one();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN || stopping) break;  // end, error, or drained after stop
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) stopping = true;
  }
  {
    std::lock_guard lock(mutex_);
    eof_ = true;
  }
  ready_.notify_one();
}

void StdoutCapture::deliver() {
  std::string pending;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return eof_ || !chunks_.empty(); });
    if (chunks_.empty() && eof_) break;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    lock.unlock();
    // When the original output went away the capture goes on without it.
    if (saved_stdout_ >= 0) write_fully(saved_stdout_, chunk);
    pending += chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line_(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    lock.lock();
  }
  if (!pending.empty()) on_line_(pending);
}

}  // namespace quorvel

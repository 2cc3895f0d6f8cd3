#include "common/console.h"

#include <poll.h>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel {

struct LineCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Both live as long as the process: threads that are still running when the
// program ends may print after static destruction.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<LineCapture::State*>& registry() {
  static auto* r = new std::vector<LineCapture::State*>;
  return *r;
}

// Writes all of `parts` to standard output: the rest after a short write,
// again after a signal, after a wait when the descriptor is non-blocking and
// full. Gives up at any other failure (no standard output, a closed pipe):
// the line still reaches the captures.
void write_out(iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

}  // namespace

void print_line(std::string_view line) {
  std::lock_guard lock(registry_mutex());
  // The text and its line break go out in one call, straight to the
  // descriptor, so that no other writer's bytes land between them; what a
  // library left in the C stream's buffer goes out first.
#if defined(__GLIBC__)
  if (__fpending(stdout) != 0) std::fflush(stdout);
#else
  std::fflush(stdout);
#endif
  static char newline = '\n';
  iovec parts[] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  write_out(parts, 2);
  for (auto* s : registry()) {
    std::lock_guard l(s->mutex);
    s->lines.emplace_back(line);
  }
}

LineCapture::LineCapture() : state_(new State) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(state_);
}

LineCapture::~LineCapture() {
  {
    std::lock_guard lock(registry_mutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), state_), r.end());
  }
  delete state_;
}

std::vector<std::string> LineCapture::lines() const {
  std::lock_guard l(state_->mutex);
  return state_->lines;
}

bool LineCapture::contains(std::string_view text) const {
  std::lock_guard l(state_->mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

void LineCapture::clear() {
  std::lock_guard l(state_->mutex);
  state_->lines.clear();
}

}  // namespace quorvel

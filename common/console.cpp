#include "common/console.h"

#include <poll.h>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel {

struct LineCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

using Clock = std::chrono::steady_clock;

// A line a gathering thread prints within this long of the last write waits
// for the next one, so that a burst of lines (a server answering thousands
// of requests a second) costs a write a period rather than one a line; a
// line after a quiet spell goes out at once.
constexpr auto GATHERING = std::chrono::milliseconds(5);
// How long the writer goes on looking every period after a line was held.
constexpr auto KEEP_LOOKING = std::chrono::seconds(1);
// Held lines beyond this many bytes go out at once.
constexpr std::size_t HELD_BYTES_CAP = 64 * 1024;

// The printer's state, under `mutex`. It lives as long as the process:
// threads that are still running when the program ends may print after
// static destruction.
struct Printer {
  std::mutex mutex;
  std::condition_variable held_lines;  // the writer waits on it
  std::vector<LineCapture::State*> captures;
  std::string held;  // lines printed but not yet written, each with its line break
  Clock::time_point last_write{};
  Clock::time_point last_held{};
  bool writer_started = false;
  bool writer_idle = false;  // waiting for held lines without a time limit
  bool at_once = false;      // every line written as it comes: the program is ending, or has no writer
};

Printer& printer() {
  static auto* p = new Printer;
  return *p;
}

// The number of GatheredLines alive on this thread.
thread_local int gathering = 0;

// Writes all of `parts` to standard output: the rest after a short write,
// again after a signal, after a wait when the descriptor is non-blocking and
// full. Gives up at any other failure (no standard output, a closed pipe).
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

// Writes the held lines and then `line` (with its line break) in one call,
// straight to the descriptor, so that no other writer's bytes land between
// them; what a library left in the C stream's buffer goes out first. Under
// the printer's mutex.
void write_now(Printer& p, std::string_view line, bool with_line) {
#if defined(__GLIBC__)
  if (__fpending(stdout) != 0) std::fflush(stdout);
#else
  std::fflush(stdout);
#endif
  static char newline = '\n';
  iovec parts[] = {
      {p.held.data(), p.held.size()}, {const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  write_out(parts, with_line ? 3 : 1);
  if (p.held.capacity() > HELD_BYTES_CAP) {
    std::string().swap(p.held);
  } else {
    p.held.clear();
  }
  p.last_write = Clock::now();
}

void write_held(Printer& p) {
  if (!p.held.empty()) write_now(p, {}, false);
}

// At the program's end: what is held goes out, and later lines as they come.
void write_held_at_exit() {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  p.at_once = true;
  write_held(p);
}

// The writer of held lines: one period after the last write it writes what
// is held. It looks every period for a while after a line was last held (a
// busy client holds lines often, and waking the writer costs a system call
// on the printing thread), and then waits until a line is held.
void write_held_lines() {
  Printer& p = printer();
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.held.empty()) {
      if (Clock::now() - p.last_held < KEEP_LOOKING) {
        p.held_lines.wait_for(lock, GATHERING);
      } else {
        p.writer_idle = true;
        p.held_lines.wait(lock, [&p] { return !p.held.empty(); });
        p.writer_idle = false;
      }
      continue;
    }
    const auto due = p.last_write + GATHERING;
    if (Clock::now() < due) {
      p.held_lines.wait_until(lock, due);
      continue;
    }
    write_held(p);
  }
}

// Holds `line` for the writer, started the first time; with no writer to be
// had, the line is written at once.
void hold(Printer& p, std::string_view line, Clock::time_point now) {
  if (!p.writer_started) {
    try {
      std::thread(write_held_lines).detach();
    } catch (const std::system_error&) {
      p.at_once = true;
      write_now(p, line, true);
      return;
    }
    p.writer_started = true;
    std::atexit(write_held_at_exit);
  }
  p.held.append(line);
  p.held += '\n';
  p.last_held = now;
  if (p.held.size() >= HELD_BYTES_CAP) {
    write_held(p);
  } else if (p.writer_idle) {
    p.held_lines.notify_one();
  }
}

// A child made by fork has no writer, and the held lines are its parent's
// to write: it writes its own lines as they come.
void after_fork_in_child() {
  Printer& p = printer();
  new (&p.mutex) std::mutex;  // another thread of the parent may have held it
  p.held.clear();
  p.at_once = true;
}

[[maybe_unused]] const bool fork_handled = [] {
  ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
  return true;
}();

}  // namespace

void print_line(std::string_view line) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  const bool at_once = p.at_once || gathering == 0;
  const Clock::time_point now = at_once ? Clock::time_point{} : Clock::now();
  if (at_once || (p.held.empty() && now - p.last_write >= GATHERING)) {
    write_now(p, line, true);
  } else {
    hold(p, line, now);
  }
  for (auto* s : p.captures) {
    std::lock_guard l(s->mutex);
    s->lines.emplace_back(line);
  }
}

void write_printed_lines() {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  write_held(p);
}

GatheredLines::GatheredLines() { ++gathering; }

GatheredLines::~GatheredLines() {
  if (--gathering == 0) write_printed_lines();
}

LineCapture::LineCapture() : state_(new State) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  p.captures.push_back(state_);
}

LineCapture::~LineCapture() {
  {
    Printer& p = printer();
    std::lock_guard lock(p.mutex);
    p.captures.erase(std::remove(p.captures.begin(), p.captures.end(), state_), p.captures.end());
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

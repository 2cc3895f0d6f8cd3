#include "common/console.h"

#include <poll.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// During a burst the writer writes once a period, so that a server
// answering thousands of requests a second costs a write a period rather
// than one a line.
constexpr auto PERIOD = std::chrono::milliseconds(5);
// How long the writer goes on looking every period after a line was queued
// (waking it costs the printing thread a system call).
constexpr auto KEEP_LOOKING = std::chrono::seconds(1);
// Beyond this much queued the writer does not wait for its period.
constexpr std::size_t HURRY_BYTES = QUEUED_BYTES / 4;
constexpr std::size_t NOTE_BYTES = 200;

// The note's text around its count, readable from a signal handler.
struct Note {
  char before[NOTE_BYTES + 1] = {};
  char after[NOTE_BYTES + 1] = {};
};

// The printer's state. The queue is a ring: bytes [tail, head) (counted
// since the start) wait at ring[i % QUEUED_BYTES]; head moves under
// `mutex`, tail only by the writer, so a signal handler can read both.
// It lives as long as the process: threads still running when the program
// ends may print after static destruction.
struct Printer {
  std::mutex mutex;
  std::condition_variable wake;     // the writer waits on it
  std::condition_variable written;  // write_printed_lines waits on it
  std::vector<LineCapture::State*> captures;
  LineTap* tap = nullptr;

  char* ring = nullptr;
  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> tail{0};
  std::atomic<std::uint64_t> dropped{0};  // lines left out since the last note
  std::atomic<int> out_fd{STDOUT_FILENO};
  std::atomic<int> tap_read_fd{-1};
  int writing_fd = -1;                // the descriptor the writer is writing to, or -1
  std::atomic<bool> in_write{false};  // the writer is writing (seen by a signal handler)
  std::atomic<bool> crashing{false};  // a signal handler writes: the writer starts no write
  std::atomic<int> printing{0};       // threads between the look at `crashing` and their line queued
  std::vector<int> retired;           // descriptors to close once the writer is done with them
  Note notes[2];
  std::atomic<int> note{0};  // which of notes is current

  bool writer_started = false;
  bool writer_idle = false;  // waiting without a time limit
  int hurry = 0;             // someone waits for the queue: no period
  bool direct = false;       // no writer: every line is written as it comes (a fork child)
};

void set_note(Printer& p, std::string_view text);

// The note starts in English; whoever sets it (the window's language) wins,
// whichever of the two is initialised first.
Printer& printer() {
  static auto* p = [] {
    auto* made = new Printer;
    set_note(*made, "… {count} lines not written to standard output");
    return made;
  }();
  return *p;
}

// The number of GatheredLines alive on this thread.
thread_local int gathering = 0;
// This thread's share of Printer::printing; read by a signal handler, so
// in the thread's static block (the library is loaded with the program).
[[gnu::tls_model("initial-exec")]] thread_local int printing_here = 0;

// Held while a thread queues a line. Once a signal handler writes the queue
// out for the process's end, a thread that comes to print waits here for
// that end: its line would come after the handler's last look, and what the
// thread does next (answer a client) must not happen as if it had been
// written. The handler waits for the threads already past the look.
class Printing {
 public:
  explicit Printing(Printer& p) : p_(p) {
    p_.printing.fetch_add(1);
    if (p_.crashing.load()) {
      p_.printing.fetch_sub(1);
      for (;;) ::pause();
    }
    ++printing_here;
  }
  ~Printing() {
    --printing_here;
    p_.printing.fetch_sub(1);
  }
  Printing(const Printing&) = delete;
  Printing& operator=(const Printing&) = delete;

 private:
  Printer& p_;
};

std::size_t queued(const Printer& p) {
  return static_cast<std::size_t>(p.head.load(std::memory_order_relaxed) -
                                  p.tail.load(std::memory_order_acquire));
}

// Writes all of `parts` to fd: the rest after a short write, again after a
// signal, after a wait when the descriptor is non-blocking and full (up to
// `deadline_ms` in all, -1 for no limit). False when fd refuses for good.
// Async-signal-safe.
bool write_out(int fd, iovec* parts, int count, int deadline_ms) {
  timespec start{};
  if (deadline_ms >= 0) ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int wait = -1;
      if (deadline_ms >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= deadline_ms) return false;
        wait = static_cast<int>(deadline_ms - spent);
      }
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, wait) == 0) return false;
      continue;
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
  return true;
}

// The ring's bytes [from, to) as at most two parts.
int ring_parts(const Printer& p, std::uint64_t from, std::uint64_t to, iovec (&parts)[2]) {
  const std::size_t at = static_cast<std::size_t>(from % QUEUED_BYTES);
  const std::size_t n = static_cast<std::size_t>(to - from);
  const std::size_t first = std::min(n, QUEUED_BYTES - at);
  parts[0] = {p.ring + at, first};
  parts[1] = {p.ring, n - first};
  return n == 0 ? 0 : (n == first ? 1 : 2);
}

// Copies bytes into the ring at head (room checked by the caller).
void put(Printer& p, std::string_view bytes) {
  std::uint64_t head = p.head.load(std::memory_order_relaxed);
  while (!bytes.empty()) {
    const std::size_t at = static_cast<std::size_t>(head % QUEUED_BYTES);
    const std::size_t n = std::min(bytes.size(), QUEUED_BYTES - at);
    std::memcpy(p.ring + at, bytes.data(), n);
    bytes.remove_prefix(n);
    head += n;
  }
  p.head.store(head, std::memory_order_release);
}

// The count of lines left out as a line of its own. Async-signal-safe.
std::size_t note_text(const Printer& p, std::uint64_t count, char* out, std::size_t room) {
  const Note& n = p.notes[p.note.load(std::memory_order_acquire)];
  char digits[24];
  std::size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  std::size_t k = 0;
  for (const char* c = n.before; *c && k < room; ++c) out[k++] = *c;
  while (d > 0 && k < room) out[k++] = digits[--d];
  for (const char* c = n.after; *c && k < room; ++c) out[k++] = *c;
  if (k < room) out[k++] = '\n';
  return k;
}

void set_note(Printer& p, std::string_view text) {
  const int next = 1 - p.note.load(std::memory_order_relaxed);
  Note& n = p.notes[next];
  text = text.substr(0, NOTE_BYTES);
  const std::size_t at = text.find("{count}");
  const std::string_view before = at == std::string_view::npos ? text : text.substr(0, at);
  const std::string_view after = at == std::string_view::npos ? std::string_view() : text.substr(at + 7);
  std::memcpy(n.before, before.data(), before.size());
  n.before[before.size()] = 0;
  std::memcpy(n.after, after.data(), after.size());
  n.after[after.size()] = 0;
  p.note.store(next, std::memory_order_release);
}

// The count of lines left out goes in first when there is room for it.
void put_note(Printer& p, std::size_t also) {
  const std::uint64_t count = p.dropped.load(std::memory_order_relaxed);
  if (count == 0) return;
  char note[2 * NOTE_BYTES + 32];
  const std::size_t n = note_text(p, count, note, sizeof note);
  if (n + also > QUEUED_BYTES - queued(p)) return;
  put(p, {note, n});
  p.dropped.store(0, std::memory_order_relaxed);
}

void start_writer(Printer& p);
void write_direct(std::string_view bytes, bool line);

// Queues bytes that hold `lines` line breaks; without room they are left
// out and counted. Under the printer's mutex.
void queue(Printer& p, std::string_view bytes, bool line, std::size_t lines) {
  if (!p.writer_started) start_writer(p);
  if (p.direct) {
    write_direct(bytes, line);
    return;
  }
  const std::size_t size = bytes.size() + (line ? 1 : 0);
  put_note(p, size);
  if (p.dropped.load(std::memory_order_relaxed) != 0 || size > QUEUED_BYTES - queued(p)) {
    p.dropped.fetch_add(std::max<std::size_t>(lines, 1), std::memory_order_relaxed);
    return;
  }
  put(p, bytes);
  if (line) put(p, "\n");
  if (p.writer_idle) p.wake.notify_one();
}

// A fork child's way and the fallback without a writer: the line written
// at once, under the printer's mutex.
void write_direct(std::string_view bytes, bool line) {
  std::fflush(stdout);
  static char newline = '\n';
  iovec parts[] = {{const_cast<char*>(bytes.data()), bytes.size()}, {&newline, 1}};
  write_out(STDOUT_FILENO, parts, line ? 2 : 1, -1);
}

// What a library left in the C stream's buffer goes out before the queue.
void flush_c_stream() {
#if defined(__GLIBC__)
  if (__fpending(stdout) != 0) std::fflush(stdout);
#else
  std::fflush(stdout);
#endif
}

// Writes the ring's bytes [from, to) to fd, moving the tail along with
// every write, so that room returns as soon as it can and a signal handler
// writes no more than the write under way a second time.
void write_ring(Printer& p, int fd, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    iovec parts[2];
    const ssize_t n = ::writev(fd, parts, ring_parts(p, from, to, parts));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    from += static_cast<std::uint64_t>(n);
    p.tail.store(from, std::memory_order_release);
  }
}

// The writer: writes the queue outside the printer's lock, once a period
// while lines keep coming; looks every period for a while after a line was
// queued, then waits until one is.
void write_queue() {
  Printer& p = printer();
  std::unique_lock lock(p.mutex);
  std::uint64_t seen = p.head.load();
  Clock::time_point last_write{}, last_new = Clock::now();
  for (;;) {
    const std::uint64_t head = p.head.load(std::memory_order_relaxed);
    const std::uint64_t tail = p.tail.load(std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    if (head != seen) {
      seen = head;
      last_new = now;
    }
    if (head == tail) {
      put_note(p, 0);
      if (p.head.load(std::memory_order_relaxed) != tail) continue;
      p.written.notify_all();
      if (now - last_new < KEEP_LOOKING) {
        p.wake.wait_for(lock, PERIOD);
      } else {
        p.writer_idle = true;
        p.wake.wait(lock, [&p] { return queued(p) != 0 || p.dropped.load(std::memory_order_relaxed) != 0; });
        p.writer_idle = false;
      }
      continue;
    }
    if (p.hurry == 0 && now < last_write + PERIOD && head - tail < HURRY_BYTES) {
      p.wake.wait_until(lock, last_write + PERIOD);
      continue;
    }
    const int fd = p.out_fd.load(std::memory_order_relaxed);
    p.in_write.store(true);
    if (p.crashing.load()) {
      p.in_write.store(false);
      p.wake.wait(lock, [] { return false; });  // the handler writes the rest
    }
    p.writing_fd = fd;
    lock.unlock();
    if (fd == STDOUT_FILENO) flush_c_stream();
    write_ring(p, fd, tail, head);
    lock.lock();
    // A descriptor that refused for good (closed) lost what was queued for it.
    p.tail.store(head, std::memory_order_release);
    p.in_write.store(false);
    p.writing_fd = -1;
    for (int old : p.retired) ::close(old);
    p.retired.clear();
    last_write = Clock::now();
  }
}

bool wait_written(Printer& p, std::unique_lock<std::mutex>& lock) {
  if (p.direct || !p.writer_started) return true;
  ++p.hurry;
  p.wake.notify_one();
  const bool done = p.written.wait_for(lock, EXIT_WAIT, [&p] {
    return queued(p) == 0 && p.writing_fd < 0 && p.dropped.load(std::memory_order_relaxed) == 0;
  });
  --p.hurry;
  return done;
}

// At the program's end: what is queued goes out, for a while at most.
void write_queue_at_exit() {
  Printer& p = printer();
  std::unique_lock lock(p.mutex);
  wait_written(p, lock);
}

void start_writer(Printer& p) {
  p.writer_started = true;
  try {
    if (!p.ring) p.ring = new char[QUEUED_BYTES];
    std::thread(write_queue).detach();
  } catch (const std::exception&) {
    p.direct = true;  // no memory or no thread: written as printed
    return;
  }
  std::atexit(write_queue_at_exit);
}

// A child made by fork has no writer, and what is queued is its parent's
// to write: it writes its own lines as they come.
void after_fork_in_child() {
  Printer& p = printer();
  new (&p.mutex) std::mutex;  // another thread of the parent may have held it
  new (&p.wake) std::condition_variable;
  new (&p.written) std::condition_variable;
  p.tail.store(p.head.load());
  p.dropped.store(0);
  p.tap = nullptr;
  p.tap_read_fd.store(-1);
  p.out_fd.store(STDOUT_FILENO);
  p.in_write.store(false);
  p.crashing.store(false);
  p.printing.store(0);
  p.direct = true;
}

[[maybe_unused]] const bool fork_handled = [] {
  ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
  return true;
}();

}  // namespace

void print_line(std::string_view line) {
  Printer& p = printer();
  const Printing printing(p);
  std::lock_guard lock(p.mutex);
  if (p.tap && gathering == 0) {
    flush_c_stream();
    p.tap->drain();
  }
  if (p.direct) {
    write_direct(line, true);
  } else {
    queue(p, line, true, 1);
  }
  if (p.tap) p.tap->line(line);
  for (auto* s : p.captures) {
    std::lock_guard l(s->mutex);
    s->lines.emplace_back(line);
  }
}

bool write_printed_lines() {
  Printer& p = printer();
  std::unique_lock lock(p.mutex);
  return wait_written(p, lock);
}

void write_printed_lines_from_signal() {
  const int saved_errno = errno;
  Printer& p = printer();
  // The writer starts no write from here on; the one under way ends first
  // (for a while at most), so that nothing comes out twice. No line is
  // queued from here on; those under way (but for one this thread left
  // to come here) are waited for.
  p.crashing.store(true);
  const auto busy = [&p] { return p.in_write.load() || p.printing.load() > printing_here; };
  for (int waited = 0; busy() && waited < EXIT_WAIT.count(); ++waited) {
    timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
  const int fd = p.out_fd.load(std::memory_order_acquire);
  if (p.ring) {
    iovec parts[2];
    const int count =
        ring_parts(p, p.tail.load(std::memory_order_acquire), p.head.load(std::memory_order_acquire), parts);
    write_out(fd, parts, count, static_cast<int>(EXIT_WAIT.count()));
  }
  // What reached the window's pipe directly and was not read yet.
  if (const int in = p.tap_read_fd.load(std::memory_order_acquire); in >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      iovec part{buf, static_cast<std::size_t>(n)};
      if (!write_out(fd, &part, 1, static_cast<int>(EXIT_WAIT.count()))) break;
    }
  }
  if (const std::uint64_t count = p.dropped.load(std::memory_order_relaxed); count != 0) {
    char note[2 * NOTE_BYTES + 32];
    iovec part{note, note_text(p, count, note, sizeof note)};
    write_out(fd, &part, 1, static_cast<int>(EXIT_WAIT.count()));
  }
  errno = saved_errno;
}

namespace {

void on_crash(int sig) {
  write_printed_lines_from_signal();
  // The handler was reset to the default action on entry: the signal, sent
  // again, ends the process as it would have without a handler.
  ::raise(sig);
}

}  // namespace

void write_printed_lines_on_crash() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A stack that overflowed leaves no room for the handler on the thread's
    // own: the main thread gets one beside it.
    static char alternate[64 * 1024];
    stack_t st{};
    st.ss_sp = alternate;
    st.ss_size = sizeof alternate;
    ::sigaltstack(&st, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) ::sigaction(sig, &sa, nullptr);
  });
}

void set_unwritten_lines_note(std::string_view text) {
  Printer& p = printer();
  std::lock_guard lock(p.mutex);
  set_note(p, text);
}

void set_line_tap(LineTap* tap, int output_fd, int read_fd) {
  Printer& p = printer();
  const int own = tap && output_fd >= 0 ? ::fcntl(output_fd, F_DUPFD_CLOEXEC, 3) : -1;
  std::lock_guard lock(p.mutex);
  const int old = p.out_fd.load();
  p.tap = tap;
  p.out_fd.store(own >= 0 ? own : STDOUT_FILENO, std::memory_order_release);
  p.tap_read_fd.store(tap ? read_fd : -1, std::memory_order_release);
  if (old != STDOUT_FILENO) {
    if (old == p.writing_fd) {
      p.retired.push_back(old);
    } else {
      ::close(old);
    }
  }
}

void drain_line_tap() {
  Printer& p = printer();
  const Printing printing(p);
  std::lock_guard lock(p.mutex);
  if (p.tap) p.tap->drain();
}

void queue_direct_output(std::string_view bytes) {
  Printer& p = printer();  // the caller holds the mutex (a tap's drain)
  if (p.direct) {
    write_direct(bytes, false);
    return;
  }
  queue(p, bytes, false, static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
}

GatheredLines::GatheredLines() { ++gathering; }

GatheredLines::~GatheredLines() { --gathering; }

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

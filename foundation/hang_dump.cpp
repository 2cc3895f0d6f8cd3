/*
 * Collects the stacks of the other threads and writes them as text, repeatedly, from a watchdog
 * thread. The watchdog waits on its clock and calls the write function, by default
 * write_thread_stacks, which lists thread ids from /proc, lets capture signal them and names the
 * returned addresses. Asker and signal handlers exchange data through g_slots, where an atomic
 * state says who may touch a slot's frames. The handler must be installed before the first signal
 * is sent, and the slots serve one walk at a time. Outside Linux a fixed notice is written
 * instead.
 */
#include "foundation/hang_dump.h"

#include "foundation/fd_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quorvel {
namespace {

#if defined(__linux__)

constexpr int MAX_FRAMES = 64;
// Threads asked at once; a process with more is walked in batches.
constexpr std::size_t MAX_SLOTS = 256;

// One request per asked thread: the watchdog fills the target and raises the
// state; the thread's handler, finding its own id, records its frames.
enum SlotState : int { IDLE, REQUESTED, WRITING, DONE };
// The asker moves state from IDLE to REQUESTED, the handler from there to WRITING and DONE. frames
// and count belong to the handler while WRITING and may be read by the asker once DONE.
struct Slot {
  std::atomic<int> state{IDLE};
  std::atomic<pid_t> target{0};
  void* frames[MAX_FRAMES];
  int count = 0;
};
Slot g_slots[MAX_SLOTS];

// The kernel's thread id, the kind that /proc/self/task lists and tgkill takes.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs on the asked thread at whatever point it was interrupted, so it takes no lock and puts
// errno back for the code it broke into.
void on_stack_signal(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  const pid_t me = current_tid();
  for (Slot& slot : g_slots) {
    if (slot.target.load() != me) continue;
    int expected = REQUESTED;
    // Fails when the asker has already withdrawn the request, so a late signal leaves the frames
    // alone.
    if (slot.state.compare_exchange_strong(expected, WRITING)) {
      slot.count = ::backtrace(slot.frames, MAX_FRAMES);
      slot.state.store(DONE);
    }
    break;
  }
  errno = saved_errno;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside a handler
    struct sigaction sa {};
    sa.sa_sigaction = on_stack_signal;
    // SA_RESTART lets restartable system calls resume after the handler instead of failing with
    // EINTR in the interrupted thread.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stack_dump_signal(), &sa, nullptr);
  });
}

// The frames of each of the threads, or nothing for one that did not answer
// within the common wait (signal blocked, or the thread is gone).
std::vector<std::optional<std::vector<void*>>> capture(const std::vector<pid_t>& tids,
                                                       const StackWalkOptions& options) {
  const auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
  std::vector<std::optional<std::vector<void*>>> out(tids.size());
  // With 300 threads the first batch takes 256 and the second 44; each batch has its own deadline.
  for (std::size_t first = 0; first < tids.size(); first += MAX_SLOTS) {
    const std::size_t n = std::min(MAX_SLOTS, tids.size() - first);
    std::vector<bool> asked(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      Slot& slot = g_slots[i];
      // Target and state are set before the signal goes out, since the handler may run at once and
      // must find its slot ready.
      slot.target.store(tids[first + i]);
      slot.state.store(REQUESTED);
      if (::syscall(SYS_tgkill, ::getpid(), tids[first + i], stack_dump_signal()) != 0) {
        // The thread could not be signalled, for instance because it ended after it was listed; it
        // is not waited for.
        slot.state.store(IDLE);
      } else {
        asked[i] = true;
      }
    }
    const auto deadline = now() + options.answer_wait;
    for (;;) {
      bool waiting = false;
      for (std::size_t i = 0; i < n; ++i) waiting |= asked[i] && g_slots[i].state.load() != DONE;
      if (!waiting) break;
      if (now() > deadline) {
        for (std::size_t i = 0; i < n; ++i) {
          // Set afresh for each slot, because a failed exchange overwrites it with the state it
          // found.
          int state = REQUESTED;
          // A handler that has begun is let finish; one that has not, never starts.
          if (asked[i] && !g_slots[i].state.compare_exchange_strong(state, IDLE)) {
            while (g_slots[i].state.load() == WRITING) std::this_thread::yield();
          }
        }
        break;
      }
      // Polled, because a signal handler may not notify a condition variable.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t i = 0; i < n; ++i) {
      Slot& slot = g_slots[i];
      // Also takes an answer that was finished while the deadline was being handled.
      if (slot.state.load() == DONE)
        out[first + i] = std::vector<void*>(slot.frames, slot.frames + slot.count);
      slot.target.store(0);
      slot.state.store(IDLE);
    }
  }
  return out;
}

// Gives "address name+offset (module)" when a symbol is known, "address module+offset" when just
// the module is, and the bare address otherwise. A name that does not demangle, such as a C
// function's, is shown as it is.
std::string describe(void* address) {
  char head[32];
  std::snprintf(head, sizeof head, "%p", address);
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return head;
  std::string out = head;
  const std::string module = info.dli_fname ? std::filesystem::path(info.dli_fname).filename().string() : "?";
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  char offset[32];
  if (info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += ' ';
    out += status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<std::size_t>(addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
    out += offset;
    out += " (" + module + ")";
  } else {
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<std::size_t>(addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    out += " " + module + offset;
  }
  return out;
}

// Empty when the thread has ended meanwhile and its comm file no longer opens.
std::string thread_name(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

#endif

}  // namespace

#if defined(__linux__)
int stack_dump_signal() { return SIGRTMIN + 4; }

void write_thread_stacks(int fd, const StackWalkOptions& options) {
  // Static, so it covers all callers in the process, who share g_slots.
  static std::mutex one_dump_at_a_time;
  std::lock_guard lock(one_dump_at_a_time);
  install_handler();
  const pid_t self = current_tid();
  std::vector<std::string> ids;
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = entry.path().filename().string();
    const pid_t tid = static_cast<pid_t>(std::atoi(id.c_str()));
    // The caller is left out: on the watchdog, which blocks the signal, it would use up the whole
    // answer wait.
    if (tid <= 0 || tid == self) continue;
    ids.push_back(id);
    tids.push_back(tid);
  }
  const auto stacks = capture(tids, options);
  std::string out;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    out += "Thread " + ids[t] + " \"" + thread_name(ids[t]) + "\" (most recent call first):\n";
    const auto& frames = stacks[t];
    if (!frames) {
      out += "  <no answer>\n";
      continue;
    }
    // Frame 0 and 1 are the handler and the signal trampoline.
    for (std::size_t i = frames->size() > 2 ? 2 : 0; i < frames->size(); ++i) {
      out += "  " + describe((*frames)[i]) + "\n";
    }
  }
  out += "\n";
  write_fully(fd, out);  // a dump that cannot be written is dropped
}
#else
int stack_dump_signal() { return 0; }

void write_thread_stacks(int fd, const StackWalkOptions&) {
  write_fully(fd, "(stack dumps are not available on this system)\n\n");
}
#endif

namespace {

class SteadyDumpClock final : public DumpClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint until,
                  const std::function<bool()>& stop) override {
    return wake.wait_until(lock, until, stop);
  }
};

}  // namespace

std::shared_ptr<DumpClock> steady_dump_clock() {
  static const std::shared_ptr<DumpClock> clock = std::make_shared<SteadyDumpClock>();
  return clock;
}

DumpClock::TimePoint next_dump_at(DumpClock::TimePoint start, std::chrono::microseconds interval,
                                  DumpClock::TimePoint now) {
  if (now < start) return start + interval;
  // Division rounds down, so the result lies strictly after now: with a 5 s interval, 12 s after
  // the start gives 2 + 1 = 3 slots, the dump at 15 s; exactly 10 s also gives 15 s.
  const auto slots = (now - start) / interval + 1;
  return start + slots * interval;
}

HangDumper::HangDumper(double interval_s, int fd, HangDumperOptions options)
    : fd_(fd), options_(std::move(options)) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(interval_s > 0)) throw std::invalid_argument("timeout must be greater than 0");
  if (!std::isfinite(interval_s) || interval_s > 1e9) {
    throw std::invalid_argument("timeout value is too large");
  }
  interval_ = std::chrono::microseconds(static_cast<long long>(interval_s * 1e6));
  // An interval below a microsecond truncates to 0, which next_dump_at would divide by.
  if (interval_.count() < 1) interval_ = std::chrono::microseconds(1);
  if (!options_.clock) options_.clock = steady_dump_clock();
  if (!options_.write) {
    // The threads' answers take at most half an interval, so a walk with
    // threads that never answer still ends well before the next dump.
    StackWalkOptions walk;
    // An interval of 0.4 s cuts the wait to 200 ms; from 1 s upwards the default 500 ms stands.
    walk.answer_wait = std::min<std::chrono::microseconds>(walk.answer_wait, interval_ / 2);
    options_.write = [walk](int to) { write_thread_stacks(to, walk); };
  }
  // Started last, because run reads the interval, clock and write function set above.
  watchdog_ = std::thread([this] { run(); });
}

HangDumper::~HangDumper() {
  {
    // Setting stop_ under the lock keeps the watchdog from missing the wake-up between testing it
    // and going to sleep. The join then lets a running dump finish before the members go.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void HangDumper::run() {
#if defined(__linux__)
  // The watchdog itself never takes the stack signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, stack_dump_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  DumpClock& clock = *options_.clock;
  const DumpClock::TimePoint start = clock.now();
  DumpClock::TimePoint next = start + interval_;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (clock.wait_until(lock, wake_, next, [this] { return stop_; })) return;
    // Released during the dump so that the destructor can set stop_ meanwhile; the next wait sees
    // it and returns.
    lock.unlock();
    try {
      options_.write(fd_);
    } catch (...) {
      // a dump that fails is skipped; the watchdog keeps going
    }
    // The next dump keeps to the grid, whatever this one took.
    next = next_dump_at(start, interval_, clock.now());
    lock.lock();
  }
}

}  // namespace quorvel

#include "foundation/hang_dump.h"

#include "foundation/fd_io.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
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

// The one request in flight: the watchdog asks one thread at a time.
enum SlotState : int { IDLE, REQUESTED, WRITING, DONE };
struct Slot {
  std::atomic<int> state{IDLE};
  std::atomic<pid_t> target{0};
  void* frames[MAX_FRAMES];
  int count = 0;
};
Slot g_slot;

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int stack_signal() { return SIGRTMIN + 4; }

void on_stack_signal(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  int expected = REQUESTED;
  if (g_slot.target.load() == current_tid() && g_slot.state.compare_exchange_strong(expected, WRITING)) {
    g_slot.count = ::backtrace(g_slot.frames, MAX_FRAMES);
    g_slot.state.store(DONE);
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
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stack_signal(), &sa, nullptr);
  });
}

// The frames of thread tid, or nothing when it did not answer in time.
std::optional<std::vector<void*>> capture(pid_t tid) {
  g_slot.target.store(tid);
  g_slot.state.store(REQUESTED);
  if (::syscall(SYS_tgkill, ::getpid(), tid, stack_signal()) != 0) {
    g_slot.state.store(IDLE);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    int state = g_slot.state.load();
    if (state == DONE) break;
    if (state == REQUESTED && std::chrono::steady_clock::now() > deadline &&
        g_slot.state.compare_exchange_strong(state, IDLE)) {
      return std::nullopt;  // signal blocked or the thread is gone
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<void*> frames(g_slot.frames, g_slot.frames + g_slot.count);
  g_slot.state.store(IDLE);
  return frames;
}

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

std::string thread_name(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

#endif

}  // namespace

#if defined(__linux__)
void write_thread_stacks(int fd) {
  static std::mutex one_dump_at_a_time;
  std::lock_guard lock(one_dump_at_a_time);
  install_handler();
  const pid_t self = current_tid();
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = entry.path().filename().string();
    const pid_t tid = static_cast<pid_t>(std::atoi(id.c_str()));
    if (tid <= 0 || tid == self) continue;
    out += "Thread " + id + " \"" + thread_name(id) + "\" (most recent call first):\n";
    const auto frames = capture(tid);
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
void write_thread_stacks(int fd) { write_fully(fd, "(stack dumps are not available on this system)\n\n"); }
#endif

HangDumper::HangDumper(double interval_s, int fd) : fd_(fd) {
  if (!(interval_s > 0)) throw std::invalid_argument("timeout must be greater than 0");
  if (!std::isfinite(interval_s) || interval_s > 1e9) {
    throw std::invalid_argument("timeout value is too large");
  }
  interval_ = std::chrono::microseconds(static_cast<long long>(interval_s * 1e6));
  if (interval_.count() < 1) interval_ = std::chrono::microseconds(1);
  watchdog_ = std::thread([this] { run(); });
}

HangDumper::~HangDumper() {
  {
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
  sigaddset(&set, stack_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
    lock.unlock();
    try {
      write_thread_stacks(fd_);
    } catch (...) {
      // a dump that fails is skipped; the watchdog keeps going
    }
    lock.lock();
  }
}

}  // namespace quorvel

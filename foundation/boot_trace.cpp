/*
 * Collects diagnostics about starting up and freezing: timed marks, gaps between watchdog ticks
 * and periodic hang dumps. Environment variables switch the marks and the dumps on, and
 * start_hang_dump reports its own success or failure as a mark through the Tracer. The Tracer
 * serialises its output with a mutex, whereas StallWatch takes no lock around its state.
 * StallWatch only measures; the stall texts are built by separate functions.
 */
#include "foundation/boot_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/app_paths.h"
#include "foundation/fd_io.h"
#include "foundation/hang_dump.h"

namespace fs = std::filesystem;

namespace quorvel::boot_trace {
namespace {

// Read when the program starts, so the clock starts close to the process.
const auto START_CLOCK = std::chrono::steady_clock::now();
// Wall time taken next to START_CLOCK. It goes into the trace file's header so that marks, which
// count steady seconds and ignore clock changes, can be matched with calendar time.
const double START_WALL =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

std::string now_text() { return local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  // The first pass only measures and the second writes; the extra byte is the terminator, which
  // lands on the string's own closing null. A format error gives an empty string.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Keeps unset apart from empty. The view points into the environment itself, so it must be used
// before the variable is changed.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

// Unset, empty, "0", "false" and "False" leave tracing off. "1", "true" and "True" turn it on with
// the default file; other text turns it on and is taken as the file's path, as with "/tmp/b.log".
TraceSetting parse_trace_setting(std::optional<std::string_view> value) {
  TraceSetting s;
  if (!value || value->empty() || *value == "0" || *value == "false" || *value == "False") return s;
  s.enabled = true;
  if (*value != "1" && *value != "true" && *value != "True") s.file = fs::path(std::string(*value));
  return s;
}

Tracer::Tracer(TraceSetting setting, Hooks hooks) : setting_(std::move(setting)), hooks_(std::move(hooks)) {}

void Tracer::mark(std::string_view label) {
  if (!setting_.enabled) return;
  // The time is taken before waiting for the lock, so it tells when mark was called; lines from
  // competing threads can therefore appear slightly out of order. 1.5 s prints as "   1.500  ".
  const std::string line =
      format("%8.3f  ", hooks_.elapsed_s ? hooks_.elapsed_s() : 0.0) + std::string(label);
  std::lock_guard lock(mutex_);
  // The hooks to_stderr and data_dir run with the mutex held, so neither may call mark on this
  // tracer: it would deadlock.
  if (hooks_.to_stderr) hooks_.to_stderr(line);
  if (!file_tried_) {
    // Set before the attempt, so a file that cannot be opened is tried once and not at each mark;
    // the stderr output goes on without it.
    file_tried_ = true;
    fs::path path = setting_.file;
    if (path.empty() && hooks_.data_dir) path = hooks_.data_dir() / "boot_trace.log";
    file_ = path.empty() ? nullptr : std::fopen(path.string().c_str(), "a");
    if (file_) {
      const std::string header =
          format("\n==== %s  t0_wall=%.3f ====\n", now_text().c_str(), hooks_.start_wall_s);
      if (std::fputs(header.c_str(), file_) < 0 || std::fflush(file_) != 0) {
        std::fclose(file_);
        file_ = nullptr;
      }
    }
  }
  if (file_) {
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Flushed line by line, so that after a crash the file still ends with the last mark reached.
    std::fflush(file_);
  }
}

Tracer& tracer() {
  // Built on first use, so the variable is read once and later changes to it have no effect. The
  // data directory is looked up only when a mark is written and no file was named.
  static Tracer t(
      parse_trace_setting(env("QUORVEL1_BOOT_TRACE")),
      Tracer::Hooks{
          [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - START_CLOCK).count();
          },
          START_WALL,
          [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
          },
          [] { return app_paths::data_dir(); },
      });
  return t;
}

bool enabled() { return tracer().enabled(); }
void mark(std::string_view label) { tracer().mark(label); }

// True for the first call only; later calls leave the running measurement untouched.
bool StallWatch::begin(double now_s) {
  if (started_) return false;
  started_ = true;
  last_ = now_s;
  return true;
}

// Each gap runs from the previous tick, reported or not, so begin must have set the starting time.
// Ticks at 10.0, 10.1 and 13.1 give gaps of 0.1 and 3.0; a gap below STALL_REPORT_S is neither
// returned nor counted in worst_.
std::optional<double> StallWatch::tick(double now_s) {
  const double gap = now_s - last_;
  last_ = now_s;
  if (gap < STALL_REPORT_S) return std::nullopt;
  if (gap > worst_) worst_ = gap;
  return gap;
}

StallWatch& stall_watch() {
  static StallWatch w;
  return w;
}

double stall_worst() { return stall_watch().worst(); }

std::string stall_line(double gap_s) { return format("STALL %.3fs  (GUI 线程连续没轮到)", gap_s); }

std::string stall_started_line() {
  // The arguments must match the format by type: an int for %d and a double for %.0f. Changing a
  // constant's type means changing the format too.
  return format("看门狗启动（每 %dms 一次，>%.0fms 记一行）", STALL_INTERVAL_MS, STALL_REPORT_S * 1000);
}

std::optional<HangDumpSetting> parse_hang_dump_setting(std::string_view value) {
  const std::string text = trim(value);
  if (text.empty()) return std::nullopt;
  const auto colon = text.find(':');
  const std::string number = trim(std::string_view(text).substr(0, colon));
  HangDumpSetting s;
  char* end = nullptr;
  s.interval_s = std::strtod(number.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end must match the whole text: "5s"
  // is refused. Empty text would pass that comparison and needs its own test.
  if (number.empty() || end != number.c_str() + number.size()) return std::nullopt;
  if (colon != std::string::npos) s.file = fs::path(text.substr(colon + 1));
  return s;
}

std::unique_ptr<HangDumper> start_hang_dump(const HangDumpSetting& setting, Tracer& marks,
                                            const std::function<fs::path()>& data_dir) {
  // `data_dir` is called only when the setting names no file.
  const fs::path path = setting.file.empty() ? data_dir() / "hang_dump.log" : setting.file;
  std::FILE* file = std::fopen(path.string().c_str(), "a");
  if (!file) {
    marks.mark("卡死栈转储开不了：" + std::error_code(errno, std::generic_category()).message() + ": '" +
               path.string() + "'");
    return nullptr;
  }
  std::fputs(
      format("\n==== hang dump 每 %.1fs 一份  %s ====\n", setting.interval_s, now_text().c_str()).c_str(),
      file);
  // The dumper gets the bare descriptor, which bypasses this stream's buffer; an unflushed header
  // could land after the first dump.
  std::fflush(file);
  try {
    // The file stays open for the rest of the run.
    auto dumper = std::make_unique<HangDumper>(setting.interval_s, fileno(file));
    marks.mark(format("卡死栈转储已开（每 %.1fs 一份 → %s）", setting.interval_s, path.string().c_str()));
    return dumper;
  } catch (const std::exception& e) {
    // A dumper that cannot be built costs only the dumps: the reason becomes a mark and the
    // program carries on.
    marks.mark(std::string("卡死栈转储开不了：") + e.what());
    return nullptr;
  }
}

void start_hang_dump() {
  static std::mutex guard;
  static bool started = false;
  // Held for the whole start, so two threads calling at once cannot both create a dumper.
  std::lock_guard lock(guard);
  if (started) return;
  const auto value = env("QUORVEL1_HANG_DUMP");
  if (!value) return;
  const auto setting = parse_hang_dump_setting(*value);
  if (!setting) return;
  auto dumper = start_hang_dump(*setting, tracer(), [] { return app_paths::data_dir(); });
  if (dumper) {
    // Set only on success, so after an unset variable or a failed start a later call may try
    // again.
    started = true;
    // Runs until the process ends: never torn down at exit, where a dump
    // could still be in progress.
    static_cast<void>(dumper.release());
  }
}

}  // namespace quorvel::boot_trace

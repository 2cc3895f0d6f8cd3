// The GUI thread's longest stall from the program's launch to the 3-D page's
// first frame with the arm, measured like the stall watch (gui/stall_watch.h)
// does it, with a finer timer.
//   LaunchToFirstArmFrame: every iteration launches the program once, in a
//   child process (the web engine starts once per process): the child runs
//   the program's own start-up sequence (run_program, the window with the
//   3-D library opened after the first paint, the simulated arm, no update
//   check, the start-up trace on) until the page has drawn the arm, then
//   hands back the longest gap between two ticks of a 10 ms timer on the
//   GUI thread, the stall watch's own longest (it reports gaps of 300 ms or
//   more; 0 when there was none) and the time of that frame.
//   Counters: worst_stall_ms (median of the launches), worst_stall_max_ms,
//   stall_watch_ms (median), first_frame_s (median, from the child's start). Each launch's line lists
//   the GUI thread's gaps of 100 ms or more and names the trace mark before
//   its longest stall.
// Runs itself under Xvfb when there is no display.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include "bench/gui/viz/engine_display.h"
#include "common/console.h"
#include "foundation/boot_trace.h"
#include "gui/app_main.h"
#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "gui/viz/viz_loader.h"
#include "tests/foundation/temp_dir.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* CHILD_VARIABLE = "QUORVEL_BENCH_LAUNCH_RESULT";
constexpr const char* FIRST_FRAME_LINE = "bench: first arm frame";
constexpr int LAUNCH_TIMEOUT_S = 120;

const Clock::time_point process_start = Clock::now();

// The page tells the host, through its own log slot, once it drew the arm.
constexpr const char* FIRST_FRAME_PROBE =
    "(function wait(){ const t = window.__vizTest; if (t && t.app.timing.firstArmFrame) "
    "t.call('bridge', 'js_log', 'bench: first arm frame'); else setTimeout(wait, 20); })()";

// The program's 3-D provider, with the probe put into the page once it loaded.
class WatchedProvider final : public gui::VizProvider {
 public:
  explicit WatchedProvider(std::shared_ptr<gui::VizProvider> inner) : inner_(std::move(inner)) {}
  void preload() override { inner_->preload(); }
  void prepare() override { inner_->prepare(); }
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override {
    std::unique_ptr<gui::VizTabHandle> tab = inner_->build(mw);
    gui::VizTabHandle* handle = tab.get();
    tab->on_load_finished([handle](bool ok) {
      if (ok) handle->run_script(FIRST_FRAME_PROBE);
    });
    // A person opens the 3-D tab as soon as it can be opened: a hidden page
    // draws no frame.
    QPointer<gui::MotorControlGUI> w(&mw);
    QTimer::singleShot(0, &mw, [w] {
      if (w) w->tabs->setCurrentIndex(1);
    });
    return tab;
  }

 private:
  std::shared_ptr<gui::VizProvider> inner_;
};

// Every gap of at least GAP_LISTED_S between two ticks of a 10 ms timer on
// the GUI thread, as "<end s>:<gap ms>", for the launch's line.
constexpr double GAP_LISTED_S = 0.1;
std::string& listed_gaps() {
  static std::string gaps;
  return gaps;
}
double& longest_gap() {
  static double gap = 0;
  return gap;
}
double since_start() { return std::chrono::duration<double>(Clock::now() - process_start).count(); }

// One launch in this process; writes "<longest gap s> <stall watch's s> <first
// frame s> <gaps>" to `result`.
int one_launch(int argc, char** argv, const std::string& result) {
  static LineCapture lines;  // before the window takes standard output over
  gui::ProgramParts parts;
  parts.make_link = [] { return std::make_unique<gui::ControllerServerLink>(); };
  parts.window_parts = [result](gui::WindowOptions& o) {
    viz::add_viz_module(o);
    o.viz = std::make_shared<WatchedProvider>(o.viz);
    // The application exists by now: list the GUI thread's longer gaps and
    // watch the log for the page's line.
    auto* ticks = new QTimer(QCoreApplication::instance());
    ticks->setTimerType(Qt::PreciseTimer);
    auto last = std::make_shared<double>(since_start());
    QObject::connect(ticks, &QTimer::timeout, [last] {
      const double now = since_start();
      longest_gap() = std::max(longest_gap(), now - *last);
      if (now - *last >= GAP_LISTED_S) {
        char b[48];
        std::snprintf(b, sizeof b, "%s%.2f:%.0f", listed_gaps().empty() ? "" : ",", now,
                      (now - *last) * 1000);
        listed_gaps() += b;
      }
      *last = now;
    });
    ticks->start(10);
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll, result] {
      if (!lines.contains(FIRST_FRAME_LINE)) return;
      poll->stop();
      std::ofstream(result) << longest_gap() << ' ' << boot_trace::stall_worst() << ' ' << since_start()
                            << ' ' << (listed_gaps().empty() ? "-" : listed_gaps()) << '\n';
      QCoreApplication::exit(0);
    });
    poll->start(20);
  };
  return gui::program_main(argc, argv, std::move(parts));
}

struct Launch {
  double worst_s = -1, watch_s = -1, first_frame_s = -1;
  std::string gaps;    // every gap of GAP_LISTED_S or more: "<end s>:<ms>,..."
  std::string before;  // the trace mark before the longest stall reported
};

// The trace line before the longest STALL line of a trace, if any.
std::string mark_before_longest_stall(const fs::path& trace) {
  std::ifstream in(trace);
  std::string line, previous, found;
  double longest = 0;
  while (std::getline(in, line)) {
    const auto at = line.find("STALL ");
    if (at != std::string::npos) {
      const double gap = std::atof(line.c_str() + at + 6);
      if (gap > longest) longest = gap, found = previous;
    } else {
      previous = line;
    }
  }
  return found;
}

Launch launch_child(const char* self) {
  testing::TempDir dir;
  const fs::path result = dir / "result.txt", trace = dir / "trace.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(CHILD_VARIABLE, result.c_str(), 1);
    ::setenv("QUORVEL1_BOOT_TRACE", trace.c_str(), 1);
    ::setenv("QUORVEL1_CAN", "sim", 1);
    ::setenv("QUORVEL1_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QUORVEL1_GL", "auto", 1);
    // The page with the hook the probe reads.
    ::setenv("QUORVEL1_WEB_DIR", QUORVEL_WEB_TEST_DIR, 1);
    // The program's own Chromium flags, with Mesa accepted under Xvfb.
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
             "--disable-gpu-vsync --disable-gpu-shader-disk-cache --ignore-gpu-blocklist", 1);
    // The window's log and the trace's copy on standard error go nowhere
    // here: only the figures matter.
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) std::_Exit(126);
    ::execl(self, self, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  Launch out;
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(LAUNCH_TIMEOUT_S);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return out;
    }
    ::usleep(20000);
  }
  std::ifstream(result) >> out.worst_s >> out.watch_s >> out.first_frame_s >> out.gaps;
  out.before = mark_before_longest_stall(trace);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const char* self_path = nullptr;

void LaunchToFirstArmFrame(benchmark::State& state) {
  std::vector<double> worst, watch, first;
  int n = 0;
  for (auto _ : state) {
    const Launch l = launch_child(self_path);
    ++n;
    if (l.worst_s < 0) {
      state.SkipWithError("a launch never drew the arm");
      return;
    }
    std::printf(
        "launch %d: longest GUI-thread stall %.0f ms, first arm frame at %.2f s; gaps of 100 ms or more "
        "(end s:ms) %s%s%s\n",
        n, l.worst_s * 1000, l.first_frame_s, l.gaps.c_str(),
        l.before.empty() ? "" : "; the trace before the longest: ", l.before.c_str());
    std::fflush(stdout);
    worst.push_back(l.worst_s * 1000);
    watch.push_back(l.watch_s * 1000);
    first.push_back(l.first_frame_s);
  }
  state.counters["worst_stall_ms"] = median(worst);
  state.counters["worst_stall_max_ms"] = *std::max_element(worst.begin(), worst.end());
  state.counters["stall_watch_ms"] = median(watch);
  state.counters["first_frame_s"] = median(first);
}
BENCHMARK(LaunchToFirstArmFrame)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* result = std::getenv(CHILD_VARIABLE)) return one_launch(argc, argv, result);
  if (!bench::webgl_display(argc, argv)) return 1;
  static std::string self = fs::read_symlink("/proc/self/exe").string();
  self_path = self.c_str();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

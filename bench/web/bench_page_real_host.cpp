// The workspace page on the program's own host: a main window on the
// simulated arm's started server builds its real 3-D tab (the page bridge of
// real_bridges, the kinematics worker on the IK library, the model files).
//   BM_FirstArmFrameFromTabBuild: from the window's tab build to the page's
//     first frame with the arm's meshes (ms; counters split it at the page's
//     navigation start, its script start and the init message).
//   BM_SimulationFrameRate: frames per second while the page animates a
//     simulation the worker planned (counter fps, and the simulated span).
//   BM_IdleCpu: CPU of the window's process and the web engine's processes
//     while the page shows the arm and nothing changes (percent of a core;
//     host_cpu_percent is the window's process alone, with its server and
//     the simulated arm).
// Runs itself under Xvfb when there is no display; pin it with
// `taskset -c 0,1` to see a two-core machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QWebEngineView>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "bench/gui/started_window.h"
#include "bench/web/process_cpu.h"
#include "tests/web/page_rig.h"
#include "tests/web/real_host.h"

namespace {

using namespace quorvel;
using nlohmann::json;
namespace fs = std::filesystem;

// A started window whose 3-D tab is built on the real host and shown.
struct RealTabWindow {
  web_test::RealKinematics kinematics{fs::path(QUORVEL_WEB_DIR)};
  std::shared_ptr<viz::VizParts> parts;
  std::shared_ptr<web_test::RealTabProvider> provider;
  testing::TempDir files;
  std::unique_ptr<bench::StartedWindow> started;

  RealTabWindow() {
    started = std::make_unique<bench::StartedWindow>([this](gui::WindowOptions& o) {
      parts = web_test::add_real_tab(o, kinematics, files.path(), &provider);
    });
    gui::MotorControlGUI& w = *started->window;
    if (!w.is_running) throw std::runtime_error("the server did not start");
    w.resize(1400, 900);
    if (!QTest::qWaitFor([&] { return bool(parts->tab); }, 20000)) throw std::runtime_error("no 3-D tab");
    w.tabs->setCurrentIndex(1);
  }
  QWebEnginePage& page() { return *parts->tab->page; }
  json js(const std::string& e) { return web_test::page_js(page(), e); }
  void wait(const std::string& e, int ms = 30000) {
    if (!web_test::page_wait_js(page(), e, std::chrono::milliseconds(ms)))
      throw std::runtime_error("timed out: " + e);
  }
  void wait_arm() { wait("window.__vizTest && window.__vizTest.app.timing.firstArmFrame > 0", 60000); }
};

void BM_FirstArmFrameFromTabBuild(benchmark::State& state) {
  double navigation_ms = 0, script_ms = 0, init_ms = 0;
  for (auto _ : state) {
    RealTabWindow w;
    w.wait_arm();
    // The page's clock against the host's wall clock.
    const json t = w.js(
        "(function(){ const t = window.__vizTest.app.timing; const o = performance.timeOrigin;"
        " return {navigation: o, script: o + t.script, init: o + t.init, frame: o + t.firstArmFrame}; })()");
    const double built =
        std::chrono::duration<double, std::milli>(w.provider->build_started.time_since_epoch()).count();
    state.SetIterationTime((t["frame"].get<double>() - built) / 1000.0);
    navigation_ms += t["navigation"].get<double>() - built;
    script_ms += t["script"].get<double>() - built;
    init_ms += t["init"].get<double>() - built;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["navigation_ms"] = navigation_ms / n;
  state.counters["script_ms"] = script_ms / n;
  state.counters["init_ms"] = init_ms / n;
}
BENCHMARK(BM_FirstArmFrameFromTabBuild)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Three long joint moves, planned by the worker, animated by the page.
void BM_SimulationFrameRate(benchmark::State& state) {
  RealTabWindow w;
  w.wait_arm();
  w.js(
      "(function(){ const a = window.__vizTest.app;"
      " a.doc.targets.push({name: 'A', joints_deg: [250, 60, 120, 30, 60, 120], tcp: null},"
      "                    {name: 'B', joints_deg: [120, 120, 40, 90, 150, 200], tcp: null},"
      "                    {name: 'C', joints_deg: [180, 90, 83, 30, 110, 30], tcp: null});"
      " a.doc.motions.push({name: 'bench', loop: false, entries: [0, 1, 2].map(k =>"
      "   ({type: 'move', target: k, motion: 'joint', speed: 1.0}))});"
      " a.changed(); return true; })()");
  double fps_sum = 0, span_s = 0;
  int runs = 0;
  for (auto _ : state) {
    w.js(
        "(function(){ const a = window.__vizTest.app; const v = a.viewer;"
        " window.__benchF0 = v.stats.frames; window.__benchT0 = performance.now(); window.__benchSim = true;"
        " a.motions.simulate('bench'); return true; })()");
    // Counting from the first frame of the animation to its end.
    w.wait(
        "document.querySelector('.motion .progress') && "
        "document.querySelector('.motion .progress').classList.contains('good')",
        120000);
    const json r = w.js(
        "(function(){ const m = window.__vizTest.messages.filter(x => x.signal === 'sig_sim_program').pop();"
        " const segs = (m && m.payload.segments) || []; let total = 0;"
        " for (const s of segs) total += s.duration_s || 0;"
        " return {frames: window.__vizTest.app.viewer.stats.frames - window.__benchF0,"
        "         ms: performance.now() - window.__benchT0, span: total}; })()");
    fps_sum += r["frames"].get<double>() / (r["ms"].get<double>() / 1000.0);
    span_s = r["span"].get<double>();
    ++runs;
  }
  state.counters["fps"] = fps_sum / runs;
  state.counters["span_s"] = span_s;
}
BENCHMARK(BM_SimulationFrameRate)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  RealTabWindow w;
  w.wait_arm();
  QTest::qWait(2000);  // the first answers and the ghost's meshes settle
  double percent = 0, host_percent = 0, frames = 0;
  for (auto _ : state) {
    const double frames_before = w.js("window.__vizTest.app.viewer.stats.frames").get<double>();
    const auto before = bench::tree_snapshot();
    const long long host_before = bench::cpu_ticks_of(getpid());
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(5000);
    const double seconds = timer.nsecsElapsed() * 1e-9;
    percent = 100.0 * static_cast<double>(bench::ticks_between(before, bench::tree_snapshot())) /
              sysconf(_SC_CLK_TCK) / seconds;
    host_percent = 100.0 * static_cast<double>(bench::cpu_ticks_of(getpid()) - host_before) /
                   sysconf(_SC_CLK_TCK) / seconds;
    frames = w.js("window.__vizTest.app.viewer.stats.frames").get<double>() - frames_before;
  }
  state.counters["cpu_percent"] = percent;
  state.counters["host_cpu_percent"] = host_percent;  // the window's process alone
  state.counters["frames_drawn"] = frames;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::webgl_display(argc, argv)) return 1;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  bench::widgets_app();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The workspace page in the real web engine: time to the first frame with
// the arm drawn (from building the view), frames per second while a
// simulation animates the arm, and the CPU the page's processes use while
// the page is idle. Run pinned to two cores with `taskset -c 0,1` to see the
// small machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/web/process_cpu.h"
#include "tests/web/page_rig.h"

namespace {

using nlohmann::json;
using quorvel::web_test::PageRig;

void init_page(PageRig& rig) {
  rig.emit_signal("sig_init", rig.init_message());
  if (!rig.wait_js("window.__vizTest.app.meshesReady === true"))
    throw std::runtime_error("the arm was never drawn");
}

// From building the view to the first frame that shows the arm; the
// counters split it: the page's script running, the init message arriving
// (the test sends it as soon as the page called ready), the meshes in, the
// first frame with them (ms after the script started).
void BM_FirstFrameWithArm(benchmark::State& state) {
  double init_ms = 0, meshes_ms = 0, frame_ms = 0, load_ms = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    PageRig rig;
    rig.load();
    load_ms += timer.nsecsElapsed() * 1e-6;
    init_page(rig);
    rig.wait_js("window.__vizTest.app.timing.firstArmFrame > 0", std::chrono::seconds(10));
    state.SetIterationTime(timer.nsecsElapsed() * 1e-9);
    const json t = rig.js("window.__vizTest.app.timing");
    init_ms += t["init"].get<double>() - t["script"].get<double>();
    meshes_ms += t["meshes"].get<double>() - t["script"].get<double>();
    frame_ms += t["firstArmFrame"].get<double>() - t["script"].get<double>();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["to_ready_ms"] = load_ms / n;
  state.counters["page_init_ms"] = init_ms / n;
  state.counters["page_meshes_ms"] = meshes_ms / n;
  state.counters["page_frame_ms"] = frame_ms / n;
}
BENCHMARK(BM_FirstFrameWithArm)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A simulation of six seconds of joint moves played by the page.
void BM_SimulationFrameRate(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  double fps_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    rig.js(
        "(function(){ const m = window.__vizTest.app.model; const tl = {items: [], total: 0, start: [180, "
        "90, 83, 30, 110, 30]};"
        " const legs = [[250, 60, 120, 30, 60, 120], [120, 120, 40, 90, 150, 200], [180, 90, 83, 30, 110, "
        "30]];"
        " let from = tl.start; for (const to of legs) { const seg = {type: 'joint', index: tl.items.length, "
        "from, to, duration_s: 2, ramp_s: [0.4,0.4,0.4,0.4,0.4,0.4]};"
        "   tl.items.push({seg, index: seg.index, start: tl.total, duration: 2, from, to}); tl.total += 2; "
        "from = to; }"
        " window.__benchDone = false; window.__benchT0 = window.__vizTest.app.viewer.stats.frames;"
        " window.__benchStart = performance.now();"
        " m.play(tl, {onDone: () => { window.__benchDone = true; window.__benchEnd = performance.now(); "
        "window.__benchT1 = window.__vizTest.app.viewer.stats.frames; }});"
        " return true; })()");
    rig.wait_js("window.__benchDone === true", std::chrono::seconds(30));
    const double frames = rig.js("window.__benchT1 - window.__benchT0").get<double>();
    const double ms = rig.js("window.__benchEnd - window.__benchStart").get<double>();
    fps_sum += frames / (ms / 1000.0);
    ++runs;
  }
  state.counters["fps"] = fps_sum / runs;
  // What one frame of the scene costs the page itself, apart from the
  // engine's compositing: ten draws, waited out.
  state.counters["draw_ms"] =
      rig.js("(function(){ const v = window.__vizTest.app.viewer; const gl = v.renderer.getContext();"
             " const t0 = performance.now(); for (let i = 0; i < 10; i++) v.renderer.render(v.scene, "
             "v.camera);"
             " gl.finish(); return (performance.now() - t0) / 10; })()")
          .get<double>();
}
BENCHMARK(BM_SimulationFrameRate)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  QTest::qWait(1000);
  double percent = 0;
  for (auto _ : state) {
    const auto before = quorvel::bench::tree_snapshot();
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(3000);
    const double seconds = timer.nsecsElapsed() * 1e-9;
    percent = 100.0 *
              static_cast<double>(quorvel::bench::ticks_between(before, quorvel::bench::tree_snapshot())) /
              sysconf(_SC_CLK_TCK) / seconds;
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::engine_benchmarks_main(argc, argv); }

// The workspace page in the real web engine: time to the first frame with
// the arm drawn (from building the view), frames per second while a
// simulation animates the arm (played by the model, and started from the
// motions panel), and the CPU the page's processes use while the page is
// idle. Run pinned to two cores with `taskset -c 0,1` to see the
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

// Six seconds of joint moves: from the default position through three legs
// of two seconds each.
const json START = {180, 90, 83, 30, 110, 30};
const json LEGS = {{250, 60, 120, 30, 60, 120}, {120, 120, 40, 90, 150, 200}, {180, 90, 83, 30, 110, 30}};

// The moves played by the page's model.
void BM_SimulationFrameRate(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  double fps_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    rig.js(
        "(function(){ const m = window.__vizTest.app.model; const tl = {items: [], total: 0, start: " +
        START.dump() + "}; const legs = " + LEGS.dump() +
        ";"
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

// The same moves as a person simulates them: a motion of the scene through
// its three targets, simulated from the motions panel on the host's answer;
// the panel marks the entry played and shows the progress meanwhile.
void BM_MotionSimulationFrameRate(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  rig.js("(function(){ const a = window.__vizTest.app; const legs = " + LEGS.dump() +
         ";"
         " legs.forEach((j, i) => a.doc.targets.push({name: 'T' + i, joints_deg: j,"
         " tcp: {xyz_mm: [200, 0, 400], euler_xyz_deg: [180, 0, 0]}}));"
         " a.doc.motions.push({name: 'M1', sync_real: false,"
         " entries: legs.map((j, target) => ({type: 'move', target, motion: 'joint', speed: 1}))});"
         " a.changed(); return true; })()");
  if (!rig.wait_js("document.querySelectorAll('.motion .entry').length === 3"))
    throw std::runtime_error("the motion is not shown");
  json segments = json::array();
  json from = START;
  for (const json& to : LEGS) {
    segments.push_back({{"type", "joint"},
                        {"index", segments.size()},
                        {"from", from},
                        {"to", to},
                        {"duration_s", 2.0},
                        {"ramp_s", {0.4, 0.4, 0.4, 0.4, 0.4, 0.4}}});
    from = to;
  }
  double fps_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::size_t mark = rig.call_count();
    rig.js("document.querySelector('.motion .row button:nth-of-type(2)').click() || true");
    const quorvel::web_test::SlotCall* sim = rig.wait_call("request_sim_motion", mark);
    if (!sim) throw std::runtime_error("the panel did not ask for the simulation");
    const json answer = {{"req_id", sim->request["req_id"]},
                         {"ok", true},
                         {"segments", segments},
                         {"error", nullptr},
                         {"from_joints_deg", START}};
    rig.js(
        "(function(){ window.__benchT0 = window.__vizTest.app.viewer.stats.frames;"
        " window.__benchStart = performance.now(); return true; })()");
    rig.emit_signal("sig_sim_program", answer);
    if (!rig.wait_js("document.querySelector('.motion .progress').classList.contains('good')",
                     std::chrono::seconds(30)))
      throw std::runtime_error("the simulation did not end");
    const double frames = rig.js("window.__vizTest.app.viewer.stats.frames - window.__benchT0").get<double>();
    const double ms = rig.js("window.__vizTest.app.viewer.stats.last - window.__benchStart").get<double>();
    fps_sum += frames / (ms / 1000.0);
    ++runs;
  }
  state.counters["fps"] = fps_sum / runs;
}
BENCHMARK(BM_MotionSimulationFrameRate)->Iterations(2)->Unit(benchmark::kMillisecond);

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

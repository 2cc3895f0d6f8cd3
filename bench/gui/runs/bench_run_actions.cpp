// The window's run actions on the simulated arm at real time:
//   StopLatency       from the stop action during a running program's move
//                     to the first stop frame on the simulated bus
//                     (median_us, p99_us, max_us);
//   TeachPlayback60s  a 50 Hz recording of 60 s played back through the
//                     window: how late each point's first frame went onto
//                     the bus against its due time (the segment start the
//                     controller recorded plus k x 20 ms): median_us,
//                     p99_us, max_us, late_points (later than one point
//                     interval), and the executor's own lag_max_ms and
//                     late_points from its finished message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "bench/gui/started_window.h"
#include "documents/teach_model.h"
#include "gui/runs/run_actions.h"

namespace {

using namespace quorvel;
using Json = nlohmann::ordered_json;
using WallClock = std::chrono::steady_clock;

struct Page : gui::RunPage {
  std::vector<Json> progress;
  void exec_progress(const Json& p) override { progress.push_back(p); }
  void teach_state(const Json&) override {}
  void teach_point(const Json&) override {}
  void teach_recorded(const Json&) override {}
  void toast(const std::string&, const std::string&) override {}
  void push_state(const Json&, const Json&, const Json&) override {}
  void focus_view() override {}
  bool ended() const {
    return !progress.empty() && progress.back()["index"] == -1 && progress.back()["total"] == 0;
  }
};

// The started window with the real run actions reporting to `page`.
struct RunRig {
  Page page;
  runs::WindowRunActions* run = nullptr;
  bench::StartedWindow w{[this](gui::WindowOptions& o) {
    o.runs = [this](gui::MotorControlGUI& mw) {
      auto r = std::make_unique<runs::WindowRunActions>(mw);
      run = r.get();
      return r;
    };
  }};
  RunRig() {
    if (run) run->set_page(&page);
    w.arm->set_log_capacity(1'000'000);
  }
  bool wait(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }
};

void StopLatency(benchmark::State& state) {
  RunRig rig;
  if (!rig.w.window->is_running) return state.SkipWithError("the server did not start");
  std::vector<double> us;
  int pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.page.progress.clear();
    // Joint 1 swings between two far targets, so a move is under way.
    const double target = ++pass % 2 ? 320.0 : 40.0;
    rig.run->execute_program(
        {{"waypoints", {{{"motion", "joint"}, {"joints_deg", {target, 90, 83, 30, 110, 30}}}}}}, false,
        "move_to", std::nullopt);
    if (!rig.wait(
            [&] { return !rig.page.progress.empty() && rig.page.progress.back()["message"] == "goto_start"; },
            10000))
      return state.SkipWithError("the run did not start");
    QTest::qWait(20);
    const std::size_t before = rig.w.arm->frames().size();
    state.ResumeTiming();
    const can::Clock::Duration t0 = rig.w.arm->clock().now();
    rig.run->stop_execution();
    std::optional<can::Clock::Duration> first;
    const auto wall0 = WallClock::now();
    while (!first && WallClock::now() - wall0 < std::chrono::seconds(2)) {
      const auto frames = rig.w.arm->frames();
      for (auto f = frames.begin() + static_cast<std::ptrdiff_t>(std::min(before, frames.size()));
           f != frames.end(); ++f)
        if (f->source == can::FrameSource::Host && f->msg.DATA[0] == 0xFE && f->start >= t0) {
          first = f->start;
          break;
        }
    }
    state.PauseTiming();
    if (!first) return state.SkipWithError("no stop frame within 2 s");
    us.push_back(std::chrono::duration<double, std::micro>(*first - t0).count());
    if (!rig.wait([&] { return rig.page.ended() && !rig.run->executing(); }, 10000))
      return state.SkipWithError("the run did not end");
    state.ResumeTiming();
  }
  bench::report(state, us);
}
BENCHMARK(StopLatency)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void TeachPlayback60s(benchmark::State& state) {
  RunRig rig;
  if (!rig.w.window->is_running) return state.SkipWithError("the server did not start");
  // Joint 1 turns 0.05 degrees per point (2.5 deg/s), so every point moves
  // motor 1 and puts its frames on the bus; 3001 points are 60 s at 50 Hz.
  constexpr int N = 3001;
  constexpr double DT = 0.02;
  documents::teach_model::Rows rows;
  for (int k = 0; k < N; ++k) rows.push_back({180 + 0.05 * k, 90, 83, 30, 110, 30});
  const Json request = {
      {"points", documents::teach_model::encode_points_json(rows)}, {"hz", 50.0}, {"speed", 1.0}};
  for (auto _ : state) {
    rig.page.progress.clear();
    rig.w.arm->clear_frames();
    rig.run->play_teach(request);
    if (!rig.run->executing()) return state.SkipWithError("the playback did not start");
    if (!rig.wait([&] { return rig.page.ended() && !rig.run->executing(); }, 120000))
      return state.SkipWithError("the playback did not end");
    state.PauseTiming();
    const auto controller = rig.w.window->server().controller();
    const auto anchor = controller ? controller->trajectory_start_time() : std::nullopt;
    if (!anchor) return state.SkipWithError("no segment start");
    std::vector<double> lateness_us;
    int late = 0;
    for (const auto& f : rig.w.arm->frames()) {
      if (f.source != can::FrameSource::Host || f.msg.ID != 0x100 || f.msg.DATA[0] != 0xFD) continue;
      const double start = can::duration_to_seconds(f.start);
      if (start < *anchor - 1e-3) continue;  // the move to the first point
      const double due = *anchor + static_cast<double>(lateness_us.size()) * DT;
      const double lateness = start - due;
      lateness_us.push_back(lateness * 1e6);
      if (lateness > DT) ++late;
    }
    for (const auto& m : rig.page.progress)
      if (m["state"] == "finished" && m.contains("lag_max_ms")) {
        state.counters["exec_lag_max_ms"] = m["lag_max_ms"].get<double>();
        state.counters["exec_late_points"] = m["late_points"].get<double>();
      }
    state.counters["points_seen"] = static_cast<double>(lateness_us.size());
    state.counters["late_points"] = late;
    bench::report(state, lateness_us);
    state.ResumeTiming();
  }
}
BENCHMARK(TeachPlayback60s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::run_window_benchmarks(argc, argv); }

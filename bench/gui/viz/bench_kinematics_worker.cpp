// The kinematics worker on the real IK library and the shipped robot model:
//   - the latency of an ik job through the worker thread while a drag
//     submits 200 requests per second, from submit to the result on the GUI
//     thread (median and p99 of the computed answers; dropped ones counted);
//   - the workspace job (7200 forward kinematics);
//   - a sim_motion of 20 waypoints, 10 of them straight lines of 400 mm
//     (each line checks self-collision at every 4 mm step).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "gui/viz/kinematics_worker.h"
#include "robot_model/self_collision.h"
#include "tests/ik_solver/real_library.h"

namespace {

namespace fs = std::filesystem;
using quorvel::viz::Json;
using quorvel::workspace::JobContext;
namespace rm = quorvel::robot_model;

// Joint angles in degrees, used as the seed of every ik request and of the simulated motion. The
// poses below take this position's tool point as x 302, y 0, z 422 mm.
const std::vector<double> HOME = {180, 90, 83, 30, 110, 30};
const std::vector<double> TOOL_DOWN = {-180, -90, 0};  // the default pose's orientation

// The order of the members matters: service keeps a pointer to model and ctx one to service, so
// each must be built after the one it points to. Those pointers also mean a Rig must stay where it
// was built.
struct Rig {
  rm::SelfCollisionModel model{
      rm::SelfCollisionOptions{[] { return fs::path(QUORVEL_SOURCE_DIR) / "web"; }, [](std::string_view) {}}};
  rm::KinematicsService service{rm::KinematicsServiceOptions{{}, {}, &model}};
  JobContext ctx{&service, [] { return quorvel::arm::DEFAULT_POSITION; }, {}};
  Rig() { model.available(); }
};

// Built on the first call and then shared by the benchmarks, so whatever the model and service
// keep carries over from one to the next.
Rig& rig() {
  static Rig r;
  return r;
}

// SkipWithError only marks the run as failed; the caller must still return when this gives false.
bool have_library(benchmark::State& state) {
  if (quorvel::testing::real_solver()) return true;
  state.SkipWithError("libmervane is not built");
  return false;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_IkDragAt200PerSecond(benchmark::State& state) {
  if (!have_library(state)) return;
  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  // The timer and the event loop below need an application object, so it comes before the worker.
  QCoreApplication app(argc, argv);
  std::vector<double> latencies_ms;
  int dropped = 0;
  for (auto _ : state) {
    quorvel::viz::KinematicsWorker worker(
        quorvel::viz::KinematicsWorkerOptions{{}, rig().ctx, std::chrono::milliseconds(3000)});
    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> sent_ns;
    int answered = 0;
    const int total = 400;  // two seconds of dragging
    // Connected without a context object, so the lambda runs on the thread that emits the result.
    // The map and the counters have no lock and rely on that being this thread.
    QObject::connect(
        &worker, &quorvel::viz::KinematicsWorker::result, [&](const QString&, const QString& text) {
          const Json a = Json::parse(text.toStdString());
          // Dropped answers count here too, otherwise the wait loop would never reach its total;
          // they stay out of the latencies.
          ++answered;
          if (a.value("dropped", false)) {
            ++dropped;
            return;
          }
          latencies_ms.push_back(static_cast<double>(clock.nsecsElapsed() - sent_ns[a["req_id"].get<int>()]) /
                                 1e6);
        });
    worker.start();
    int next = 0;
    QTimer drag;
    drag.setTimerType(Qt::PreciseTimer);
    // z starts at 422, reaches about 322 at request 63 (cos 3.15 is near -1) and then climbs back,
    // a little over three cycles in 400 requests.
    QObject::connect(&drag, &QTimer::timeout, [&] {
      if (next >= total) return drag.stop();
      // Drag the tool down and back over 100 mm.
      const double z = 422 - 50 + 50 * std::cos(next * 0.05);
      // Stamped before the submit, so time spent waiting in the worker counts as latency.
      sent_ns[next] = clock.nsecsElapsed();
      worker.submit("ik", Json{{"req_id", next},
                               {"xyz_mm", {302, 0, z}},
                               {"euler_xyz_deg", TOOL_DOWN},
                               {"seed_joints_deg", HOME},
                               {"check_continuity", true}});
      ++next;
    });
    // A tick every 5 ms makes 200 requests per second. The loop below runs both the timer and the
    // results, and ends only if each request gets one answer, computed or dropped.
    drag.start(5);
    while (answered < total) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Stopped while the variables captured by the result lambda still exist.
    worker.stop();
  }
  state.counters["median_ms"] = percentile(latencies_ms, 0.5);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
  state.counters["computed"] = static_cast<double>(latencies_ms.size());
  state.counters["dropped"] = dropped;
}
// One iteration already holds 400 samples. Real time is used because the solving happens on the
// worker's thread, which this thread's CPU time would miss.
BENCHMARK(BM_IkDragAt200PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkspaceJob(benchmark::State& state) {
  if (!have_library(state)) return;
  const quorvel::workspace::Job job{"workspace", 1, Json{{"req_id", 1}, {"tool_z_mm", 120}}, false};
  std::size_t kept = 0;
  // Calls the job directly on this thread, so no queueing or thread hand-over is in the figure.
  for (auto _ : state) {
    const Json a = quorvel::workspace::run_job(job, rig().ctx);
    kept = a["profile_mm"].size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["kept_pairs"] = static_cast<double>(kept);
}
BENCHMARK(BM_WorkspaceJob)->Unit(benchmark::kMillisecond);

void BM_SimMotion20WaypointsWith10Lines(benchmark::State& state) {
  if (!have_library(state)) return;
  Json waypoints = Json::array();
  // The joint move back to HOME gives every line the same start: z 422 down to 22, which is 400
  // mm.
  for (int i = 0; i < 10; ++i) {
    waypoints.push_back({{"joints_deg", HOME}, {"motion", "joint"}});
    // 400 mm straight down from the default pose.
    waypoints.push_back({{"joints_deg", HOME},
                         {"motion", "linear"},
                         {"pose", {{"xyz_mm", {302, 0, 22}}, {"euler_xyz_deg", TOOL_DOWN}}}});
  }
  const quorvel::workspace::Job job{
      "sim_motion", 1, Json{{"req_id", 1}, {"waypoints", waypoints}, {"seed_joints_deg", HOME}}, false};
  // A run outside the timing: a failing simulation is reported with its message instead of being
  // timed, and the segment count comes from here. It has no callback, so its reports aren't
  // counted.
  const Json first = quorvel::workspace::run_job(job, rig().ctx);
  if (first["ok"] != true) {
    state.SkipWithError(("the simulation failed: " + first.value("message", std::string())).c_str());
    return;
  }
  int reports = 0;
  for (auto _ : state) {
    const Json a = quorvel::workspace::run_job(job, rig().ctx, [&](const Json&) { ++reports; });
    benchmark::DoNotOptimize(a);
  }
  state.counters["segments"] = static_cast<double>(first["segments"].size());
  // The count covers all timed runs, hence the division.
  state.counters["reports_per_run"] = static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimMotion20WaypointsWith10Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of the page bridge's state push on the GUI thread: building the state
// message with the live angles, tool pose and teach counters, writing its
// text and emitting it to one connected receiver (as the web channel is).
// A teach period pushes at the status timer's rate; the counter teach_core_pct
// is the share of one core that a second of such pushes takes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/gui/viz/bridge_fakes.h"

namespace {

using quorvel::testing::BridgeRig;
using quorvel::viz::Json;

// The status timer ticks every 5 ms while teaching: at most 200 pushes a second.
constexpr double TEACH_PUSH_HZ = 200.0;

void BM_PushState(benchmark::State& state) {
  BridgeRig rig("bench");
  rig.spies.clear();
  qsizetype received = 0;
  QObject::connect(rig.bridge.get(), &quorvel::viz::VizBridge::sig_state,
                   [&received](const QString& text) { received += text.size(); });
  const Json joints = {170.123, 90.5, 80.25, 167.75, 110.0, 167.333};
  const Json tcp = {{"xyz_mm", {212.4, -3.2, 188.9}}, {"euler_xyz_deg", {180.0, 0.1, 89.9}}};
  const Json motion = {{"live", true}, {"read_hz", 49.8}, {"drops", 2}};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) rig.bridge->push_state(joints, tcp, motion);
  const double per_push_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                            static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(received);
  // Share of one core taken by a second of teach-period pushes.
  state.counters["teach_core_pct"] = per_push_s * TEACH_PUSH_HZ * 100.0;
}
BENCHMARK(BM_PushState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Straight-line path solving on the real IK library: a 400 mm line at 4 mm
// (100 IK calls) down from the default pose, and a line along the wrist
// singularity's band, where every step also checks its re-split with FK.
#include <benchmark/benchmark.h>

#include <vector>

#include "kinematics/linear_ik_core.h"
#include "tests/ik_solver/real_library.h"

namespace {

using quorvel::kinematics::near_wrist_singularity;
using quorvel::kinematics::solve_linear_path;

const std::vector<double> HOME = {180, 90, 83, 30, 110, 30};
const std::vector<double> TOOL_DOWN = {-180, -90, 0};  // the default pose's orientation

void run_line(benchmark::State& state, const std::vector<double>& goal_mm) {
  const auto solver = quorvel::testing::real_solver();
  if (!solver) {
    state.SkipWithError("libmervane is not built");
    return;
  }
  const auto first = solve_linear_path(*solver, HOME, goal_mm, TOOL_DOWN);
  if (!first.path) {
    state.SkipWithError("the line has no path");
    return;
  }
  const std::size_t steps = first.path->size();
  std::size_t in_band = 0;
  for (const auto& step : *first.path) in_band += near_wrist_singularity(step);
  for (auto _ : state) {
    auto result = solve_linear_path(*solver, HOME, goal_mm, TOOL_DOWN);
    benchmark::DoNotOptimize(result);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["steps_in_band"] = static_cast<double>(in_band);
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps) * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Line400mmFromDefaultPose(benchmark::State& state) { run_line(state, {302, 0, 22}); }
BENCHMARK(BM_Line400mmFromDefaultPose)->Unit(benchmark::kMicrosecond);

void BM_LineAlongSingularBand(benchmark::State& state) { run_line(state, {252, 0, 422}); }
BENCHMARK(BM_LineAlongSingularBand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Self-collision checks on the shipped model: `check` at clear poses, at
// poses a hair short of contact (where pairs reach the triangle tests), and
// the one-time build. Targets: <= 2 us for a clear pose; <= 100 us for the
// worst of 10,000 near poses (BM_CheckNearPoses, counter worst_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "robot_model/self_collision.h"
#include "tests/robot_model/shipped_model.h"

namespace {

using quorvel::arm::Joints;
using quorvel::robot_model::SelfCollisionModel;
namespace t = quorvel::robot_model::test;

SelfCollisionModel& model() {
  static SelfCollisionModel m({[] { return t::shipped_web_dir(); }, {}});
  return m;
}

void with_gripper() { model().set_tool_state("gripper", true, 0.0, 0.0, true); }

Joints lerp(const Joints& a, const Joints& b, double s) {
  Joints out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + (b[i] - a[i]) * s;
  return out;
}

// The last clear pose and the first colliding one on the way from the
// default pose to a colliding pose.
std::pair<Joints, Joints> contact(const Joints& hit) {
  double lo = 0, hi = 1;
  for (int k = 0; k < 40; ++k) {
    const double mid = (lo + hi) / 2;
    (model().check(lerp(quorvel::arm::DEFAULT_POSITION, hit, mid)) ? hi : lo) = mid;
  }
  return {lerp(quorvel::arm::DEFAULT_POSITION, hit, lo), lerp(quorvel::arm::DEFAULT_POSITION, hit, hi)};
}

Joints just_clear(const Joints& hit) { return contact(hit).first; }

constexpr std::size_t NEAR_POSES = 10'000;

// Poses at contact: colliding poses drawn over the whole joint ranges, each
// taken back to the point where it starts to collide. side 0: the last clear
// poses, side 1: the first colliding ones.
const std::vector<Joints>& near_poses(int side) {
  static const std::array<std::vector<Joints>, 2> poses = [] {
    std::array<std::vector<Joints>, 2> out;
    std::mt19937_64 rng(32);
    while (out[0].size() < NEAR_POSES) {
      Joints q{};
      for (std::size_t i = 0; i < q.size(); ++i) {
        const auto& r = quorvel::arm::JOINT_RANGES[i];
        q[i] = std::uniform_real_distribution<double>(r.low, r.high)(rng);
      }
      if (!model().check(q)) continue;
      const auto [clear, hit] = contact(q);
      out[0].push_back(clear);
      out[1].push_back(hit);
    }
    return out;
  }();
  return poses[static_cast<std::size_t>(side)];
}

// Clear poses of the normal working range (joints 2 and 3 within 45
// degrees of the default pose, joint 5 within 90).
std::vector<Joints> clear_poses() {
  std::vector<Joints> out = {quorvel::arm::DEFAULT_POSITION};
  std::mt19937_64 rng(5);
  const double reach[6] = {180, 45, 45, 180, 90, 180};
  while (out.size() < 64) {
    Joints q{};
    for (int i = 0; i < 6; ++i) {
      const double lo =
          std::max(quorvel::arm::JOINT_RANGES[i].low, quorvel::arm::DEFAULT_POSITION[i] - reach[i]);
      const double hi =
          std::min(quorvel::arm::JOINT_RANGES[i].high, quorvel::arm::DEFAULT_POSITION[i] + reach[i]);
      q[static_cast<std::size_t>(i)] = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    if (!model().check(q)) out.push_back(q);
  }
  return out;
}

void BM_CheckDefaultPose(benchmark::State& state) {
  with_gripper();
  for (auto _ : state) benchmark::DoNotOptimize(model().check(quorvel::arm::DEFAULT_POSITION));
}
BENCHMARK(BM_CheckDefaultPose);

// One clear pose of the sample per run (arg = index): the median over the
// runs is the median clear-pose check.
void BM_CheckClearPose(benchmark::State& state) {
  with_gripper();
  static const std::vector<Joints> poses = clear_poses();
  const Joints& q = poses[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(model().check(q));
}
BENCHMARK(BM_CheckClearPose)->DenseRange(0, 63);

// All clear poses in turn: the mean.
void BM_CheckClearPoses(benchmark::State& state) {
  with_gripper();
  const std::vector<Joints> poses = clear_poses();
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(model().check(poses[k++ % poses.size()]));
}
BENCHMARK(BM_CheckClearPoses);

void BM_CheckNearPose(benchmark::State& state) {
  with_gripper();
  const Joints hits[] = {t::ARM_ARM_HIT, t::TOOL_ARM_HIT, t::CAMERA_ARM_HIT};
  const Joints near = just_clear(hits[state.range(0)]);
  if (model().check(near)) state.SkipWithError("near pose collides");
  for (auto _ : state) benchmark::DoNotOptimize(model().check(near));
}
BENCHMARK(BM_CheckNearPose)->ArgName("arm_tool_camera")->DenseRange(0, 2);

// Every near pose of one side, timed one by one: each pose's time is the
// best of ROUNDS passes over the whole list (so that a pass preempted on a
// shared machine does not count), and the counters give the median, the
// 99th percentile and the worst over the poses, in microseconds.
void BM_CheckNearPoses(benchmark::State& state) {
  with_gripper();
  constexpr int ROUNDS = 5;
  const std::vector<Joints>& poses = near_poses(static_cast<int>(state.range(0)));
  std::vector<double> best(poses.size(), std::numeric_limits<double>::infinity());
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    for (int r = 0; r < ROUNDS; ++r) {
      for (std::size_t k = 0; k < poses.size(); ++k) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(model().check(poses[k]));
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        best[k] = std::min(best[k], took.count());
      }
    }
  }
  std::vector<double> sorted = best;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double f) {
    return sorted[static_cast<std::size_t>(f * static_cast<double>(sorted.size() - 1))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["worst_us"] = sorted.back();
  const auto worst = std::max_element(best.begin(), best.end()) - best.begin();
  state.counters["worst_pose"] = static_cast<double>(worst);
}
BENCHMARK(BM_CheckNearPoses)
    ->ArgName("colliding")
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CheckCollidingPose(benchmark::State& state) {
  with_gripper();
  for (auto _ : state) benchmark::DoNotOptimize(model().check(t::TOOL_ARM_HIT));
}
BENCHMARK(BM_CheckCollidingPose);

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    SelfCollisionModel m({[] { return t::shipped_web_dir(); }, {}});
    benchmark::DoNotOptimize(m.available());
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

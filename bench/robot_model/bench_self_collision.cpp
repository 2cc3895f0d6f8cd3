// Self-collision checks on the shipped model: `check` at clear poses, at
// poses a hair short of contact (where pairs reach the triangle tests), and
// the one-time build. Targets: median <= 5 us for a clear pose, <= 100 us
// for a near pose.
#include <benchmark/benchmark.h>

#include <random>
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

// The last clear pose on the way from the default pose to a colliding one.
Joints just_clear(const Joints& hit) {
  double lo = 0, hi = 1;
  for (int k = 0; k < 40; ++k) {
    const double mid = (lo + hi) / 2;
    (model().check(lerp(quorvel::arm::DEFAULT_POSITION, hit, mid)) ? hi : lo) = mid;
  }
  return lerp(quorvel::arm::DEFAULT_POSITION, hit, lo);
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

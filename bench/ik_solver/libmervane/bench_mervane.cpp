// ns per ikfast_compute_ik call on ordinary, singular and unreachable poses
// and per ikfast_compute_fk, on one thread and on all cores, each with a
// checksum of its outputs; ikfast_compute_ik against the walk alone on the
// same poses, interleaved, with the ratio of the two; the same poses solved
// by KDL's Levenberg-Marquardt solver on the same chain, and the ratio of
// that to the analytic solver.
#include <benchmark/benchmark.h>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ik_solver/libmervane/entry_points.h"
#include "ik_solver/libmervane/ikfast.h"

namespace {

constexpr double DEG = M_PI / 180;
constexpr std::size_t POSES = 1024;

struct Pose {
  std::array<double, 3> p;
  std::array<double, 9> r;
  std::array<double, 6> q;  // the joints it came from (seed for the numeric solver)
};

Pose FromJoints(const std::array<double, 6>& q) {
  Pose pose{{}, {}, q};
  ikfast_compute_fk(q.data(), pose.p.data(), pose.r.data());
  return pose;
}

std::array<double, 6> RandomJoints(std::mt19937_64& rng) {
  static constexpr double low[6] = {-180, -90, -83, -30, -110, -30};
  static constexpr double high[6] = {160, 90, 80, 305, 110, 305};
  std::array<double, 6> q;
  for (int k = 0; k < 6; ++k) q[k] = std::uniform_real_distribution<double>(low[k], high[k])(rng) * DEG;
  return q;
}

struct PoseSets {
  std::vector<Pose> ordinary, singular, unreachable;
  std::vector<std::array<double, 6>> joints;

  PoseSets() {
    std::mt19937_64 rng(1215);
    while (ordinary.size() < POSES) {
      auto q = RandomJoints(rng);
      if (std::fabs(q[4]) > 0.05) ordinary.push_back(FromJoints(q));
    }
    // Straight wrist (j4 = 0), the default pose first.
    singular.push_back(FromJoints({0, 0, 0, 0, 0, 0}));
    while (singular.size() < POSES) {
      auto q = RandomJoints(rng);
      q[4] = 0;
      singular.push_back(FromJoints(q));
    }
    // Wrist centres between 0.6 m and 3 m from the base: out of reach.
    std::uniform_real_distribution<double> unit(-1, 1);
    while (unreachable.size() < POSES) {
      Pose pose = FromJoints(RandomJoints(rng));
      std::array<double, 3> d = {unit(rng), unit(rng), unit(rng)};
      const double len = std::hypot(d[0], d[1], d[2]);
      if (len < 0.1) continue;
      const double reach = 0.6 + 2.4 * (unit(rng) + 1) / 2;
      for (int k = 0; k < 3; ++k) pose.p[k] = d[k] / len * reach;
      unreachable.push_back(pose);
    }
    for (std::size_t i = 0; i < POSES; ++i) joints.push_back(RandomJoints(rng));
  }
};

const PoseSets& Sets() {
  static const PoseSets sets;
  return sets;
}

const std::vector<Pose>& SetByIndex(int which) {
  const PoseSets& s = Sets();
  return which == 0 ? s.ordinary : which == 1 ? s.singular : s.unreachable;
}

void BM_AnalyticIk(benchmark::State& state) {
  const std::vector<Pose>& poses = SetByIndex(static_cast<int>(state.range(0)));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  double checksum = 0;
  std::int64_t rows_total = 0;
  for (auto _ : state) {
    const Pose& pose = poses[i++ % poses.size()];
    double rows[48];
    int count = 0;
    const int ok = ikfast_compute_ik(pose.p.data(), pose.r.data(), rows, &count);
    benchmark::DoNotOptimize(ok);
    rows_total += count;
    if (count > 0) checksum += rows[0] + rows[6 * count - 1];
  }
  state.counters["checksum"] = checksum;
  state.counters["rows/call"] =
      benchmark::Counter(static_cast<double>(rows_total), benchmark::Counter::kAvgIterations);
}

// ikfast_compute_ik against the walk alone (what it was before its
// closed-form path), interleaved on the same poses in one run: each
// iteration solves a block of 64 poses both ways, in turns of which one goes
// first, and the counters give each one's ns per pose and their ratio. Both
// must first give the same rows for every pose of the set.
bool SameRows(const std::vector<Pose>& poses) {
  for (const Pose& pose : poses) {
    double walk[48], fast[48];
    int walk_count = -1, fast_count = -1;
    const int walk_ok = quorvel::mervane::ComputeIkByWalk(pose.p.data(), pose.r.data(), walk, &walk_count);
    const int fast_ok = ikfast_compute_ik(pose.p.data(), pose.r.data(), fast, &fast_count);
    if (walk_ok != fast_ok || walk_count != fast_count) return false;
    for (int n = 0; n < 6 * walk_count; ++n)
      if (!(std::fabs(walk[n] - fast[n]) <= 1e-9)) return false;
  }
  return true;
}

void BM_ClosedFormAgainstWalk(benchmark::State& state) {
  const std::vector<Pose>& poses = SetByIndex(static_cast<int>(state.range(0)));
  if (!SameRows(poses)) {
    state.SkipWithError("ikfast_compute_ik and the walk give different rows");
    return;
  }
  constexpr std::size_t BLOCK = 64;
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[2] = {};
  double checksum = 0;
  std::size_t start = 0, solved = 0;
  bool walk_first = false;
  const auto solve_block = [&](int way) {
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < BLOCK; ++k) {
      const Pose& pose = poses[(start + k) % poses.size()];
      double rows[48];
      int count = 0;
      const int ok = way == 0 ? quorvel::mervane::ComputeIkByWalk(pose.p.data(), pose.r.data(), rows, &count)
                              : ikfast_compute_ik(pose.p.data(), pose.r.data(), rows, &count);
      benchmark::DoNotOptimize(ok);
      if (count > 0) checksum += rows[0] + rows[6 * count - 1];
    }
    spent[way] += Clock::now() - t0;
  };
  for (auto _ : state) {
    solve_block(walk_first ? 0 : 1);
    solve_block(walk_first ? 1 : 0);
    walk_first = !walk_first;
    start += BLOCK;
    solved += BLOCK;
  }
  const auto ns_per_pose = [&](int way) {
    return std::chrono::duration<double, std::nano>(spent[way]).count() / static_cast<double>(solved);
  };
  state.counters["checksum"] = checksum;
  state.counters["walk_ns"] = ns_per_pose(0);
  state.counters["new_ns"] = ns_per_pose(1);
  state.counters["new/walk"] = ns_per_pose(1) / ns_per_pose(0);
}

void BM_AnalyticFk(benchmark::State& state) {
  const auto& joints = Sets().joints;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  double checksum = 0;
  for (auto _ : state) {
    double p[3], r[9];
    ikfast_compute_fk(joints[i++ % joints.size()].data(), p, r);
    benchmark::DoNotOptimize(p);
    checksum += p[0] + r[8];
  }
  state.counters["checksum"] = checksum;
}

// The chain of the analytic solver as KDL segments.
KDL::Chain MakeChain() {
  using KDL::Frame;
  using KDL::Joint;
  using KDL::Rotation;
  using KDL::Segment;
  using KDL::Vector;
  KDL::Chain chain;
  chain.addSegment(Segment(Joint(Joint::RotZ), Frame(Vector(0.055, 0, 0.166))));
  chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0, 0, 0.2))));
  chain.addSegment(Segment(Joint(Joint::RotY), Frame(Vector(0.19199959, 0, 0.056))));
  chain.addSegment(Segment(Joint(Joint::RotX)));
  chain.addSegment(Segment(Joint(Joint::RotY)));
  chain.addSegment(
      Segment(Joint(Joint::RotX), Frame(Rotation(0, 0, 1, 0, -1, 0, 1, 0, 0), Vector(0.055, 0, 0))));
  return chain;
}

KDL::Frame ToFrame(const Pose& pose) {
  const auto& r = pose.r;
  return KDL::Frame(KDL::Rotation(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]),
                    KDL::Vector(pose.p[0], pose.p[1], pose.p[2]));
}

// Seeded 0.1 rad off the pose's own joints on every joint, as a controller
// would seed from the arm's current position.
void BM_NumericIk(benchmark::State& state) {
  const std::vector<Pose>& poses = SetByIndex(static_cast<int>(state.range(0)));
  const KDL::Chain chain = MakeChain();
  KDL::ChainIkSolverPos_LMA solver(chain);
  KDL::JntArray seed(6), out(6);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  double checksum = 0;
  std::int64_t solved = 0;
  for (auto _ : state) {
    const Pose& pose = poses[i++ % poses.size()];
    for (unsigned k = 0; k < 6; ++k) seed(k) = pose.q[k] + 0.1;
    const int rc = solver.CartToJnt(seed, ToFrame(pose), out);
    if (rc >= 0) {
      ++solved;
      checksum += out(0);
    }
  }
  state.counters["checksum"] = checksum;
  state.counters["solved"] =
      benchmark::Counter(static_cast<double>(solved), benchmark::Counter::kAvgIterations);
}

// Both solvers must describe one chain: their flange poses agree.
bool ChainsAgree() {
  const KDL::Chain chain = MakeChain();
  KDL::ChainFkSolverPos_recursive fk(chain);
  double worst = 0;
  for (const auto& q : Sets().joints) {
    KDL::JntArray jq(6);
    for (unsigned k = 0; k < 6; ++k) jq(k) = q[k];
    KDL::Frame f;
    fk.JntToCart(jq, f);
    const Pose pose = FromJoints(q);
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(f.p(k) - pose.p[k]));
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) worst = std::max(worst, std::fabs(f.M(a, b) - pose.r[3 * a + b]));
  }
  std::printf("KDL chain vs analytic FK: largest difference %.3g\n", worst);
  return worst < 1e-12;
}

const char* SET_NAMES[] = {"ordinary", "singular", "unreachable"};

void SetNames(benchmark::internal::Benchmark* b) {
  b->ArgName("set");
  for (int s = 0; s < 3; ++s) b->Arg(s);
}

int AllCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Collects the time per call of every run so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : true)
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (int s = 0; s < 3; ++s) {
      const std::string arg = "/set:" + std::to_string(s);
      const auto a = Find("BM_AnalyticIk" + arg + "/");
      const auto n = Find("BM_NumericIk" + arg + "/");
      if (a > 0 && n > 0)
        std::printf("%-11s IK: analytic %.0f ns, KDL LMA %.0f ns, KDL / analytic = %.0fx\n", SET_NAMES[s], a,
                    n, n / a);
    }
  }

 private:
  double Find(const std::string& prefix) const {
    for (const auto& [name, ns] : ns_)
      if (name.rfind(prefix, 0) == 0 && name.find("threads:1") != std::string::npos) return ns;
    return -1;
  }
  std::map<std::string, double> ns_;
};

}  // namespace

BENCHMARK(BM_AnalyticIk)
    ->Apply(SetNames)
    ->Threads(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_AnalyticIk)->Apply(SetNames)->Threads(AllCores())->UseRealTime();
BENCHMARK(BM_ClosedFormAgainstWalk)->Apply(SetNames)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_AnalyticFk)->Threads(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_AnalyticFk)->Threads(AllCores())->UseRealTime();
BENCHMARK(BM_NumericIk)
    ->Apply(SetNames)
    ->Threads(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!ChainsAgree()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

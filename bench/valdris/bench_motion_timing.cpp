// Timing of the controller's motion on the simulated arm in real time, read
// from the arm's frame log: how far motor starts land from their planned
// delays (and how late they are beyond waiting for the bus), how far a
// 100-step linear run drifts from the sum of its step times, how late the
// starts of linear steps are beyond waiting for the bus, and how late 50 Hz
// streamed points go out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "valdris/motor_control.h"

namespace {

using namespace quorvel;
using valdris::Joints6;

struct RealRig {
  std::shared_ptr<can::ScaledClock> clock = std::make_shared<can::ScaledClock>(1.0);
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>(clock);
  std::shared_ptr<valdris::MotorControl> mc;
  RealRig() {
    valdris::MotorControlOptions o;
    o.pcan = arm;
    o.clock = clock;
    o.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
    mc = valdris::MotorControl::create(1, o);
  }
  // Start times (s) of the first frames of position commands after `from`.
  std::vector<std::pair<std::uint32_t, double>> starts(double from) const {
    std::vector<std::pair<std::uint32_t, double>> out;
    for (const auto& s : timed_starts(from)) out.push_back({s.id, s.start});
    return out;
  }

  struct TimedStart {
    std::uint32_t id;
    double start;     // s, first bit on the bus
    double bus_free;  // s, last bit of the frame on the bus before it (0: none)
  };
  // The same, each with the moment the bus became free ahead of it.
  std::vector<TimedStart> timed_starts(double from) const {
    std::vector<TimedStart> out;
    double bus_free = 0;
    for (const auto& f : arm->frames()) {
      const double start = can::duration_to_seconds(f.start);
      if (f.source == can::FrameSource::Host && f.msg.LEN == 8 && f.msg.DATA[0] == 0xFD && start >= from)
        out.push_back({f.msg.ID, start, bus_free});
      bus_free = can::duration_to_seconds(f.end);
    }
    return out;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1)];
}

void report(benchmark::State& state, const std::vector<double>& ms, const std::string& prefix = "") {
  state.counters[prefix + "p50_ms"] = percentile(ms, 0.5);
  state.counters[prefix + "p99_ms"] = percentile(ms, 0.99);
  state.counters[prefix + "max_ms"] = percentile(ms, 1.0);
}

// Skew of the six motor starts of a joint move against their planned delays
// (p50/p99/max), and their lateness beyond bus queueing (late_*): a start
// frame's time on the bus minus the earliest moment the bus could have taken
// it, the later of its planned moment and the end of the frame before it.
// Motors whose delays are equal queue behind each other on the one bus, about
// 0.48 ms per two-frame command; that is in the skew but not in the lateness.
void BM_JointMoveStartSkew(benchmark::State& state) {
  RealRig rig;
  std::vector<double> skew_ms, late_ms;
  bool up = true;
  for (auto _ : state) {
    const Joints6 target = up ? Joints6{190, 95, 88, 40, 115, 40} : Joints6{180, 90, 83, 30, 110, 30};
    up = !up;
    valdris::JointMoveInput in;
    in.degree_list = target;
    in.last_degrees = rig.mc->last_degrees.load();
    const auto plan = valdris::plan_joint_move(in);
    const double t0 = rig.clock->seconds();
    rig.mc->execute_motors_degrees_normal(target);
    double last = 0;
    for (const auto& s : plan.starts) last = std::max(last, s.delay_s);
    rig.clock->sleep_seconds(last + 0.05);
    const auto starts = rig.timed_starts(t0);
    for (const auto& s : plan.starts)
      for (const auto& f : starts)
        if (f.id == 0x100u * (s.motor + 1)) {
          const double due = t0 + s.delay_s;
          skew_ms.push_back(std::fabs(f.start - due) * 1000);
          late_ms.push_back(std::max(0.0, f.start - std::max(due, f.bus_free)) * 1000);
          break;
        }
    rig.clock->sleep_seconds(plan.t_total - last);
  }
  report(state, skew_ms);
  report(state, late_ms, "late_");
}
BENCHMARK(BM_JointMoveStartSkew)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drift of a 100-step linear run against the sum of its step times.
void BM_LinearRunDrift(benchmark::State& state) {
  RealRig rig;
  rig.mc->last_degrees = Joints6{4500, 1800, 2075, 300, 440, 30};
  std::vector<double> drift_ms;
  double angle = 180;
  for (auto _ : state) {
    std::vector<valdris::StepPlan> plans;
    double total = 0;
    for (int i = 0; i < 100; ++i) {
      angle += 0.2;
      plans.push_back(*rig.mc->calcualte_motors_time_for_one_step_linear({angle, 90, 83, 30, 110, 30}));
      total += plans.back().t_total;
    }
    const double t0 = rig.clock->seconds();
    rig.mc->execute_motors_for_all_steps(plans);
    const auto starts = rig.starts(t0);
    // The last step's start against the sum of the 99 step times before it.
    drift_ms.push_back(std::fabs(starts.back().second - t0 - (total - plans.back().t_total)) * 1000);
    state.counters["run_s"] = rig.clock->seconds() - t0;
  }
  report(state, drift_ms);
}
BENCHMARK(BM_LinearRunDrift)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lateness of the motor starts of linear steps beyond bus queueing, as for
// joint moves: each step moves all six joints, five of them so little that
// their starts are delayed by 10 to 80 ms after the step's start (two pairs
// with equal delays), and alternates direction so the run stays in place.
// The planned start of an entry is the run's start plus the step times
// before it plus the entry's delay.
void BM_LinearStepStartLateness(benchmark::State& state) {
  RealRig rig;
  const Joints6 base{180, 90, 83, 30, 110, 30};
  const Joints6 delta{0.8, 0.07, 0.04, 0.05, 0.05, 3};
  std::vector<double> late_ms;
  std::size_t entries = 0, delayed = 0;
  for (auto _ : state) {
    rig.mc->last_degrees = Joints6{4500, 1800, 2075, 300, 440, 30};
    std::vector<valdris::StepPlan> plans;
    for (int i = 0; i < 30; ++i) {
      Joints6 target = base;
      if (i % 2 == 0)
        for (int j = 0; j < 6; ++j) target[j] += delta[j];
      plans.push_back(*rig.mc->calcualte_motors_time_for_one_step_linear(target));
    }
    const double t0 = rig.clock->seconds();
    rig.mc->execute_motors_for_all_steps(plans);
    // Each step sends one command per entry, so the n-th start of a motor
    // belongs to the n-th step that moves it.
    std::vector<std::vector<RealRig::TimedStart>> by_motor(6);
    for (const auto& f : rig.timed_starts(t0)) by_motor[f.id / 0x100u - 1].push_back(f);
    std::vector<std::size_t> next(6, 0);
    double step_start = t0;
    for (const auto& plan : plans) {
      for (const auto& e : plan.entries) {
        ++entries;
        delayed += e.T_error > 0;
        auto& starts = by_motor[static_cast<std::size_t>(e.motor_id)];
        if (next[e.motor_id] >= starts.size()) continue;
        const auto& f = starts[next[e.motor_id]++];
        const double due = step_start + e.T_error;
        late_ms.push_back(std::max(0.0, f.start - std::max(due, f.bus_free)) * 1000);
      }
      step_start += plan.t_total;
    }
  }
  report(state, late_ms, "late_");
  state.counters["delayed_share"] = entries ? static_cast<double>(delayed) / entries : 0;
  state.counters["starts"] = static_cast<double>(late_ms.size());
}
BENCHMARK(BM_LinearStepStartLateness)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lateness of 50 Hz streamed points against their due times.
void BM_StreamedPointLateness(benchmark::State& state) {
  RealRig rig;
  std::vector<double> late_ms;
  for (auto _ : state) {
    rig.mc->_trajectory_start_time = std::nullopt;
    rig.mc->last_pulse_count = valdris::Pulses6{-1, -1, -1, -1, -1, -1};
    const double t0 = rig.clock->seconds();
    std::vector<double> due;
    for (int i = 0; i < 50; ++i) {
      const double joint1 = 0.01 * i;  // solver radians: a new target every point
      const valdris::Pt point({joint1, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}, 0.02 * i);
      rig.mc->dynamic_move_with_velocity(&point);
      due.push_back(0.02 * i);
    }
    const double origin = *rig.mc->_trajectory_start_time.load();
    std::vector<double> joint1_starts;
    for (const auto& [id, t] : rig.starts(t0))
      if (id == 0x100) joint1_starts.push_back(t);
    for (size_t i = 0; i < std::min(due.size(), joint1_starts.size()); ++i)
      late_ms.push_back(std::max(0.0, joint1_starts[i] - origin - due[i]) * 1000);
  }
  report(state, late_ms);
}
BENCHMARK(BM_StreamedPointLateness)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

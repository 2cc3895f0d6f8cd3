// Joint moves and step plans carried out on the simulated arm.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/console.h"
#include "sim_rig.h"

namespace quorvel::valdris::test {
namespace {

using Starts = std::vector<MotorStart>;

// The plan the controller carries out for a move from where it stands.
JointMovePlan plan_of(const MotorControl& mc, const Joints6& target, double ratio = 1) {
  JointMoveInput in;
  in.degree_list = target;
  in.speed_ratio = ratio;
  in.last_degrees = mc.last_degrees.load();
  return plan_joint_move(in);
}

double frame_time(const can::FrameRecord& f) { return can::duration_to_seconds(f.start); }

TEST(JointMoveRun, MotorsStartAtTheirDelaysAndFinishTogether) {
  SimRig rig;
  const Joints6 target{180, 90, 83, 30, 110, 30};
  const JointMovePlan plan = plan_of(*rig.mc, target);
  ASSERT_EQ(plan.starts.size(), 6u);
  const double t0 = rig.now();
  const double t_total = rig.mc->execute_motors_degrees_normal(target);
  EXPECT_EQ(t_total, plan.t_total);
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{4500, 1800, 2075, 300, 440, 30}));

  Starts by_delay = plan.starts;
  std::stable_sort(by_delay.begin(), by_delay.end(),
                   [](const auto& a, const auto& b) { return a.delay_s < b.delay_s; });
  // The start queue's one thread sleeps until the next start is due.
  for (size_t i = 0; i < by_delay.size(); ++i)
    ASSERT_TRUE(rig.advance_to(t0 + by_delay[i].delay_s, 1, i + 1));

  const auto frames = rig.position_frames();
  for (const MotorStart& s : plan.starts) {
    SCOPED_TRACE(s.motor);
    const auto it = std::find_if(frames.begin(), frames.end(),
                                 [&](const auto& f) { return f.msg.ID == 0x100u * (s.motor + 1); });
    ASSERT_NE(it, frames.end());
    EXPECT_NEAR(frame_time(*it) - t0, s.delay_s, 0.001);  // bus time of the frames before it
  }
  EXPECT_EQ(rig.arm->violation_counts().total(), 0u);

  rig.clock->advance_seconds(t0 + t_total - 0.05 - rig.now());
  for (int m = 0; m < 6; ++m) EXPECT_TRUE(rig.arm->motor(m).moving) << m;
  rig.clock->advance_seconds(0.1);
  const Pulses6 targets{40000, 16000, 18444, 2666, 3911, 266};
  for (int m = 0; m < 6; ++m) {
    EXPECT_FALSE(rig.arm->motor(m).moving) << m;
    EXPECT_EQ(rig.arm->motor(m).target_pulses, targets[m]) << m;
  }
}

TEST(JointMoveRun, AStopCancelsEveryPendingStartEvenWhenReleasedAtOnce) {
  SimRig rig;
  rig.mc->set_language("en");
  LineCapture out;
  const Joints6 before = rig.mc->last_degrees.load();
  const double t_total = rig.mc->execute_motors_degrees_normal({180, 90, 83, 30, 110, 30});
  ASSERT_TRUE(SimRig::eventually([&] { return rig.clock->sleepers() == 1; }));  // the start queue
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    rig.mc->set_emergency_stop(true);
    rig.mc->set_emergency_stop(false);
    stopped = true;
  });
  const auto stop_frames = [&] {
    size_t n = 0;
    for (const auto& f : rig.arm->frames()) n += f.msg.DATA[0] == 0xFE;
    return n;
  };
  // The stop frames go out 10 ms apart: one step of the clock after each
  // (the start queue's thread and the stopper sleep on it); then small steps
  // while the stop asks the drivers whether they got it.
  for (size_t advanced = 0; !stopped;) {
    if (stop_frames() > advanced && rig.clock->wait_for_sleepers(2, std::chrono::milliseconds(5))) {
      rig.clock->advance_seconds(0.01);
      ++advanced;
    } else if (advanced == 6) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      rig.clock->advance_seconds(0.0005);
    }
  }
  stopper.join();
  rig.clock->advance_seconds(t_total + 1);
  ASSERT_TRUE(SimRig::eventually([&] { return rig.clock->sleepers() == 0; }));
  // Each dropped start is told of while the stop is in force, not when its
  // time comes after the release.
  const auto lines = out.lines();
  const auto released = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Emergency stop released") != std::string::npos;
  });
  ASSERT_NE(released, lines.end());
  const auto ignored = [](const std::string& l) {
    return l.find("start command ignored") != std::string::npos;
  };
  EXPECT_EQ(std::count_if(lines.begin(), released, ignored), 6);
  EXPECT_EQ(std::count_if(released, lines.end(), ignored), 0);
  EXPECT_TRUE(rig.position_frames().empty());
  for (int m = 0; m < 6; ++m) EXPECT_EQ(rig.arm->motor(m).position_commands, 0u);
  // None of the move went out: the controller says the arm was sent nowhere.
  EXPECT_EQ(rig.mc->last_degrees.load(), before);
  // A new move after the release goes out again.
  rig.mc->execute_motors_degrees_normal({0, 0, 0, 0, 0, 1});
  EXPECT_TRUE(rig.advance_to(rig.now(), 0, 1));
}

TEST(JointMoveRun, AMoveKeepsTheControllerUntilItsTimeHasRunOut) {
  SimRig rig;
  std::weak_ptr<MotorControl> weak = rig.mc;
  const Joints6 target{10, 0, 30, 0, 0, 0};
  const JointMovePlan plan = plan_of(*rig.mc, target);
  ASSERT_EQ(plan.starts.size(), 2u);
  const double last_start = std::max(plan.starts[0].delay_s, plan.starts[1].delay_s);
  const double t0 = rig.now();
  rig.mc->execute_motors_degrees_normal(target);
  rig.mc.reset();  // the owner lets go while the move is pending
  // The delayed start and the move's end wait in the start queue, holding
  // the controller.
  ASSERT_TRUE(rig.advance_to(t0 + last_start, 1, 2));
  EXPECT_FALSE(weak.expired());
  rig.clock->advance_seconds(plan.t_total + 1);
  ASSERT_TRUE(SimRig::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(rig.arm->motor(0).target_pulses, 2222);  // 250 motor degrees
  EXPECT_EQ(rig.arm->motor(2).target_pulses, 6666);  // 750 motor degrees
  // Released by the last holder: the pointer expires as its destructor
  // starts, the channel closes inside it, a moment later.
  EXPECT_TRUE(SimRig::eventually([&] { return !rig.arm->is_initialized(can::PCAN_USBBUS1); }));
}

TEST(StepRun, StartsFollowTheirDelaysAndStepsFollowEachOther) {
  SimRig rig;
  rig.mc->last_degrees = Joints6{4500, 1800, 2075, 300, 440, 30};
  std::vector<StepPlan> plans;
  for (const Joints6& step :
       {Joints6{180.5, 90.2, 83.0, 30.0, 110.1, 30.0}, Joints6{181.0, 90.4, 83.1, 30.0, 110.2, 30.0}})
    plans.push_back(*rig.mc->calcualte_motors_time_for_one_step_linear(step));
  size_t entries = 0;
  for (const auto& p : plans) entries += p.entries.size();

  const double t0 = rig.now();
  std::atomic<int> result{0};
  std::thread runner([&] { result = rig.mc->execute_motors_for_all_steps(plans); });
  double step_start = t0;
  size_t sent = 0;
  for (const StepPlan& p : plans) {
    std::vector<StepEntry> by_delay = p.entries;
    std::stable_sort(by_delay.begin(), by_delay.end(),
                     [](const auto& a, const auto& b) { return a.T_error < b.T_error; });
    for (size_t i = 0; i < by_delay.size(); ++i) {
      // The start queue sleeps until the next entry (a start or the next
      // step) is due; entries due now start at once.
      ASSERT_TRUE(rig.advance_to(step_start + by_delay[i].T_error, 1, ++sent));
    }
    ASSERT_TRUE(SimRig::eventually([&] { return rig.clock->sleepers() == 1; }));  // the step wait
    step_start += p.t_total;
    rig.clock->advance_seconds(step_start - rig.now());
  }
  runner.join();
  EXPECT_EQ(result.load(), 1);
  const auto frames = rig.position_frames();
  ASSERT_EQ(frames.size(), entries);
  // The second step begins when the first has had its time.
  EXPECT_NEAR(frame_time(frames[plans[0].entries.size()]) - t0, plans[0].t_total, 0.0005);
  for (const auto& f : frames) EXPECT_EQ(f.msg.DATA[4], 0) << "acceleration value";
  EXPECT_EQ(rig.mc->last_degrees.load()[0], 181.0 * 25);
}

TEST(StepRun, RefusalsAndAStopDuringTheRun) {
  SimRig rig;
  LineCapture out;
  rig.mc->emergency_stop_active = true;
  EXPECT_EQ(rig.mc->calcualte_motors_time_for_one_step_linear({1, 1, 1, 1, 1, 1}), std::nullopt);
  EXPECT_EQ(rig.mc->execute_motors_for_all_steps({}), -1);
  rig.mc->emergency_stop_active = false;
  EXPECT_EQ(rig.mc->calcualte_motors_time_for_one_step_linear({1, 1, -0.01, 1, 1, 1}), std::nullopt);
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.mc->execute_motors_for_all_steps({}), 1);
  // A motor index above 5 fails the run; the steps after it are not run.
  StepPlan bad{0.1, {{6, 10, 100, 0.0}}};
  StepPlan good{0.1, {{0, 10, 100, 0.0}}};
  EXPECT_THROW(rig.mc->execute_motors_for_all_steps({bad, good}), std::out_of_range);
  EXPECT_TRUE(rig.position_frames().empty());
}

}  // namespace
}  // namespace quorvel::valdris::test

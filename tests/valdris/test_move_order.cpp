// The order of moves on the simulated arm: a newer move drops the starts of
// an older one that have not gone out, the arm ends where the controller
// says it sent it, and the controller's threads stay few however many moves
// it is given.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/foreground.h"
#include "sim_rig.h"

namespace quorvel::valdris::test {
namespace {

constexpr Joints6 DEFAULT_POSE{180, 90, 83, 30, 110, 30};
// Far from the default pose and slow: at speed 0.1 the move takes 55.7 s and
// most of its starts wait for seconds.
constexpr Joints6 FAR_POSE{300, 150, 150, 300, 200, 300};

Joints6 motor_degrees(const Joints6& joints) {
  Joints6 out{};
  for (int m = 0; m < MOTOR_COUNT; ++m) out[m] = joints[m] * MOTOR_RATIOS[m];
  return out;
}

// The absolute target of a joint angle in a position command.
std::int64_t target_pulses(int motor, double joint_deg) {
  return static_cast<std::int64_t>(joint_deg * MOTOR_RATIOS[motor] * 3200 / 360);
}

// The upper three bytes of the target a position command's first frame carries.
std::int64_t upper_target_bytes(const can::FrameRecord& f) {
  return (std::int64_t{f.msg.DATA[5]} << 16) | (std::int64_t{f.msg.DATA[6]} << 8) | f.msg.DATA[7];
}

// A rig whose arm stands at the default pose, where the controller knows it.
struct PosedRig : SimRig {
  PosedRig() {
    for (int m = 0; m < MOTOR_COUNT; ++m) arm->set_motor_position(m, DEFAULT_POSE[m] * MOTOR_RATIOS[m]);
    mc->last_degrees = motor_degrees(DEFAULT_POSE);
  }
};

TEST(MoveOrder, ANewerMoveDropsTheStartsOfTheOlderOneThatHaveNotGoneOut) {
  Joints6 keeps_two = DEFAULT_POSE;  // joints 4 and 6 stay at the older move's targets
  keeps_two[3] = FAR_POSE[3];
  keeps_two[5] = FAR_POSE[5];
  // Each newer move is accepted by `start`; what it returns (if anything)
  // runs on a thread of its own, for a move that blocks until it has run.
  using Blocking = std::function<void()>;
  const struct {
    const char* name;
    std::function<Blocking(MotorControl&)> start;
    Joints6 ends_at;  // joint angles
    bool sets_start;  // last_degrees takes ends_at
  } cases[] = {
      {"joint move",
       [](MotorControl& mc) {
         mc.execute_motors_degrees_normal(DEFAULT_POSE, 1);
         return Blocking{};
       },
       DEFAULT_POSE, true},
      {"joint move leaving two joints at the older targets",
       [&](MotorControl& mc) {
         mc.execute_motors_degrees_normal(keeps_two, 1);
         return Blocking{};
       },
       keeps_two, true},
      {"linear steps",
       [](MotorControl& mc) {
         const StepPlan step = mc.calcualte_motors_time_for_one_step_linear(DEFAULT_POSE).value();
         return Blocking{[&mc, step] { mc.execute_motors_for_all_steps({step}); }};
       },
       DEFAULT_POSE, true},
      {"streamed target",
       [](MotorControl& mc) {
         nlohmann::ordered_json goal;
         for (int j = 0; j < MOTOR_COUNT; ++j) goal[std::to_string(j + 1)] = DEFAULT_POSE[j];
         mc.dynamic_move(goal, {0, 0, 0, 0, 0, 0}, {90, 45, 200, 200, 200, 100});
         return Blocking{};
       },
       DEFAULT_POSE, false},  // a streamed target leaves last_degrees as it was
      {"streamed point",
       [](MotorControl& mc) {
         mc.reset_stream_segment();
         const Pt point({0, 0, 0, 0, 0, 0}, {}, 0);  // solver zeros: the default pose
         mc.dynamic_move_with_velocity(&point);
         return Blocking{};
       },
       DEFAULT_POSE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosedRig rig;
    ASSERT_GT(rig.mc->execute_motors_degrees_normal(FAR_POSE, 0.1), 55);
    rig.clock->advance_seconds(0.05);
    const std::size_t before = rig.position_frames().size();
    const Blocking rest = c.start(*rig.mc);
    std::atomic<bool> ran{!rest};
    std::thread blocking([&] {
      if (rest) rest();
      ran = true;
    });
    // Time runs on, past every start the older move had, until the arm rests
    // where the newer move sends it.
    const bool arrived = SimRig::eventually([&] {
      rig.clock->advance_seconds(1);
      if (rig.now() < 60 || !ran) return false;
      for (int m = 0; m < MOTOR_COUNT; ++m) {
        const can::MotorState s = rig.arm->motor(m);
        if (s.moving || std::fabs(s.position_deg - c.ends_at[m] * MOTOR_RATIOS[m]) > 0.2) return false;
      }
      return true;
    });
    rig.clock->set_auto_advance(true);  // a run still under way ends
    blocking.join();
    EXPECT_TRUE(arrived) << "the arm did not end where the newer move sent it";

    const auto frames = rig.position_frames();
    std::size_t late = 0;
    for (std::size_t i = before; i < frames.size(); ++i) {
      const int m = static_cast<int>(frames[i].msg.ID / 0x100) - 1;
      late +=
          c.ends_at[m] != FAR_POSE[m] && upper_target_bytes(frames[i]) == target_pulses(m, FAR_POSE[m]) >> 8;
    }
    EXPECT_EQ(late, 0u) << "starts of the older move went out after the newer one";
    if (c.sets_start) {
      EXPECT_EQ(rig.mc->last_degrees.load(), motor_degrees(c.ends_at));
    }
    EXPECT_EQ(rig.arm->violation_counts().total(), 0u);
  }
}

TEST(MoveOrder, OnlyTheStartsOfAMoveBegunOnAForegroundThreadAreWaitedFor) {
  const struct {
    const char* name;
    bool foreground;
    bool superseded;  // by a move begun on another thread
    bool waits;       // until every start has gone out
  } cases[] = {
      {"foreground move", true, false, true},
      {"background move", false, false, false},
      {"foreground move superseded", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig;
    // The first move after construction: six starts, all delayed.
    const Joints6 target = DEFAULT_POSE;
    JointMoveInput in;
    in.degree_list = target;
    const JointMovePlan plan = plan_joint_move(in);
    ASSERT_EQ(plan.starts.size(), 6u);
    {
      std::optional<ForegroundThread> gui_thread;
      if (c.foreground) gui_thread.emplace();
      rig.mc->execute_motors_degrees_normal(target);
    }
    if (c.superseded) rig.mc->execute_motors_degrees_normal({0, 0, 0, 0, 0, 0});
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      rig.mc->wait_for_foreground_starts();
      waited = true;
    });
    if (!c.waits) {
      waiter.join();
      EXPECT_EQ(rig.whole_position_commands(), 0u);
    } else {
      std::vector<double> delays;
      for (const MotorStart& s : plan.starts) delays.push_back(s.delay_s);
      std::sort(delays.begin(), delays.end());
      for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_FALSE(waited) << "before start " << i + 1;
        ASSERT_TRUE(rig.advance_to(delays[i], 1, i + 1));
      }
      waiter.join();
      EXPECT_EQ(rig.whole_position_commands(), 6u);
    }
    rig.clock->set_auto_advance(true);  // what is left runs out
  }
}

std::size_t process_threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(MoveOrder, AThousandMovesRunOnOneStartThread) {
  PosedRig rig;
  const std::size_t before = process_threads();
  ASSERT_GT(before, 0u);
  // Time stands still: every delayed start of every move is still due.
  for (int i = 0; i < 1000; ++i)
    ASSERT_GT(rig.mc->execute_motors_degrees_normal(i % 2 ? DEFAULT_POSE : FAR_POSE, 0.1), 0);
  // The start queue's thread, and any the runtime starts on its own (a
  // sanitizer's background thread): a few, not one per start.
  EXPECT_LE(process_threads(), before + 4);
}

}  // namespace
}  // namespace quorvel::valdris::test

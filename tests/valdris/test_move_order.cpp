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
  // Time moves only as the controller's own waits move it: the next command
  // to a driver waits out the bus time of the one before.
  rig.clock->set_auto_advance(true);
  for (int i = 0; i < 1000; ++i)
    ASSERT_GT(rig.mc->execute_motors_degrees_normal(i % 2 ? DEFAULT_POSE : FAR_POSE, 0.1), 0);
  // The start queue's thread, and any the runtime starts on its own (a
  // sanitizer's background thread): a few, not one per start.
  EXPECT_LE(process_threads(), before + 4);
}

}  // namespace
}  // namespace quorvel::valdris::test

namespace quorvel::valdris::test {
namespace {

// The simulated adapter sends its waiting frames lowest identifier first, so
// a frame to a driver written right after a position command would overtake
// the command's second frame (driver id + 1) unless the controller holds it.
TEST(BusOrder, NoFrameReachesADriverBetweenTheTwoFramesOfItsPositionCommand) {
  const struct {
    const char* name;
    std::function<void(MotorControl&)> next;
    std::size_t commands;  // position commands driver 4 takes in all
  } cases[] = {
      {"angle request",
       [](MotorControl& mc) {
         mc.WriteMessages(0x400, {0x36, 0x6B}, true);
       },
       1},
      {"home-status request",
       [](MotorControl& mc) {
         mc.WriteMessages(0x400, {0x3B, 0x6B});
       },
       1},
      {"driver enable",
       [](MotorControl& mc) {
         mc.WriteMessages(0x400, {0xF3, 0xAB, 1, 0, 0x6B});
       },
       1},
      {"stop",
       [](MotorControl& mc) {
         mc.WriteMessages(0x400, {0xFE, 0x98, 0, 0x6B});
       },
       1},
      {"next position command", [](MotorControl& mc) { mc.position_mode(0x400, 0, 100, 10, 2000, 1, 0); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig;
    rig.clock->set_auto_advance(true);
    rig.mc->position_mode(0x400, 0, 100, 10, 1000, 1, 0);
    c.next(*rig.mc);
    rig.clock->advance_seconds(0.05);
    EXPECT_EQ(rig.arm->violation_counts().total(), 0u);
    EXPECT_EQ(rig.arm->motor(3).position_commands, c.commands);
    EXPECT_EQ(rig.arm->motor(3).target_pulses, c.commands == 2 ? 2000 : 1000);
  }
}

// A client polling the angles at full rate while joint moves and straight
// lines run, on the reordering adapter in scaled time.
TEST(BusOrder, PollingAnglesDuringMovesLeavesEveryJointAtItsTarget) {
  constexpr Joints6 A{200, 100, 90, 60, 120, 60}, B{160, 80, 70, 10, 100, 10};
  auto clock = std::make_shared<can::ScaledClock>(50.0);
  auto arm = std::make_shared<can::SimulatedArm>(clock);
  for (int m = 0; m < MOTOR_COUNT; ++m) arm->set_motor_position(m, A[m] * MOTOR_RATIOS[m]);
  MotorControlOptions options;
  options.pcan = arm;
  options.clock = clock;
  options.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
  const auto mc = MotorControl::create(1, options);
  mc->last_degrees = motor_degrees(A);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread poller([&] {
    while (!done)
      if (mc->read_motor_angles()) ++reads;
  });
  const auto at_target = [&](const Joints6& joints) {
    for (int m = 0; m < MOTOR_COUNT; ++m)
      if (arm->motor(m).target_pulses != target_pulses(m, joints[m])) return false;
    return true;
  };
  int off_target = 0;
  for (int i = 0; i < 20; ++i) {
    const Joints6& to = i % 2 ? A : B;
    const double t = mc->execute_motors_degrees_normal(to, 1.0);
    ASSERT_GT(t, 0);
    clock->sleep_seconds(t + 0.05);
    off_target += !at_target(to);
  }
  // Straight lines: ten steps of one degree on every joint, there and back.
  Joints6 row = A;  // where the last joint move went
  for (int line = 0; line < 4; ++line) {
    std::vector<StepPlan> plans;
    const double sign = line % 2 ? -1 : 1;
    for (int step = 0; step < 10; ++step) {
      for (double& joint : row) joint -= sign;
      const auto plan = mc->calcualte_motors_time_for_one_step_linear(row);
      ASSERT_TRUE(plan);
      plans.push_back(*plan);
    }
    ASSERT_EQ(mc->execute_motors_for_all_steps(plans), 1);
    clock->sleep_seconds(0.05);
    off_target += !at_target(row);
  }
  done = true;
  poller.join();
  EXPECT_GT(reads.load(), 20);
  EXPECT_EQ(off_target, 0);
  const auto counts = arm->violation_counts();
  EXPECT_EQ(counts.interleaved_commands, 0u);
  EXPECT_EQ(counts.orphan_second_frames, 0u);
}

}  // namespace
}  // namespace quorvel::valdris::test

namespace quorvel::valdris::test {
namespace {

// Runs `step` on a thread of its own while the clock moves in 5 ms steps.
void while_time_moves(SimRig& rig, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    step();
    done = true;
  });
  while (!done) {
    rig.clock->advance_seconds(0.005);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
}

// A stop halts the motors whose starts had gone out short of their targets:
// the next move plans from where the stop's confirming reads found them, so
// a move to the same target commands them again and the arm gets there.
TEST(MoveOrder, AMoveAfterAStopPlansFromWhereTheArmHalted) {
  PosedRig rig;
  ASSERT_GT(rig.mc->execute_motors_degrees_normal(FAR_POSE, 0.3), 0);
  for (int i = 0; i < 20; ++i) {  // 1 s under way
    rig.clock->advance_seconds(0.05);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while_time_moves(rig, [&] { rig.mc->set_emergency_stop(true); });
  rig.mc->set_emergency_stop(false);
  const double j1_halted = rig.arm->motor(0).position_deg / MOTOR_RATIOS[0];
  ASSERT_GT(j1_halted, DEFAULT_POSE[0] + 1) << "joint 1 had started";
  ASSERT_LT(j1_halted, FAR_POSE[0] - 1) << "and was halted short of its target";
  EXPECT_NEAR(rig.mc->last_degrees.load()[0], j1_halted * MOTOR_RATIOS[0], 0.01 * MOTOR_RATIOS[0]);

  ASSERT_GT(rig.mc->execute_motors_degrees_normal(FAR_POSE, 0.3), 0);
  const bool arrived = SimRig::eventually([&] {
    rig.clock->advance_seconds(1);
    for (int m = 0; m < MOTOR_COUNT; ++m) {
      const can::MotorState s = rig.arm->motor(m);
      if (s.moving || std::fabs(s.position_deg - FAR_POSE[m] * MOTOR_RATIOS[m]) > 0.2) return false;
    }
    return true;
  });
  rig.clock->set_auto_advance(true);  // what is left runs out
  EXPECT_TRUE(arrived) << "joint 1 stands at " << rig.arm->motor(0).position_deg / MOTOR_RATIOS[0];
  EXPECT_EQ(rig.arm->violation_counts().total(), 0u);
}

// A streamed point that is not due yet belongs to the move it began; what
// comes after it (a newer move, a stop even when released at once) drops it.
TEST(StreamOrder, APointNotYetDueIsDroppedByANewerMoveAndByAStop) {
  Joints6 j1_170 = DEFAULT_POSE;
  j1_170[0] = 170;
  const struct {
    const char* name;
    std::function<void(PosedRig&)> after;
    double j1_target;  // joint degrees where driver 1 ends
  } cases[] = {
      {"newer joint move",
       [&](PosedRig& rig) { EXPECT_GT(rig.mc->execute_motors_degrees_normal(j1_170, 1.0), 0); }, 170},
      {"stop set and released",
       [](PosedRig& rig) {
         while_time_moves(rig, [&] { rig.mc->set_emergency_stop(true); });
         rig.mc->set_emergency_stop(false);
       },
       180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosedRig rig;
    rig.mc->reset_stream_segment();
    std::vector<double> origin, late;
    for (int m = 0; m < MOTOR_COUNT; ++m) {
      origin.push_back((DEFAULT_POSE[m] - arm::JOINT_OFFSETS_DEG[m]) * M_PI / 180);
      late.push_back(m == 0 ? 20 * M_PI / 180 : origin[m]);  // J1 to 200
    }
    const Pt first(origin, {}, 0.0), due_later(late, {}, 1.5);
    std::thread teach([&] {
      rig.mc->dynamic_move_with_velocity(&first);
      rig.mc->dynamic_move_with_velocity(&due_later);
    });
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance_seconds(0.3);
    c.after(rig);
    for (int i = 0; i < 600; ++i) {
      rig.clock->advance_seconds(0.005);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    teach.join();
    for (const auto& f : rig.position_frames())
      EXPECT_NE(upper_target_bytes(f), target_pulses(0, 200) >> 8) << "J1 sent to 200";
    EXPECT_EQ(rig.arm->motor(0).target_pulses, target_pulses(0, c.j1_target));
    EXPECT_EQ(rig.arm->violation_counts().total(), 0u);
  }
}

}  // namespace
}  // namespace quorvel::valdris::test

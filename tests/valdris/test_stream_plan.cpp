// Streamed-move plans, their timing and the trajectory point records.
#include "valdris/stream_plan.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tests/valdris/plan_values.h"

namespace quorvel::valdris::test {
namespace {

using Goal = std::array<std::optional<double>, MOTOR_COUNT>;

// Pulse targets of the default pose [180, 90, 83, 30, 110, 30].
constexpr Pulses6 DEFAULT_PULSES = {40000, 16000, 18444, 2666, 3911, 266};
constexpr Joints6 TOP_SPEEDS = {90, 45, 200, 200, 200, 100};

// --- dynamic_move -----------------------------------------------------------

TEST(DynamicMove, PulseTargetMultipliesTheRatioFirst) {
  // 3200 pulses make one motor turn: 25 x 3200 x 180 / 360 = 40000. Fractions are cut off, not
  // rounded, as in the default pose's joint 4, where 2666.67 becomes 2666.
  EXPECT_EQ(joint_pulse_target(25, 180), 40000);
  EXPECT_EQ(joint_pulse_target(20, 90), 16000);
  // 80000 x 2.07 / 360 is exactly 460 here; the joint move's 2.07 x 25
  // first gives 459.
  EXPECT_EQ(joint_pulse_target(25, 2.07), 460);
  EXPECT_EQ(pulse_target(2.07 * 25), 459);
  // The second argument is the caller's reading and the last one the targets sent before. Only
  // joint 1 differs from them, so it alone is commanded, at its full top speed.
  const StreamPlan plan =
      plan_dynamic_move({2.07, 90, 83, 30, 110, 30}, DEFAULT_PULSES, TOP_SPEEDS, DEFAULT_PULSES);
  // The fields are joint index, direction, rpm and absolute pulse target. The direction belongs to
  // the joint, not to the travel: joint 1 has 0 here going down and also in the next test going
  // up.
  EXPECT_THAT(plan.commands, ElementsAre(StreamCommand{0, 0, 90, 460}));
}

TEST(DynamicMove, SpeedsAreSharesOfTheTopSpeedsByPulseDistance) {
  // Joint 1 moves 3600 pulses, joint 2 half of it, joint 3 a few pulses; joint 6 keeps its pulses
  // against the caller's reading but differs from the last target sent.
  Pulses6 last = DEFAULT_PULSES;
  // The two pulse sets do different work: the last targets decide whether a joint is commanded,
  // the reading decides how fast. Joint 6 is sent because 266 is not 100, but its distance from
  // the reading is 0.
  last[5] = 100;
  const Joints6 top = {90, 90, 200, 200, 200, 3};
  // Joint 1 goes from 40000 to 43600, a change of 3600. Joint 2 changes by 1800, so it gets 90 x
  // 1800 / 3600 = 45 rpm. Joint 3 changes by 11, and 200 x 11 / 3600 = 0.6 is raised to the floor
  // of 5.
  const StreamPlan plan = plan_dynamic_move({196.2, 100.125, 83.05, 30, 110, 30}, DEFAULT_PULSES, top, last);
  EXPECT_FALSE(plan.unchanged);
  EXPECT_FALSE(plan.error);
  EXPECT_THAT(plan.commands, ElementsAre(StreamCommand{0, 0, 90, 43600},  // largest: its top speed
                                         StreamCommand{1, 1, 45, 17800},  // half the change
                                         StreamCommand{2, 0, 5, 18455},   // share below 5
                                         StreamCommand{5, 1, 5, 266}));   // no change: 5 rpm
  EXPECT_FALSE(plan.new_last_degrees);
}

// The floor of 5 rpm is applied after the top speed, so it wins over a top speed of 3.
TEST(DynamicMove, LargestJointWithTopSpeedBelowFiveRunsAtFive) {
  const Joints6 top = {3, 45, 200, 200, 200, 100};
  const StreamPlan plan = plan_dynamic_move({190, 90, 83, 30, 110, 30}, DEFAULT_PULSES, top, DEFAULT_PULSES);
  EXPECT_THAT(plan.commands, ElementsAre(StreamCommand{0, 0, 5, 42222}));
}

TEST(DynamicMove, NothingChangedAgainstTheReadingReturnsTheGoal) {
  Pulses6 last = DEFAULT_PULSES;
  // The comparison with the reading comes first and ends the plan, so a stale last target does not
  // cause a resend.
  last[0] = -1;  // differs from the target, still nothing is sent
  const StreamPlan plan = plan_dynamic_move({180, 90, 83, 30, 110, 30}, DEFAULT_PULSES, TOP_SPEEDS, last);
  EXPECT_TRUE(plan.unchanged);
  EXPECT_THAT(plan.commands, IsEmpty());
}

TEST(DynamicMove, TargetsAlreadySentAreSkipped) {
  Pulses6 last = DEFAULT_PULSES;
  // 190 degrees is 42222 pulses, which differs from the reading of 40000 but equals the last
  // target. The plan is then empty without being `unchanged`, so an empty command list alone does
  // not tell the two results apart.
  last[0] = 42222;
  const StreamPlan plan = plan_dynamic_move({190, 90, 83, 30, 110, 30}, DEFAULT_PULSES, TOP_SPEEDS, last);
  EXPECT_FALSE(plan.unchanged);
  EXPECT_FALSE(plan.error);
  EXPECT_THAT(plan.commands, IsEmpty());
}

TEST(DynamicMove, RefusalsSendNothing) {
  struct Case {
    const char* name;
    Goal goal;
    Joints6 top;
    Pulses6 current;
    PlanError error;
  };
  const PlanError::Kind value = PlanError::Kind::invalid_value;
  // Limits are compared with the unrounded angle, so 340.001 is refused though the text shows
  // 340.00, and -0.004 shows as -0.00. Joints are checked in order and the first fault is
  // reported: joint 1 at 350 hides the missing joint 3. A missing key is named by its number
  // counted from 1.
  const Case cases[] = {
      {"above the limit",
       {340.001, 90, 83, 30, 110, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {value, {}, "关节1超出运动范围: 当前角度 340.00度, 安全范围 [0, 340]度"}},
      {"joint 3",
       {180, 90, 170.456, 30, 110, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {value, {}, "关节3超出运动范围: 当前角度 170.46度, 安全范围 [0, 163]度"}},
      {"below",
       {180, 90, 83, 30, -0.004, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {value, {}, "关节5超出运动范围: 当前角度 -0.00度, 安全范围 [0, 220]度"}},
      {"not a number",
       {180, NaN, 83, 30, 110, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {value, {}, "关节2超出运动范围: 当前角度 nan度, 安全范围 [0, 180]度"}},
      {"missing key",
       {180, 90, std::nullopt, 30, 110, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {PlanError::Kind::missing_key, {}, "3"}},
      {"range before a later missing key",
       {350, 90, std::nullopt, 30, 110, 30},
       TOP_SPEEDS,
       DEFAULT_PULSES,
       {value, {}, "关节1超出运动范围: 当前角度 350.00度, 安全范围 [0, 340]度"}},
  };
  for (const Case& c : cases) {
    const StreamPlan plan = plan_dynamic_move(c.goal, c.current, c.top, DEFAULT_PULSES);
    // An ASSERT is needed here because the next line dereferences the error.
    ASSERT_TRUE(plan.error) << c.name;
    EXPECT_EQ(*plan.error, c.error) << c.name;
    EXPECT_THAT(plan.commands, IsEmpty()) << c.name;
  }
}

TEST(DynamicMove, SpeedsNeverWrapInTheSixteenBitField) {
  const Goal goal = {190, 90, 83, 30, 110, 30};
  // 65535 is the largest value of the field; 70000 would wrap to 4464. The Inf and NaN sit on
  // joints 4 and 3, which do not move in this goal, so the top speeds of resting joints are
  // checked too.
  const Joints6 tops[] = {
      {70000, 45, 200, 200, 200, 100}, {90, 45, 200, Inf, 200, 100}, {90, 45, NaN, 200, 200, 100}};
  for (const Joints6& top : tops) {
    const StreamPlan plan = plan_dynamic_move(goal, DEFAULT_PULSES, top, DEFAULT_PULSES);
    EXPECT_TRUE(plan.error);
    EXPECT_THAT(plan.commands, IsEmpty());
  }
  // The limit itself is accepted, and joint 1, having the largest change, is sent exactly that
  // speed.
  const Joints6 widest = {65535, 45, 200, 200, 200, 100};
  EXPECT_THAT(plan_dynamic_move(goal, DEFAULT_PULSES, widest, DEFAULT_PULSES).commands,
              ElementsAre(StreamCommand{0, 0, 65535, 42222}));
}

// --- dynamic_move_with_velocity ---------------------------------------------

std::vector<double> solver_angles(const Joints6& joint_deg) {
  std::vector<double> rad;
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    // Points carry solver radians, counted from each joint's offset. This is the inverse of what
    // the plan does when it adds the offsets back.
    rad.push_back((joint_deg[i] - JOINT_OFFSETS_DEG[i]) * (std::numbers::pi / 180));
  }
  return rad;
}

TEST(VelocityPoint, RpmFromJointVelocitiesWithinTwentyAndTwoHundred) {
  struct Case {
    const char* name;
    std::vector<double> velocities;
    std::vector<int> rpm;  // joints 1 and 6
  };
  // Joint velocity becomes motor rpm as |v| x ratio x 60 / 2 pi, cut to a whole number and then
  // clamped. -0.5 rad/s on joint 1 gives 119.4, so 119; 3 rad/s on joint 6 gives 28.6, so 28.
  // Without velocities the lower bound is used.
  const Case cases[] = {
      {"no velocities", {}, {20, 20}},
      // 1 rad/s through ratio 25 is 238 rpm; 0.5 rad/s through ratio 1 is 4.
      {"clamped", {1, 0, 0, 0, 0, 0.5}, {200, 20}},
      {"within", {-0.5, 0, 0, 0, 0, 3}, {119, 28}},
  };
  for (const Case& c : cases) {
    // Joints 2 to 5 stay at the pose whose pulses are passed as last sent, so just joints 1 and 6
    // get commands.
    const Pt point(solver_angles({190, 90, 83, 30, 110, 40}), c.velocities, 0.02);
    const StreamPlan plan = plan_velocity_point(point, DEFAULT_PULSES);
    ASSERT_FALSE(plan.error) << c.name;
    ASSERT_EQ(plan.commands.size(), 2u) << c.name;
    EXPECT_EQ(plan.commands[0].joint, 0);
    EXPECT_EQ(plan.commands[0].rpm, c.rpm[0]) << c.name;
    EXPECT_EQ(plan.commands[1].joint, 5);
    EXPECT_EQ(plan.commands[1].direction, 1);
    EXPECT_EQ(plan.commands[1].rpm, c.rpm[1]) << c.name;
  }
}

TEST(VelocityPoint, AfterAResetEveryJointIsCommanded) {
  Pulses6 reset;
  // No angle within the limits gives -1 pulses, so this value differs from each joint's target and
  // forces a command.
  reset.fill(-1);
  const StreamPlan plan = plan_velocity_point(Pt(solver_angles({180, 90, 83, 30, 110, 30}), {}, 0), reset);
  ASSERT_EQ(plan.commands.size(), 6u);
  for (int i = 0; i < MOTOR_COUNT; ++i) {
    EXPECT_EQ(plan.commands[i].joint, i);
    EXPECT_EQ(plan.commands[i].direction, motor_direction(i));
    EXPECT_EQ(plan.commands[i].rpm, 20);
    // The angle has gone through radians and back, and a tiny error before the fraction is cut off
    // can shift the target by one pulse.
    EXPECT_NEAR(plan.commands[i].pulses, DEFAULT_PULSES[i], 1);
  }
  ASSERT_TRUE(plan.new_last_degrees);
  // Stored in motor degrees: 180 x 25.
  EXPECT_DOUBLE_EQ((*plan.new_last_degrees)[0], 4500);
}

TEST(VelocityPoint, OutOfRangeStoresLastDegreesButSendsNothing) {
  const StreamPlan plan =
      plan_velocity_point(Pt(solver_angles({180, 90, 170, 30, 110, 30}), {}, 0), DEFAULT_PULSES);
  ASSERT_TRUE(plan.error);
  EXPECT_EQ(plan.error->text.rfind("关节3超出运动范围: 当前角度 170.00度", 0), 0u);
  EXPECT_THAT(plan.commands, IsEmpty());
  // Unlike plan_dynamic_move, this plan returns new_last_degrees even with a range error, so a
  // caller must look at both fields.
  ASSERT_TRUE(plan.new_last_degrees);
  EXPECT_DOUBLE_EQ((*plan.new_last_degrees)[2], 170 * 25);
}

TEST(VelocityPoint, ValuesThatAreNotNumbersAreRefusedBeforeStoring) {
  std::vector<double> nan_position = solver_angles({180, 90, 83, 30, 110, 30});
  nan_position[3] = NaN;
  // In turn: a NaN position, an infinite velocity, too few positions, and too few velocities.
  // Velocities may be left out altogether, but a partial list is refused.
  const Pt points[] = {
      Pt(nan_position, {}, 0),
      Pt(solver_angles({180, 90, 83, 30, 110, 30}), {0, 0, Inf, 0, 0, 0}, 0),
      Pt({0, 0, 0}, {}, 0),
      Pt(solver_angles({180, 90, 83, 30, 110, 30}), {1, 2}, 0),
  };
  for (const Pt& point : points) {
    const StreamPlan plan = plan_velocity_point(point, DEFAULT_PULSES);
    EXPECT_TRUE(plan.error);
    EXPECT_FALSE(plan.new_last_degrees);
    EXPECT_THAT(plan.commands, IsEmpty());
  }
  EXPECT_EQ(plan_velocity_point(points[0], DEFAULT_PULSES).error->text,
            "关节4超出运动范围: 当前角度 nan度, 安全范围 [0, 335]度");
}

TEST(PointTiming, WaitsUntilDueFromTheSegmentOrigin) {
  // First point of a segment: the origin is now, due at 0, sent at once.
  const PointTiming first = point_timing(std::nullopt, 1000.0, Dur(0));
  EXPECT_EQ(first.trajectory_start_time, 1000.0);
  EXPECT_EQ(first.wait_s, 0);
  // Due 0.5 s after the origin, arriving 0.2 s after it: waits 0.3 s.
  const PointTiming early = point_timing(1000.0, 1000.2, Dur(0.5));
  EXPECT_EQ(early.trajectory_start_time, 1000.0);
  // A tolerance is needed because 1000.2 has no exact binary form.
  EXPECT_NEAR(early.wait_s, 0.3, 1e-12);
  // A late point is not waited for and does not move the origin, so the
  // next point keeps its own due time.
  EXPECT_EQ(point_timing(1000.0, 1000.7, Dur(0.5)).wait_s, 0);
  EXPECT_NEAR(point_timing(1000.0, 1000.7, Dur(0.76)).wait_s, 0.06, 1e-9);
}

// --- trajectory point records -----------------------------------------------

TEST(Dur, SplitsSecondsAndRoundsNanosecondsHalfToEven) {
  struct Case {
    double s;
    std::int64_t sec;
    std::int64_t nanosec;
  };
  // For 1.9999999999 the rest rounds to 1000000000 ns, which must become one more second to keep
  // nanosec below 10^9. The halves 2.5 and 3.5 go to 2 and 4, where rounding half up would give 3
  // and 4.
  const Case cases[] = {
      {1.9999999999, 2, 0},  // the rounded rest reaches 10^9 and is carried
      {0.02, 0, 20000000},  {0, 0, 0},
      {3.5, 3, 500000000},  {2.5e-9, 0, 2},  // half-way nanoseconds go to even
      {3.5e-9, 0, 4},
  };
  for (const Case& c : cases) {
    const Dur d(c.s);
    EXPECT_EQ(d.sec, c.sec) << c.s;
    EXPECT_EQ(d.nanosec, c.nanosec) << c.s;
  }
  EXPECT_DOUBLE_EQ(Dur(2.25).total(), 2.25);
  // The constructor itself throws, so a negative or non-finite time cannot reach point_timing
  // inside a Dur built from seconds.
  for (double bad : {-0.1, NaN, Inf}) EXPECT_THROW(Dur{bad}, std::invalid_argument);
}

TEST(Pt, HoldsItsPointWithNoAccelerations) {
  const Pt p({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {}, 0.02);
  EXPECT_THAT(p.accelerations, IsEmpty());
  EXPECT_EQ(p.time_from_start, Dur(0.02));
}

}  // namespace
}  // namespace quorvel::valdris::test

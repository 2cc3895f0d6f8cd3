// Move-time model, synchronised joint-move plans and linear step plans.
#include "valdris/motion_plan.h"

#include <cmath>
#include <string>
#include <vector>

#include "tests/valdris/plan_values.h"

namespace quorvel::valdris::test {
namespace {

// Drops the values and keeps the order, so a comparison also shows that no further message was
// added.
std::vector<std::string> keys(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.key);
  return out;
}

// The two arguments differ in unit: last is in motor degrees, target in joint degrees. Joint 1 at
// 180 is 4500 in last. Fields not set here keep their defaults.
JointMoveInput move_from(const Joints6& last, const Joints6& target, double ratio = 1) {
  JointMoveInput in;
  in.last_degrees = last;
  in.degree_list = target;
  in.speed_ratio = ratio;
  return in;
}

// --- move-time model --------------------------------------------------------

struct TimeCase {
  double degree;
  double v_rpm;
  double seconds;
};

TEST(MoveTimeModel, TrapezoidAndTriangleAroundTheWholeDegreeThreshold) {
  const TimeCase cases[] = {
      {0, 90, 0},
      {0, 1, 0},
      {750, 90, 2.4958888888888886},   // trapezoid, threshold 597
      {597, 90, 2.2125555555555554},   // exactly at the threshold: trapezoid
      {596.9, 90, 2.212369770178575},  // just below: triangle
      {149, 45, 1.105351851851852},    // threshold 149 (exact ramp 149.445)
      {148.9, 45, 1.1049796378214398},
      {10, 100, 0.2863564212655271},  // triangle, threshold 738
  };
  for (const TimeCase& c : cases) {
    // Compared exactly, not within a tolerance: even a reordering of the floating-point steps that
    // changes the last digit shows up.
    EXPECT_EQ(reCalculateTime(c.degree, ACC_FAKE, c.v_rpm), c.seconds)
        << c.degree << " deg at " << c.v_rpm << " rpm";
  }
}

// --- joint-move plans -------------------------------------------------------

TEST(JointMovePlan, FirstMoveFromZerosToTheDefaultPose) {
  // The slowest motor sets the time and the others get a speed to match. Speeds are raised to
  // whole rpm, so a motor would finish early; its delay makes up for that. Motor 5 needs 5.01 s
  // for 30 degrees at 1 rpm, hence it starts 4.43 s late.
  const JointMovePlan plan = plan_joint_move(move_from({}, {180, 90, 83, 30, 110, 30}));
  // Set by motor 0: 4500 / 540 + 1.107 s.
  EXPECT_EQ(plan.t_total, 9.440333333333333);
  EXPECT_EQ(plan.result, plan.t_total);
  EXPECT_THAT(plan.messages, IsEmpty());
  EXPECT_FALSE(plan.error);
  EXPECT_EQ(plan.new_last_degrees, DEFAULT_MOTOR_DEG);
  // Motor 0 runs at 91 rpm: its computed cruise speed is a hair above 90.
  EXPECT_THAT(plan.starts,
              ElementsAre(MotorStart{0, 0, 91, 10, 40000, 0.08}, MotorStart{1, 1, 34, 10, 16000, 0.2},
                          MotorStart{2, 0, 39, 10, 18444, 0.09}, MotorStart{3, 0, 6, 10, 2666, 1.03},
                          MotorStart{4, 0, 8, 10, 3911, 0.18}, MotorStart{5, 1, 1, 10, 266, 4.43}));
}

// Pulses are absolute targets, while time and speed come from the difference. Joint 1 at 190 is
// 4750 motor degrees or 42222 pulses, yet only 250 degrees are travelled.
TEST(JointMovePlan, TenDegreeJointOneMovesFromTheDefaultPose) {
  struct Case {
    Joints6 target;
    std::vector<MotorStart> starts;
    Joints6 last_after;
  };
  const Case cases[] = {
      // Joint 1 alone sets the time with a full triangle.
      {{190, 90, 83, 30, 110, 30}, {{0, 0, 59, 10, 42222, 0.0}}, {4750, 1800, 2075, 300, 440, 30}},
      // With joint 6 as well, motor 5 waits out most of that time.
      {{190, 90, 83, 30, 110, 40},
       {{0, 0, 59, 10, 42222, 0.0}, {5, 1, 2, 10, 355, 0.57}},
       {4750, 1800, 2075, 300, 440, 40}},
  };
  for (const Case& c : cases) {
    const JointMovePlan plan = plan_joint_move(move_from(DEFAULT_MOTOR_DEG, c.target));
    // 250 motor degrees stay below the threshold of 597 at 90 rpm, so this is the triangle's time.
    // The small move of joint 6 in the second case does not lengthen it.
    EXPECT_EQ(plan.t_total, 1.4317821063276355);
    EXPECT_EQ(plan.result, plan.t_total);
    EXPECT_EQ(plan.starts, c.starts);
    EXPECT_EQ(plan.new_last_degrees, c.last_after);
  }
}

TEST(JointMovePlan, PulseTargetTruncatesTheMotorAngle) {
  // 2.07 x 25 is 51.74999999999999 motor degrees: 459 pulses, not 460.
  const JointMovePlan plan = plan_joint_move(move_from(DEFAULT_MOTOR_DEG, {2.07, 90, 83, 30, 110, 30}));
  ASSERT_EQ(plan.starts.size(), 1u);
  // An exact 51.75 would give 460 pulses; the product falls just short of it in binary, and the
  // cut takes a whole pulse.
  EXPECT_EQ(plan.starts[0].pulses, 459);
}

TEST(JointMovePlan, SpeedRatioIsClampedToTenthAndOne) {
  struct Case {
    double ratio;
    double t_total;
    int rpm;
    double delay;
  };
  // Joint 2 alone from 90 to 120 degrees (600 motor degrees).
  const Case cases[] = {
      {0.05, 22.277572222222222, 5, 2.22},  // raised to 0.1; 5 rpm is the ceiling of 4.5
      {0.1, 22.277572222222222, 5, 2.22},  {0.5, 4.7211944444444445, 23, 0.09},
      {1, 2.7757222222222224, 46, 0.04},   {1.5, 2.7757222222222224, 46, 0.04},  // lowered to 1
  };
  for (const Case& c : cases) {
    const JointMovePlan plan =
        plan_joint_move(move_from(DEFAULT_MOTOR_DEG, {180, 120, 83, 30, 110, 30}, c.ratio));
    EXPECT_EQ(plan.t_total, c.t_total) << "ratio " << c.ratio;
    EXPECT_THAT(plan.starts, ElementsAre(MotorStart{1, 1, c.rpm, 10, 21333, c.delay})) << "ratio " << c.ratio;
  }
}

// The upper limits themselves belong to the ranges; the next test steps just past some of them.
TEST(JointMovePlan, JointsAtTheirLimitsAreAccepted) {
  const JointMovePlan plan = plan_joint_move(move_from({}, {340, 180, 163.0, 335, 220, 335}));
  EXPECT_EQ(plan.t_total, 16.84774074074074);
  EXPECT_EQ(plan.starts.size(), 6u);
  EXPECT_EQ(plan.starts[0].pulses, 75555);
}

// The checks run in a fixed order: stop, negative angles of all joints, then the ranges from joint
// 1 on, ending at the first hit. NaN is not below zero, so it passes the second check and has to
// be caught by the range check.
TEST(JointMovePlan, RefusalsStoreNothingAndPrintOnlyTheirKey) {
  struct Case {
    const char* name;
    bool emergency;
    Joints6 target;
    const char* key;
  };
  const Case cases[] = {
      {"emergency", true, {180, 90, 83, 30, 110, 30}, "emergency_block"},
      {"negative", false, {180, 90, 83, 30, 110, -0.01}, "degree_negative"},
      // The negative check covers every joint before any range is tested.
      {"negative before range", false, {340.01, 90, 83, -0.01, 110, 30}, "degree_negative"},
      {"minus infinity", false, {180, 90, 83, 30, -Inf, 30}, "degree_negative"},
      {"joint 1 above", false, {340.01, 90, 83, 30, 110, 30}, "degree1_range"},
      {"first joint only", false, {180, 181, 164, 30, 110, 30}, "degree2_range"},
      {"joint 6 above", false, {180, 90, 83, 30, 110, 335.5}, "degree6_range"},
      {"not a number", false, {180, 90, 83, NaN, 110, 30}, "degree4_range"},
      {"infinity", false, {180, 90, 83, 30, Inf, 30}, "degree5_range"},
  };
  for (const Case& c : cases) {
    JointMoveInput in = move_from(DEFAULT_MOTOR_DEG, c.target);
    in.emergency_stop_active = c.emergency;
    const JointMovePlan plan = plan_joint_move(in);
    // -1 marks a refusal; 0 is kept for a move that has nothing to do.
    EXPECT_EQ(plan.result, -1) << c.name;
    EXPECT_THAT(keys(plan.messages), ElementsAre(c.key)) << c.name;
    EXPECT_FALSE(plan.new_last_degrees) << c.name;
    EXPECT_THAT(plan.starts, IsEmpty()) << c.name;
    EXPECT_EQ(plan.t_total, 0) << c.name;
    // A refusal is reported by message and result alone; error is for input that makes the caller
    // raise.
    EXPECT_FALSE(plan.error) << c.name;
  }
}

TEST(JointMovePlan, MissingLastDegreesPrintsThemAndRaises) {
  const JointMovePlan plan =
      plan_joint_move(move_from({4500, NaN, 2075, 300, 440, 30}, {180, 90, 83, 30, 110, 30}));
  ASSERT_THAT(keys(plan.messages), ElementsAre("last_none"));
  // NaN stands for an unknown position and is shown as None in its place; the other joints keep
  // their values.
  EXPECT_EQ(plan.messages[0].values, (TextArgs{{"val", "[4500.0, None, 2075.0, 300.0, 440.0, 30.0]"}}));
  ASSERT_TRUE(plan.error);
  EXPECT_EQ(plan.error->key, "last_none_raise");
  EXPECT_FALSE(plan.new_last_degrees);
  EXPECT_THAT(plan.starts, IsEmpty());
}

TEST(JointMovePlan, ValuesThatCannotBeCommandedAreErrorsBeforeStoring) {
  // The clamp does not rescue these ratios: 1.5 is lowered to 1, but infinity and NaN are errors.
  JointMoveInput nan_ratio = move_from(DEFAULT_MOTOR_DEG, {190, 90, 83, 30, 110, 30}, NaN);
  JointMoveInput inf_ratio = move_from(DEFAULT_MOTOR_DEG, {190, 90, 83, 30, 110, 30}, Inf);
  JointMoveInput huge_ratio = move_from(DEFAULT_MOTOR_DEG, {190, 90, 83, 30, 110, 30});
  // 1.9e9 x 3200 / 360 is about 1.7e10 pulses, while a signed 32-bit count ends near 2.1e9.
  huge_ratio.motor_ratios[0] = 1e7;  // 1.9e9 motor degrees do not fit 32-bit pulses
  for (const JointMoveInput& in : {nan_ratio, inf_ratio, huge_ratio}) {
    const JointMovePlan plan = plan_joint_move(in);
    ASSERT_TRUE(plan.error);
    EXPECT_EQ(plan.error->kind, PlanError::Kind::invalid_value);
    EXPECT_FALSE(plan.error->text.empty());
    EXPECT_THAT(plan.messages, IsEmpty());
    // Nothing is stored before all values are known to be sendable, so the next plan still starts
    // from the old position.
    EXPECT_FALSE(plan.new_last_degrees);
    EXPECT_THAT(plan.starts, IsEmpty());
  }
}

TEST(JointMovePlan, TargetEqualToLastDegreesMovesNothing) {
  const JointMovePlan plan = plan_joint_move(move_from(DEFAULT_MOTOR_DEG, {180, 90, 83, 30, 110, 30}));
  EXPECT_EQ(plan.result, 0);
  EXPECT_EQ(plan.t_total, 0);
  EXPECT_THAT(keys(plan.messages), ElementsAre("motors_no_move"));
  // Unlike a refusal, a move to the present position counts as accepted and does hand back the
  // degrees to store.
  EXPECT_EQ(plan.new_last_degrees, DEFAULT_MOTOR_DEG);
  EXPECT_THAT(plan.starts, IsEmpty());
}

// --- linear step plans ------------------------------------------------------

StepInput step_from(const Joints6& last, const Joints6& target) {
  StepInput in;
  in.last_degrees = last;
  in.degree_list = target;
  return in;
}

// A step has no ramps: the longest motor runs at 30 rpm and its angle / 180 is the step time. For
// 0.5 degrees of joint 1 that is 12.5 / 180 = 0.0694 s. Motor 1 covers 4 degrees in that time at
// 9.6 rpm. At 6 rpm, 5.5 degrees take 0.153 s of a 0.167 s step, so the delay is 0.01.
TEST(StepPlan, SpeedsRoundHalfToEvenAndDelaysMakeUpTheDifference) {
  struct Case {
    Joints6 target;
    StepPlan plan;
    Joints6 last_after;
  };
  const Case cases[] = {
      {{180.5, 90.2, 83.0, 30.0, 110.1, 30.0},
       // motor 1: 9.6 rpm rounds to 10; motor 4: 0.96 rpm is raised to 1
       {0.06944444444444445, {{0, 30, 40111, 0.0}, {1, 10, 16035, 0.0}, {4, 1, 3914, 0.0}}},
       {4512.5, 1804.0, 2075, 300, 440.4, 30}},
      {{181.2, 90.225, 83, 30, 110, 30},  // raw 4.5 rpm plans 4 rpm
       {0.16666666666666666, {{0, 30, 40266, 0.0}, {1, 4, 16040, 0.02}}},
       {4530, 1804.5, 2075, 300, 440, 30}},
      {{181.2, 90.275, 83, 30, 110, 30},  // raw 5.5 rpm plans 6 rpm
       {0.16666666666666666, {{0, 30, 40266, 0.0}, {1, 6, 16048, 0.01}}},
       {4530, 1805.5, 2075, 300, 440, 30}},
      {{350, 90, 83, 30, 110, 30},  // no range check in a step
       {23.61111111111111, {{0, 30, 77777, 0.0}}},
       {8750, 1800, 2075, 300, 440, 30}},
      {{180, 90, 83, 30, 110, 30}, {0, {}}, DEFAULT_MOTOR_DEG},
  };
  for (const Case& c : cases) {
    const StepPlanResult r = plan_linear_step(step_from(DEFAULT_MOTOR_DEG, c.target));
    EXPECT_EQ(r.verdict, StepPlanResult::Verdict::planned);
    EXPECT_EQ(r.plan, c.plan);
    ASSERT_TRUE(r.new_last_degrees);
    // Near-equality is enough here because products such as 90.2 x 20 may be off in the last
    // digit; the plan above is compared exactly.
    for (int i = 0; i < MOTOR_COUNT; ++i) EXPECT_DOUBLE_EQ((*r.new_last_degrees)[i], c.last_after[i]);
    // A step without motion is silent, where a joint move reports motors_no_move.
    EXPECT_THAT(r.messages, IsEmpty());
  }
}

TEST(StepPlan, ListFormHoldsTheTimeThenOneEntryPerMovingMotor) {
  const StepPlan plan{0.06944444444444445, {{0, 30, 40111, 0.0}, {4, 1, 3914, 0.0}}};
  // An entry is motor, rpm, pulses and delay. Times keep a decimal point even when whole, and
  // counts have none.
  EXPECT_EQ(to_list(plan).dump(), "[0.06944444444444445,[0,30,40111,0.0],[4,1,3914,0.0]]");
  // The time is there even when nothing moves, so a reader can take the first element without
  // checking for an empty list.
  EXPECT_EQ(to_list(StepPlan{}).dump(), "[0.0]");
}

// Steps have no range check, so NaN and infinity fall under the negative verdict here, while a
// joint move calls them out of range. A finite angle that is far too large gets as far as the
// pulse count and ends as an error.
TEST(StepPlan, RefusalsKeepLastDegrees) {
  struct Case {
    bool emergency;
    Joints6 target;
    StepPlanResult::Verdict verdict;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {true, {181, 90, 83, 30, 110, 30}, StepPlanResult::Verdict::emergency, {"emergency_block"}},
      {false, {181, 90, 83, 30, 110, -0.01}, StepPlanResult::Verdict::negative, {"degree_negative"}},
      {false, {181, NaN, 83, 30, 110, 30}, StepPlanResult::Verdict::negative, {"degree_negative"}},
      {false, {181, 90, Inf, 30, 110, 30}, StepPlanResult::Verdict::negative, {"degree_negative"}},
      // 1e7 degrees of joint 1 are 2.2e9 pulses: beyond 32 bits.
      {false, {1e7, 90, 83, 30, 110, 30}, StepPlanResult::Verdict::error, {}},
  };
  for (const Case& c : cases) {
    StepInput in = step_from(DEFAULT_MOTOR_DEG, c.target);
    in.emergency_stop_active = c.emergency;
    const StepPlanResult r = plan_linear_step(in);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(keys(r.messages), c.keys);
    EXPECT_FALSE(r.new_last_degrees);
    // Just the error verdict carries an error, and it comes without a message; the other refusals
    // are the reverse.
    EXPECT_EQ(r.error.has_value(), c.verdict == StepPlanResult::Verdict::error);
  }
}

}  // namespace
}  // namespace quorvel::valdris::test

/*
 * Runs the straight-line IK solver and its helpers against scripted backends, so the expected
 * joint values can be worked out by hand. The ScriptedPath fixture fixes the start pose through a
 * constant FK and replays listed IK answers, while the backend records the inputs of each call for
 * the tests to count and compare. The replay finds its place from that record, so a test that
 * solves several lines clears it before each one. The later tests call the nearest-solution and
 * wrist helpers directly, partly on a toy arm whose FK and IK belong together.
 */
#include "kinematics/linear_ik_core.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ik_solver/scripted_backend.h"

namespace quorvel::kinematics {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using nlohmann::ordered_json;
using testing::exact_solver_angles;
using testing::ScriptedBackend;
using testing::ToyArm;

// Joint 5 well away from the wrist singularity, so no re-split interferes.
const Joints DEFAULT = {180, 90, 83, 30, 150, 30};
const std::vector<double> NO_TURN = {0, 0, 0};
const Vector3d START(0, 0, 0.3);  // where the scripted FK puts every configuration

// The scripted backend works in metres and solve_linear_path takes millimetres, so every goal
// built from START passes through here.
std::vector<double> mm(const Vector3d& metres) {
  return {1000 * metres.x(), 1000 * metres.y(), 1000 * metres.z()};
}

// A solver whose FK puts every configuration at START (identity rotation)
// and whose IK call i answers with answers[i] (joint degrees), the last
// entry repeating; no answers means every call answers the start.
class ScriptedPath : public ::testing::Test {
 protected:
  // Shared with the solver, so a test can swap the callables and read the recorded calls after the
  // solver is built. It must stay declared before solver, which is initialised from it.
  std::shared_ptr<ScriptedBackend> lib = std::make_shared<ScriptedBackend>();
  IKFastSolver solver{lib};

  ScriptedPath() {
    lib->fk = [](const std::vector<double>&, Vector3d& t, Matrix3d& R) {
      t = START;
      R.setIdentity();
    };
    answer({{DEFAULT}});
  }

  // The outer list needs at least one entry, because its size minus one is used as an index. An
  // inner list may be empty, which stands for an IK call without a solution. The list is captured
  // by value since the callable outlives this call.
  void answer(std::vector<std::vector<Joints>> answers) {
    lib->ik = [this, answers](const Vector3d&, const Matrix3d&) {
      // Relies on the backend recording the translation before it calls ik, so that size() - 1 is
      // the index of the current call. With two answers, calls 0, 1, 2 and 3 take entries 0, 1, 1
      // and 1. Without a clear() between cases the index would carry on from the previous case.
      const std::size_t call = std::min(lib->ik_translations.size() - 1, answers.size() - 1);
      std::vector<ik_solver::SolverAngles> rows;
      for (const Joints& j : answers[call]) rows.push_back(exact_solver_angles(j));
      return rows;
    };
  }

  // Keeps the start orientation and the default step size, so the distance to goal_m alone decides
  // the number of steps.
  LinearPathResult line_to(const Vector3d& goal_m, double limit = MAX_STEP_JOINT_DEG) {
    return solve_linear_path(solver, DEFAULT, mm(goal_m), NO_TURN, "xyz", DEFAULT_STEP_SIZE_MM, limit);
  }
};

// The step count is the distance divided by the step size, but at least 2, so that both ends are
// solved even when the pose does not change or the step is negative. Both ends count as steps: 12
// mm at 4 mm gives 3 points, at 0, 6 and 12 mm.
TEST_F(ScriptedPath, StepCountAndEvenFractionsUpToTheTargetExactly) {
  struct Case {
    std::string name;
    Vector3d goal;
    std::vector<double> rotation_deg;
    double step_mm;
    std::size_t steps;
  };
  const std::vector<Case> cases = {
      {"same pose", START, {0, 0, 0}, 4, 2},
      {"rotation only", START, {0, 0, 30}, 4, 2},
      {"7.9 mm", START + Vector3d(0.0079, 0, 0), {0, 0, 0}, 4, 2},
      {"12 mm", START + Vector3d(0, 0.012, 0), {0, 0, 0}, 4, 3},
      {"400 mm", START + Vector3d(0.24, 0, -0.32), {10, -20, 0}, 4, 100},
      {"negative step", START + Vector3d(0.4, 0, 0), {0, 0, 0}, -4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->ik_translations.clear();
    lib->ik_rotations.clear();
    const LinearPathResult r =
        solve_linear_path(solver, DEFAULT, mm(c.goal), c.rotation_deg, "xyz", c.step_mm);
    ASSERT_TRUE(r.path) << r.reason.value_or("") << " " << r.info.dump();
    EXPECT_EQ(r.path->size(), c.steps);
    // One IK call per step. This has to be an ASSERT because the loop below indexes the record up
    // to c.steps.
    ASSERT_EQ(lib->ik_translations.size(), c.steps);
    EXPECT_EQ(lib->ik_translations.front(), START);
    EXPECT_TRUE(lib->ik_translations.back().isApprox(c.goal, 1e-15));
    for (std::size_t i = 0; i < c.steps; ++i) {
      // The divisor is never zero, as each case has at least two steps. Three steps give 0, 0.5
      // and 1.
      const double s = static_cast<double>(i) / static_cast<double>(c.steps - 1);
      EXPECT_TRUE(lib->ik_translations[i].isApprox(START + s * (c.goal - START), 1e-12)) << i;
    }
    const Matrix3d goal_R = Rotation::from_euler("xyz", c.rotation_deg, true).as_matrix();
    EXPECT_TRUE(lib->ik_rotations.back().isApprox(goal_R, 1e-12));
    EXPECT_TRUE(lib->ik_rotations.front().isApprox(Matrix3d::Identity(), 1e-12));
  }
}

// The limit is inclusive: a change of exactly 20 degrees passes and 20.01 is refused. Step 0 is
// solved by IK as well and compared with the starting joints, so a jump can already be reported
// there. The goal is the start pose, which makes each line the minimum of two steps.
TEST_F(ScriptedPath, ContinuityLimit) {
  Joints plus_20 = DEFAULT, plus_20_01 = DEFAULT, far = DEFAULT;
  plus_20[0] = 200.0;
  plus_20_01[0] = 200.01;
  far[3] = 130;
  far[5] = 150;
  // Guards the boundary case: if the conversion to solver radians and back gave slightly more than
  // 200.0, the 20-degree step would count as a jump for a reason unrelated to the limit.
  ASSERT_EQ(exact_solver_angles(plus_20)[0] * (180.0 / std::numbers::pi) + 180.0, 200.0);

  struct Case {
    std::string name;
    std::vector<std::vector<Joints>> answers;  // per IK call
    std::optional<double> limit;
    std::optional<std::string> reason;
    int step;
  };
  const std::vector<Case> cases = {
      {"exactly 20 degrees", {{DEFAULT}, {plus_20}}, 20.0, std::nullopt, 0},
      {"20.01 degrees", {{DEFAULT}, {plus_20_01}}, 20.0, "discontinuity", 1},
      {"no limit", {{DEFAULT}, {far}}, std::nullopt, std::nullopt, 0},
      {"first step against the start", {{plus_20_01}}, 20.0, "discontinuity", 0},
      {"nearest of several kept", {{far, DEFAULT}, {plus_20, far}}, 20.0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->ik_translations.clear();
    answer(c.answers);
    const LinearPathResult r =
        solve_linear_path(solver, DEFAULT, mm(START), NO_TURN, "xyz", DEFAULT_STEP_SIZE_MM, c.limit);
    EXPECT_EQ(r.reason, c.reason) << r.info.dump();
    if (c.reason) {
      EXPECT_FALSE(r.path);
      EXPECT_EQ(r.info["step"], c.step);
      EXPECT_EQ(r.info["total"], 2);
    } else {
      ASSERT_TRUE(r.path);
      // The expected final solution must be listed first in the last entry of a case. In the last
      // case plus_20 wins, 20 degrees from DEFAULT, while far turns two joints by 100 and 120.
      EXPECT_EQ(r.path->back(), c.answers.back().front());
      EXPECT_TRUE(r.info.is_null());
    }
  }
}

// The joints list holds zero-based indices of the joints over the limit, so the second joint
// appears as 1. The wrist_flip flag needs a large turn of both rolls, indices 3 and 5: 100 and 120
// degrees set it, 100 and 50 do not, although both joints are listed. Angles are rounded to one
// decimal for the report, after the comparison data was taken.
TEST_F(ScriptedPath, DiscontinuityInfoNamesTheJumpingJoints) {
  struct Case {
    std::string name;
    Joints next;
    std::string info;
  };
  // 180.25 is a true tie (rounds to the even 180.2); 120.05 is stored just
  // below its tie (120.0, and its change of 30.05 gives 30.0).
  const std::vector<Case> cases = {
      {"both wrist rolls",
       {180.25, 90, 83, 130, 150, 150},
       R"({"step":1,"total":2,"joints":[3,5],"deltas_deg":[0.2,0.0,0.0,100.0,0.0,120.0],)"
       R"("max_delta_deg":120.0,"prev":[180.0,90.0,83.0,30.0,150.0,30.0],)"
       R"("next":[180.2,90.0,83.0,130.0,150.0,150.0],"wrist_flip":true})"},
      {"one roll past a quarter turn",
       {180, 90, 83, 130, 150, 80},
       R"({"step":1,"total":2,"joints":[3,5],"deltas_deg":[0.0,0.0,0.0,100.0,0.0,50.0],)"
       R"("max_delta_deg":100.0,"prev":[180.0,90.0,83.0,30.0,150.0,30.0],)"
       R"("next":[180.0,90.0,83.0,130.0,150.0,80.0],"wrist_flip":false})"},
      {"shoulder only",
       {180, 120.05, 83, 30, 150, 30},
       R"({"step":1,"total":2,"joints":[1],"deltas_deg":[0.0,30.0,0.0,0.0,0.0,0.0],)"
       R"("max_delta_deg":30.0,"prev":[180.0,90.0,83.0,30.0,150.0,30.0],)"
       R"("next":[180.0,120.0,83.0,30.0,150.0,30.0],"wrist_flip":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->ik_translations.clear();
    answer({{DEFAULT}, {c.next}});
    const LinearPathResult r = line_to(START);
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.reason, "discontinuity");
    // Comparing the dumped text also pins the order of the keys, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(r.info.dump(), c.info);
  }
}

TEST_F(ScriptedPath, NoSolutionNamesTheStep) {
  Joints out_of_range = DEFAULT;
  out_of_range[2] = 170;  // beyond joint 3's 163, dropped by the binding
  struct Case {
    std::string name;
    std::vector<Joints> at_step_3;
  };
  for (const Case& c : std::vector<Case>{{"none", {}}, {"only out of range", {out_of_range}}}) {
    SCOPED_TRACE(c.name);
    lib->ik_translations.clear();
    // The solvable last entry repeats for all later calls, so a solver that skipped the failing
    // step would reach the goal and fail the test. The 40 mm line has 10 steps, and step 3 is the
    // fourth call.
    answer({{DEFAULT}, {DEFAULT}, {DEFAULT}, c.at_step_3, {DEFAULT}});
    const LinearPathResult r = line_to(START + Vector3d(0.04, 0, 0));
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.reason, "no_solution");
    EXPECT_EQ(r.info.dump(), R"({"step":3,"total":10})");
  }
}

// A refusal ends the line with the reason given by the check, and its extra keys are merged over
// step and total, so an extra "total" of 99 replaces the 10. A null or empty extra adds nothing.
// The 42 mm line shows that the step count is cut down, not rounded up: 10.5 becomes 10.
TEST_F(ScriptedPath, StepCheckRefusalAndProgress) {
  struct Case {
    std::string name;
    ordered_json extra;
    std::string info;
  };
  const std::vector<Case> cases = {
      {"no extra", nullptr, R"({"step":3,"total":10})"},
      {"empty extra", ordered_json::object(), R"({"step":3,"total":10})"},
      {"extra keys, one overwriting",
       {{"links", {"link2", "link5"}}, {"total", 99}},
       R"({"step":3,"total":99,"links":["link2","link5"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    int checked = 0;
    const StepCheck check = [&](const Joints& j) -> std::optional<StepRefusal> {
      EXPECT_EQ(j, DEFAULT);
      // The count is compared before it is raised, so steps 0, 1 and 2 pass and the fourth call
      // refuses step 3.
      if (checked++ == 3) return StepRefusal{"self_collision", c.extra};
      return std::nullopt;
    };
    const LinearPathResult r =
        solve_linear_path(solver, DEFAULT, mm(START + Vector3d(0, 0, -0.042)), NO_TURN, "xyz",
                          DEFAULT_STEP_SIZE_MM, MAX_STEP_JOINT_DEG, check,
                          [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.reason, "self_collision");
    EXPECT_EQ(r.info.dump(), c.info);
    // Progress counts steps that passed the check, so the refused step is not reported.
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 10}, {2, 10}, {3, 10}}));
  }
}

// The number of FK calls pins the order of validation: a wrong joint count is refused before FK
// runs, the other arguments after the start pose was computed. In each case the error must come
// before the first IK call.
TEST_F(ScriptedPath, BadArgumentsAreErrors) {
  const std::vector<double> five = {180, 90, 83, 30, 110}, there = mm(START);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
    std::size_t fk_calls;
  };
  // In the tiny step case the line is about 1044 mm long, so a step of 1e-300 mm would ask for
  // some 1e303 steps, more than an integer count can hold.
  const std::vector<Case> cases = {
      {"upper-case mode", [&] { solve_linear_path(solver, DEFAULT, there, NO_TURN, "XYZ"); },
       "rotation_mode must be 'zyx' or 'xyz'", 1},
      {"zero step", [&] { solve_linear_path(solver, DEFAULT, there, NO_TURN, "xyz", 0.0); },
       "step_size_mm must not be zero", 1},
      {"nan step",
       [&] {
         solve_linear_path(solver, DEFAULT, there, NO_TURN, "zyx", std::numeric_limits<double>::quiet_NaN());
       },
       "step_size_mm must be a finite number", 1},
      {"tiny step",
       [&] { solve_linear_path(solver, DEFAULT, mm(Vector3d(1, 0, 0)), NO_TURN, "xyz", 1e-300); },
       "step_size_mm is too small for a line of this length", 1},
      {"five joints", [&] { solve_linear_path(solver, five, there, NO_TURN); },
       "Expected 6 joint angles, got 5", 0},
      {"two rotation angles",
       [&] {
         solve_linear_path(solver, DEFAULT, there, std::vector<double>{0, 0});
       },
       "rotation_degrees must hold three angles", 1},
      {"infinite target",
       [&] {
         solve_linear_path(solver, DEFAULT,
                           std::vector<double>{std::numeric_limits<double>::infinity(), 0, 0}, NO_TURN);
       },
       "translation must be a finite number", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->fk_inputs.clear();
    lib->ik_translations.clear();
    EXPECT_THAT(c.call, ::testing::ThrowsMessage<std::invalid_argument>(c.message));
    EXPECT_EQ(lib->fk_inputs.size(), c.fk_calls);
    EXPECT_TRUE(lib->ik_translations.empty());
  }
}

// up and down both lie 10 degrees from the seed, so their order in the list decides. near moves
// two joints by 1 degree each and wins even from the last place.
TEST(NearestSolution, SmallestDistanceWinsAndTheFirstOfEqualOnes) {
  const IKFastSolver solver(std::make_shared<ScriptedBackend>());
  const Joints seed = {180, 90, 83, 30, 150, 30};
  const Joints up = {190, 90, 83, 30, 150, 30}, down = {170, 90, 83, 30, 150, 30},
               near = {181, 91, 83, 30, 150, 30};
  struct Case {
    std::string name;
    std::vector<Joints> solutions;
    std::optional<Joints> chosen;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"equal distances", {up, down}, up},
      {"equal distances reversed", {down, up}, down},
      {"nearer later", {up, down, near}, near},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_nearest(solver, c.solutions, seed), c.chosen);
  }
}

// The solver's zero for joint 5 lies at 110 degrees here. The edges 108 and 112 are outside the
// band, and whole turns do not matter: 470 and -250 are 110 plus and minus 360.
TEST(WristSingularity, BandIsStrictlyWithinTwoDegreesOfTheSolverZero) {
  const std::vector<std::pair<double, bool>> cases = {{110, true},   {111.9, true}, {112, false},
                                                      {108.1, true}, {108, false},  {470, true},
                                                      {-250, true},  {150, false}};
  for (const auto& [joint5, near] : cases) {
    EXPECT_EQ(near_wrist_singularity({180, 90, 83, 30, joint5, 30}), near) << joint5;
  }
}

// At joint 5 = 110 the two rolls share an axis, so their sum alone sets the pose. The solution's
// rolls add up to 280 and the seed's to 300, so each seed roll gives up 10 degrees: 100 and 200
// become 90 and 190. With a target given, the new split is kept if its FK still reaches it;
// otherwise the solution comes back with 250 and 30.
TEST(WristSingularity, ResplitKeepsTheRollSumWhenItStillReachesTheTarget) {
  const IKFastSolver solver(ToyArm::backend());
  const Joints seed = {180, 90, 83, 100, 110, 200};
  struct Case {
    std::string name;
    double joint5;
    bool with_target;
    Vector3d target_offset_mm;
    std::pair<double, double> rolls;
  };
  const std::vector<Case> cases = {
      {"unchecked", 110, false, Vector3d::Zero(), {90, 190}},
      {"reaches the target", 110, true, Vector3d::Zero(), {90, 190}},
      {"inside the band but the split matters", 111.9, true, Vector3d::Zero(), {250, 30}},
      {"target 0.2 mm away", 110, true, Vector3d(0, 0.2, 0), {250, 30}},
      {"outside the band", 112, true, Vector3d::Zero(), {250, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Joints sol = {180, 90, 83, 250, c.joint5, 30};
    // The target is the solution's own pose, so with no offset a refused split can come only from
    // the new rolls changing the pose.
    const ik_solver::FkPose target = solver.quorvel_ikfast_fk(sol);
    const Joints got =
        c.with_target
            ? resolve_wrist_redundancy(solver, sol, seed,
                                       Vector3d(1000 * target.position + c.target_offset_mm), target.rotation)
            : resolve_wrist_redundancy(solver, sol, seed);
    EXPECT_NEAR(got[3], c.rolls.first, 1e-9);
    EXPECT_NEAR(got[5], c.rolls.second, 1e-9);
    EXPECT_EQ(got[4], c.joint5);
    EXPECT_EQ(got[0], 180);
  }
}

TEST(WristSingularity, LineThroughTheSingularityStaysContinuous) {
  // The toy arm's wrist pitch goes from +10 to -10 degrees over 11 steps; the
  // middle step is exactly singular, where the IK puts the whole roll on
  // joint 4 and only the re-split keeps the rolls where they were.
  const IKFastSolver solver(ToyArm::backend());
  const Joints start = {180, 90, 83, 60, 120, 70};
  const Joints end = {180, 90, 83, 60, 100, 70};
  const ik_solver::FkPose goal = solver.quorvel_ikfast_fk(end);
  // The call below leaves the rotation mode at its default, so the angles must be extracted in the
  // order which that default reads.
  const Eigen::Vector3d euler = Rotation(goal.rotation).as_euler("xyz", true);
  const std::vector<double> rotation(euler.data(), euler.data() + 3);

  const LinearPathResult r = solve_linear_path(solver, start, std::vector<double>{44, 0, 0}, rotation);
  ASSERT_TRUE(r.path) << r.reason.value_or("") << " " << r.info.dump();
  ASSERT_EQ(r.path->size(), 11u);
  // Index 5 is the middle of the 11 steps, where joint 5 has gone down by 2 degrees per step from
  // 120 to 110.
  EXPECT_TRUE(near_wrist_singularity((*r.path)[5]));
  Joints prev = start;
  for (const Joints& step : *r.path) {
    // Joint 5 moves about 2 degrees per step, so 5 leaves room for it but catches a roll that
    // jumps. The first step is compared with the start itself.
    for (int k = 0; k < 6; ++k) EXPECT_LT(std::abs(step[k] - prev[k]), 5.0) << k;
    EXPECT_NEAR(step[3], 60, 1e-6);
    EXPECT_NEAR(step[5], 70, 1e-6);
    prev = step;
  }
  EXPECT_NEAR(r.path->back()[4], 100, 1e-6);
}

}  // namespace
}  // namespace quorvel::kinematics

// Straight lines on the real IK library (skipped while none is built).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kinematics/linear_ik_core.h"
#include "tests/ik_solver/real_library.h"

namespace quorvel::kinematics {
namespace {

using Eigen::Vector3d;

class RealLine : public ::testing::Test {
 protected:
  void SetUp() override {
    solver = testing::real_solver();
    if (!solver) GTEST_SKIP() << "libmervane is not built";
  }

  // Solves the line from `from` to the point goal (or, when absent, to the
  // point offset_mm away), keeping the start orientation.
  LinearPathResult line(const Joints& from, const Vector3d& offset_mm,
                        const std::optional<Vector3d>& goal = std::nullopt) {
    const ik_solver::FkPose start = solver->quorvel_ikfast_fk(from);
    start_mm = 1000 * start.position;
    start_R = start.rotation;
    goal_mm = goal.value_or(start_mm + offset_mm);
    const Vector3d euler = Rotation(start.rotation).as_euler("xyz", true);
    return solve_linear_path(*solver, from, std::vector<double>{goal_mm.x(), goal_mm.y(), goal_mm.z()},
                             std::vector<double>{euler.x(), euler.y(), euler.z()});
  }

  // Every step reaches its point of the line with the start orientation, and
  // no joint moves more than the continuity limit between steps.
  void expect_on_the_line(const Joints& from, const std::vector<Joints>& path) {
    Joints prev = from;
    for (std::size_t i = 0; i < path.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const double s = static_cast<double>(i) / static_cast<double>(path.size() - 1);
      const ik_solver::FkPose fk = solver->quorvel_ikfast_fk(path[i]);
      EXPECT_LT((1000 * fk.position - (start_mm + s * (goal_mm - start_mm))).norm(), 1e-6);
      EXPECT_TRUE(fk.rotation.isApprox(start_R, 1e-6));
      for (int k = 0; k < 6; ++k) EXPECT_LE(std::abs(path[i][k] - prev[k]), MAX_STEP_JOINT_DEG) << k;
      prev = path[i];
    }
  }

  std::optional<IKFastSolver> solver;
  Vector3d start_mm, goal_mm;
  Eigen::Matrix3d start_R;
};

TEST_F(RealLine, FourHundredMillimetresDownFromTheDefaultPose) {
  const Joints home = {180, 90, 83, 30, 110, 30};
  const LinearPathResult r = line(home, Vector3d::Zero(), Vector3d(302, 0, 22));
  ASSERT_NEAR((goal_mm - start_mm).norm(), 400, 1e-9);
  ASSERT_TRUE(r.path) << r.reason.value_or("") << " " << r.info.dump();
  EXPECT_EQ(r.path->size(), 100u);
  expect_on_the_line(home, *r.path);
}

TEST_F(RealLine, CrossesTheWristSingularityInThePlaneOfTheArm) {
  const Joints from = {180, 60, 120, 30, 140, 30};
  const LinearPathResult r = line(from, Vector3d(0, 0, -200));
  ASSERT_TRUE(r.path) << r.reason.value_or("") << " " << r.info.dump();
  int near = 0;
  for (const Joints& step : *r.path) near += near_wrist_singularity(step);
  EXPECT_GT(near, 0);
  EXPECT_LT(r.path->back()[4], 100.0);  // joint 5 went from 140 through 110 to below 100
  expect_on_the_line(from, *r.path);
}

TEST_F(RealLine, SidewaysPastTheSingularityIsRefusedForTheWristFlip) {
  const LinearPathResult r = line({180, 60, 120, 30, 140, 30}, Vector3d(0, 150, 0));
  EXPECT_FALSE(r.path);
  ASSERT_EQ(r.reason, "discontinuity");
  EXPECT_EQ(r.info["wrist_flip"], true) << r.info.dump();
  EXPECT_EQ(r.info["total"], 37);
}

}  // namespace
}  // namespace quorvel::kinematics

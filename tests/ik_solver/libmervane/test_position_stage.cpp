/*
 * Checks how the solver picks j0, j1 and j2 from the wrist centre, judged by the records left in
 * the solution list. Branches reduces a list to its arm triples and ExpectBranches compares these,
 * with their index pairs, against a table. The poses cover the arm's zero, full stretch, a wrist
 * centre on the shoulder point and targets without a solution.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ik_solver/libmervane/solver_interface.h"
#include "ik_test_util.h"

namespace quorvel::mervane::test {
namespace {

// The tool's z axis points straight up here, so the wrist centre lies 0.055 m below the target
// position.
constexpr std::array<double, 9> IDENTITY = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct ArmBranch {
  double j0, j1, j2;
  // indices[0] and indices[1] of joints 0 and 2: the alternative taken, then the one merged into
  // it, or 255 when there is none.
  unsigned char pair0[2], pair2[2];
};

// The arm triples (j0, j1, j2) of the records, one per wrist-stage call
// that recorded anything, in record order.
std::vector<ArmBranch> Branches(const IkSolutionList<IkReal>& list) {
  std::vector<ArmBranch> out;
  for (std::size_t i = 0; i < list.GetNumSolutions(); ++i) {
    const auto& r = list.GetSolution(i);
    ArmBranch b{r.GetJoint(0).foffset,
                r.GetJoint(1).foffset,
                r.GetJoint(2).foffset,
                {r.GetJoint(0).indices[0], r.GetJoint(0).indices[1]},
                {r.GetJoint(2).indices[0], r.GetJoint(2).indices[1]}};
    // Records of one branch carry identical arm values, so exact comparison with the last entry
    // folds them; only neighbours are merged.
    if (out.empty() || out.back().j0 != b.j0 || out.back().j1 != b.j1 || out.back().j2 != b.j2)
      out.push_back(b);
    EXPECT_EQ(r.GetJoint(0).maxsolutions, 2);
    EXPECT_EQ(r.GetJoint(1).maxsolutions, 1);
    EXPECT_EQ(r.GetJoint(2).maxsolutions, 2);
    EXPECT_EQ(r.GetJoint(1).indices[0], 0);
    EXPECT_EQ(r.GetJoint(1).indices[1], 255);
  }
  return out;
}

void ExpectBranches(const std::vector<ArmBranch>& got, const std::vector<ArmBranch>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].j0, want[i].j0, 1e-7) << "branch " << i;
    EXPECT_NEAR(got[i].j1, want[i].j1, 1e-7) << "branch " << i;
    EXPECT_NEAR(got[i].j2, want[i].j2, 1e-7) << "branch " << i;
    EXPECT_EQ(got[i].pair0[0], want[i].pair0[0]) << "branch " << i;
    EXPECT_EQ(got[i].pair0[1], want[i].pair0[1]) << "branch " << i;
    EXPECT_EQ(got[i].pair2[0], want[i].pair2[0]) << "branch " << i;
    EXPECT_EQ(got[i].pair2[1], want[i].pair2[1]) << "branch " << i;
  }
}

// The arm's default pose is the solver zero: its wrist is straight in the
// branch that reaches it, which yields one record with j5 free.
TEST(PositionStage, ZeroPoseWalksFourArmBranchesInOrder) {
  const Pose zero = Fk({0, 0, 0, 0, 0, 0});
  IkSolutionList<IkReal> list;
  ASSERT_TRUE(ComputeIk(zero.p.data(), zero.r.data(), nullptr, list));
  ExpectBranches(Branches(list), {{0, 1.2870002, -2.5740033, {0, 255}, {0, 255}},
                                  {0, 0, 0, {0, 255}, {1, 255}},
                                  {PI, -0.7244200, -1.5734594, {1, 255}, {0, 255}},
                                  {PI, -1.0108775, -1.0005438, {1, 255}, {1, 255}}});
  // Three branches give two wrist flips each and the straight wrist gives one record: 2 + 1 + 2 +
  // 2 = 7, with the single one at index 2.
  ASSERT_EQ(list.GetNumSolutions(), 7u);
  EXPECT_EQ(list.GetSolution(2).GetFree().size(), 1u);

  double rows[48];
  int count = 0;
  ASSERT_EQ(ikfast_compute_ik(zero.p.data(), zero.r.data(), rows, &count), 1);
  ASSERT_EQ(count, 7);
  const double q0[6] = {};
  EXPECT_LT(JointDistance(rows + 12, q0), 1e-13);
  for (int i = 0; i < count; ++i) {
    std::array<double, 6> row;
    std::copy(rows + 6 * i, rows + 6 * i + 6, row.begin());
    EXPECT_LT(PoseError(Fk(row), zero), 1e-12) << "row " << i;
  }
}

TEST(PositionStage, ReachLimits) {
  // Full stretch straight ahead: the two elbow postures merge into one.
  {
    // The sum is 0.055 shoulder offset, 0.2 upper arm and the forearm's length, with the wrist
    // centre at shoulder height, 0.221 - 0.055 = 0.166. Turned round, the arm would have to span
    // 0.51 m with about 0.4, so j0 = pi gives nothing.
    const double p[3] = {0.255 + std::hypot(0.19199959, 0.056), 0, 0.221};
    IkSolutionList<IkReal> list;
    ASSERT_TRUE(ComputeIk(p, IDENTITY.data(), nullptr, list));
    const auto branches = Branches(list);
    ExpectBranches(branches, {{0, 1.5707963, -1.2870016, {0, 255}, {0, 1}}});
    EXPECT_NEAR(branches[0].j1 + branches[0].j2, 0.283794683209457, 1e-7);
  }
  // Wrist centre on the shoulder point: the facing direction has no j1.
  {
    // With j0 = pi the shoulder sits at x = -0.055, 0.11 m from the wrist centre and within reach,
    // which leaves two elbow postures.
    const double p[3] = {0.055, 0, 0.221};
    IkSolutionList<IkReal> list;
    ASSERT_TRUE(ComputeIk(p, IDENTITY.data(), nullptr, list));
    ExpectBranches(Branches(list), {{PI, -0.2785934, 2.4117710, {1, 255}, {0, 255}},
                                    {PI, -2.8629992, 1.2974110, {1, 255}, {1, 255}}});
  }
}

TEST(PositionStage, EmptiesTheListFirst) {
  IkSolutionList<IkReal> list;
  const Pose pose = Fk({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  ASSERT_TRUE(ComputeIk(pose.p.data(), pose.r.data(), nullptr, list));
  ASSERT_GT(list.GetNumSolutions(), 0u);
  const double far[3] = {1, 0, 0.5};
  EXPECT_FALSE(ComputeIk(far, IDENTITY.data(), nullptr, list));
  EXPECT_EQ(list.GetNumSolutions(), 0u);
  // A position straight above the base origin with tool z vertical puts the wrist centre on the
  // base axis, where j0 is undefined.
  const double axis[3] = {0, 0, 0.5};
  EXPECT_FALSE(ComputeIk2(axis, IDENTITY.data(), nullptr, list, nullptr));
  EXPECT_EQ(list.GetNumSolutions(), 0u);
}

}  // namespace
}  // namespace quorvel::mervane::test

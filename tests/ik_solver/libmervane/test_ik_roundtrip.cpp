/*
 * Draws random joint vectors, turns each into a pose with Fk and asks ikfast_compute_ik for the
 * joints back. Every returned row has to reproduce the pose, and one of them has to be the drawn
 * vector again. A second test fixes one pose and checks how neighbouring rows relate.
 */
#include <gtest/gtest.h>

#include <random>

#include "ik_test_util.h"

namespace quorvel::mervane::test {
namespace {

constexpr double DEG = M_PI / 180;

// Solver-zero joint ranges: the arm's joint ranges minus its joint offsets.
constexpr double LOW[6] = {-180 * DEG, -90 * DEG, -83 * DEG, -30 * DEG, -110 * DEG, -30 * DEG};
// Joints 3 and 5 reach 305 degrees while returned rows stay within half a turn, so a match has to
// disregard whole turns: 305 degrees comes back as -55.
constexpr double HIGH[6] = {160 * DEG, 90 * DEG, 80 * DEG, 305 * DEG, 110 * DEG, 305 * DEG};

TEST(InverseKinematics, RoundTripOverJointRanges) {
  std::mt19937_64 rng(20261215);
  int checked = 0;
  for (int n = 0; n < 20000; ++n) {
    std::array<double, 6> q;
    for (int k = 0; k < 6; ++k) q[k] = std::uniform_real_distribution<double>(LOW[k], HIGH[k])(rng);
    // A wrist within a hair of straight has j3 + j5 only; the singular
    // cases have their own tests.
    if (std::fabs(q[4]) < 1e-3) continue;
    const Pose target = Fk(q);
    double rows[48];
    int count = -1;
    ASSERT_EQ(ikfast_compute_ik(target.p.data(), target.r.data(), rows, &count), 1) << n;
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 8);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      std::array<double, 6> row;
      std::copy(rows + 6 * i, rows + 6 * i + 6, row.begin());
      for (double v : row) ASSERT_LE(std::fabs(v), M_PI + 1e-12);
      ASSERT_LT(PoseError(Fk(row), target), 1e-9) << "sample " << n << " row " << i;
      found = found || JointDistance(row.data(), q.data()) < 1e-7;
    }
    EXPECT_TRUE(found) << "sample " << n;
    ++checked;
  }
  // The skipped band is 0.002 rad wide out of 3.84, roughly 10 of 20000 draws, so this catches a
  // loop that skips far more.
  EXPECT_GT(checked, 19000);
}

TEST(InverseKinematics, OrdinaryPoseGivesTwoWristFlipsPerArmBranch) {
  const Pose target = Fk({0.4, 0.3, -0.5, 0.7, 0.9, -1.2});
  double rows[48];
  int count = 0;
  ASSERT_EQ(ikfast_compute_ik(target.p.data(), target.r.data(), rows, &count), 1);
  ASSERT_EQ(count % 2, 0);
  for (int i = 0; i < count; i += 2) {
    const double* a = rows + 6 * i;
    const double* b = a + 6;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
    EXPECT_NEAR(b[4], -a[4], 1e-15);
    EXPECT_GT(a[4], 0);
    // remainder folds the difference into [-pi, pi], so a turn of +pi or -pi passes alike.
    EXPECT_NEAR(std::fabs(std::remainder(b[3] - a[3], 2 * M_PI)), M_PI, 1e-9);
    EXPECT_NEAR(std::fabs(std::remainder(b[5] - a[5], 2 * M_PI)), M_PI, 1e-9);
  }
}

}  // namespace
}  // namespace quorvel::mervane::test

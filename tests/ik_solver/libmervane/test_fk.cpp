#include <gtest/gtest.h>

#include "ik_test_util.h"

namespace quorvel::mervane::test {
namespace {

struct FkCase {
  const char* name;
  std::array<double, 6> q;
  Pose expected;
};

TEST(ForwardKinematics, ReferencePoses) {
  const FkCase cases[] = {
      {"zero", {0, 0, 0, 0, 0, 0}, {{0.30199959, 0, 0.422}, {0, 0, 1, 0, -1, 0, 1, 0, 0}}},
      {"j0 quarter", {HALF_PI, 0, 0, 0, 0, 0}, {{0, 0.30199959, 0.422}, {0, 1, 0, 0, 0, 1, 1, 0, 0}}},
      {"j1 quarter", {0, HALF_PI, 0, 0, 0, 0}, {{0.311, 0, -0.08099959}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}},
      {"j4 quarter", {0, 0, 0, 0, HALF_PI, 0}, {{0.24699959, 0, 0.367}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}},
  };
  for (const auto& c : cases) {
    EXPECT_LT(PoseError(Fk(c.q), c.expected), 1e-12) << c.name;
  }
}

TEST(ForwardKinematics, ChainStructure) {
  const std::array<double, 6> q = {0.3, -0.4, 0.5, 1.1, -0.7, 0.9};
  const Pose base = Fk(q);

  // j5 turns the tool about its own z axis: only the first two columns move.
  std::array<double, 6> q5 = q;
  q5[5] += 0.8;
  const Pose turned = Fk(q5);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(turned.p[k], base.p[k]);
  for (int row = 0; row < 3; ++row) EXPECT_DOUBLE_EQ(turned.r[3 * row + 2], base.r[3 * row + 2]);
  EXPECT_GT(std::fabs(turned.r[0] - base.r[0]), 1e-3);

  // j1 and j2 enter the rotation only through their sum.
  std::array<double, 6> q12 = q;
  q12[1] += 0.25;
  q12[2] -= 0.25;
  const Pose shifted = Fk(q12);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(shifted.r[k], base.r[k], 1e-15);
  EXPECT_GT(std::fabs(shifted.p[0] - base.p[0]) + std::fabs(shifted.p[2] - base.p[2]), 1e-3);

  // The rotation is orthonormal and the flange is 0.055 m out along tool z
  // from the wrist centre, which does not depend on j3, j4, j5.
  std::array<double, 6> qw = q;
  qw[3] = -2.0, qw[4] = 0.1, qw[5] = 3.0;
  const Pose other = Fk(qw);
  for (int k = 0; k < 3; ++k) {
    const double centre = base.p[k] - 0.055 * base.r[3 * k + 2];
    EXPECT_NEAR(other.p[k] - 0.055 * other.r[3 * k + 2], centre, 1e-15);
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += base.r[3 * k + a] * base.r[3 * k + b];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-15);
    }
}

TEST(ForwardKinematics, NaNAngleSpoilsOnlyWhatDependsOnIt) {
  const Pose pose = Fk({0, 0, 0, 0, 0, std::nan("")});
  for (double v : pose.p) EXPECT_FALSE(std::isnan(v));
  for (int row = 0; row < 3; ++row) {
    EXPECT_TRUE(std::isnan(pose.r[3 * row]));
    EXPECT_FALSE(std::isnan(pose.r[3 * row + 2]));
  }
}

}  // namespace
}  // namespace quorvel::mervane::test

/*
 * Checks the rotation, quaternion and SE3 pose code against matrices built separately with Eigen
 * and against values worked out by hand. The tests keep no state between them and share the small
 * builders below, which work in radians, while the Euler cases are written in degrees. Results
 * computed in floating point are compared within a tolerance; exact equality is kept for values
 * that must be passed through or set unchanged, such as slerp ends, translations and the bottom
 * row of a transform.
 */
#include "kinematics/pose_math.h"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace quorvel::kinematics {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double PI = std::numbers::pi;
// Multiplying by this turns degrees into radians, and dividing by it turns radians into degrees.
constexpr double DEG = PI / 180.0;
const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

// Reference rotations built with Eigen, independent of the code under test.
Matrix3d ax(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitX()).toRotationMatrix(); }
Matrix3d ay(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitY()).toRotationMatrix(); }
Matrix3d az(double a) { return Eigen::AngleAxisd(a, Vector3d::UnitZ()).toRotationMatrix(); }

// The extrinsic composition each order stands for: "xyz" is Rz(c)Ry(b)Rx(a),
// "zyx" is Rx(c)Ry(b)Rz(a).
Matrix3d reference(const std::string& seq, const Vector3d& deg) {
  // Extrinsic turns apply from right to left, so deg[0] belongs to the first letter of seq and
  // stands rightmost in the product. Any seq other than "xyz" is taken as "zyx", so pass no third
  // order.
  const Vector3d r = deg * DEG;
  return seq == "xyz" ? Matrix3d(az(r[2]) * ay(r[1]) * ax(r[0])) : Matrix3d(ax(r[2]) * ay(r[1]) * az(r[0]));
}

struct EulerCase {
  std::string seq;
  Vector3d deg;
};

// The middle angle stays strictly between -90 and 90, which makes the extracted angles unique, so
// they can be compared with the input directly. Their tolerance is wider than that of the
// matrices, because close to 90 degrees a small error in the matrix grows when it is turned back
// into angles.
TEST(RotationEuler, RoundTripsBothOrders) {
  const std::vector<EulerCase> cases = {
      {"xyz", {10, 20, 30}},       {"xyz", {-170, 89.5, 179}},  {"xyz", {0, -89.9, -120}},
      {"xyz", {135, -45, -179.9}}, {"zyx", {10, 20, 30}},       {"zyx", {-170, 89.5, 179}},
      {"zyx", {0, -89.9, -120}},   {"zyx", {135, -45, -179.9}},
  };
  for (const EulerCase& c : cases) {
    SCOPED_TRACE(c.seq + " " + std::to_string(c.deg[0]) + " " + std::to_string(c.deg[1]));
    const Matrix3d expected = reference(c.seq, c.deg);
    EXPECT_TRUE(Rotation::from_euler(c.seq, c.deg, true).as_matrix().isApprox(expected, 1e-12));
    EXPECT_TRUE(Rotation::from_euler(c.seq, Vector3d(c.deg * DEG)).as_matrix().isApprox(expected, 1e-12));
    EXPECT_TRUE(Rotation(expected).as_euler(c.seq, true).isApprox(c.deg, 1e-9));
    EXPECT_TRUE(Rotation(expected).as_euler(c.seq).isApprox(c.deg * DEG, 1e-9));
  }
}

// With the middle angle at 90 or -90 the outer two turn about the same axis, so the matrix fixes
// just their difference or sum. For "xyz" {30, 90, 40} the first angle becomes 30 - 40 = -10, and
// at -90 it becomes 30 + 40 = 70, with the third set to 0.
TEST(RotationEuler, GimbalLockPutsTheWholeTurnOnTheFirstAngle) {
  const std::vector<EulerCase> cases = {
      {"xyz", {30, 90, 40}}, {"xyz", {30, -90, 40}}, {"zyx", {30, 90, 40}}, {"zyx", {-60, -90, 25}}};
  for (const EulerCase& c : cases) {
    SCOPED_TRACE(c.seq + " beta " + std::to_string(c.deg[1]));
    const Matrix3d m = reference(c.seq, c.deg);
    const Vector3d got = Rotation(m).as_euler(c.seq, true);
    EXPECT_EQ(got[2], 0.0);
    // The sine is flat at 90 degrees, so a matrix error near 1e-16 can shift this angle by about
    // 1e-8 radians.
    EXPECT_NEAR(got[1], c.deg[1], 1e-6);
    // The outer angles differ from the input by design, so the rebuilt matrix is compared instead.
    EXPECT_TRUE(reference(c.seq, got).isApprox(m, 1e-9)) << got.transpose();
  }
  // The two signs of the lock take the first angle from opposite signs of m01.
  const Matrix3d up = reference("xyz", {30, 90, 40});
  EXPECT_DOUBLE_EQ(Rotation(up).as_euler("xyz")[0], std::atan2(up(0, 1), up(1, 1)));
  const Matrix3d down = reference("xyz", {30, -90, 40});
  EXPECT_DOUBLE_EQ(Rotation(down).as_euler("xyz")[0], std::atan2(-down(0, 1), down(1, 1)));
}

// Building accepts an order that uses an axis twice, although as_euler extracts just "xyz" and
// "zyx". The angles are in radians, as no degree flag is passed.
TEST(RotationEuler, RepeatedAxesCompose) {
  const Matrix3d m = Rotation::from_euler("xyx", Vector3d(0.1, 0.2, 0.3)).as_matrix();
  EXPECT_TRUE(m.isApprox(ax(0.3) * ay(0.2) * ax(0.1), 1e-12));
}

struct ErrorCase {
  std::string name;
  std::function<void()> call;
  std::string message;  // expected text, or its start when it ends in "..."
};

TEST(PoseMathErrors, BadInputIsRefusedWithItsMessage) {
  // A Vector3d cannot have a wrong length, so these cases go through the span overloads. The
  // lambdas refer to the vectors, which must outlive the loop below.
  const std::vector<double> two = {1, 2}, four = {1, 2, 3, 4};
  // The messages also pin the order of the checks: "XYZ" must be refused for its case, not for its
  // letters. The interp range has no tolerance, and NaN needs care there, since both s < 0 and s >
  // 1 are false for it.
  const std::vector<ErrorCase> cases = {
      {"upper-case order", [] { Rotation::from_euler("XYZ", Vector3d(0, 0, 0)); },
       "only extrinsic (lowercase) sequences are supported, got 'XYZ'"},
      {"short order", [] { Rotation::from_euler("xy", Vector3d(0, 0, 0)); },
       "seq must be a 3-character string, got 'xy'"},
      {"foreign axis", [] { Rotation::from_euler("xyw", Vector3d(0, 0, 0)); },
       "seq must consist of x/y/z, got 'xyw'"},
      {"two angles", [&] { Rotation::from_euler("xyz", std::span<const double>(two)); },
       "expecting 3 angles for a single rotation, got shape (2,)"},
      {"nan angle", [] { Rotation::from_euler("xyz", Vector3d(0, QUIET_NAN, 0)); },
       "Euler angles must be finite numbers"},
      {"four-vector", [&] { Rotation::from_rotvec(std::span<const double>(four)); },
       "expecting a single 3-vector, got shape (4,)"},
      {"upper-case extraction", [] { Rotation(Matrix3d::Identity()).as_euler("XYZ"); },
       "as_euler only supports 'xyz' and 'zyx' here, got 'XYZ'. ..."},
      {"other extraction order", [] { Rotation(Matrix3d::Identity()).as_euler("xzy"); },
       "as_euler only supports 'xyz' and 'zyx' here, got 'xzy'. ..."},
      {"unit word", [] { SE3::Rx(90, "degree"); }, "unit must be 'rad' or 'deg', got 'degree'"},
      {"infinite angle", [] { SE3::Rz(std::numeric_limits<double>::infinity()); },
       "angle must be a finite number"},
      {"nan translation", [] { SE3::Ty(QUIET_NAN); }, "translation must be a finite number"},
      {"zero matrix", [] { trnorm(Matrix3d::Zero()); }, "zero-norm vector"},
      {"interp past 1", [] { SE3().interp(SE3(), 1.0000001); }, "s outside interval [0,1]"},
      {"interp before 0", [] { SE3().interp(SE3(), -0.0000001); }, "s outside interval [0,1]"},
      {"interp nan", [] { SE3().interp(SE3(), QUIET_NAN); }, "s outside interval [0,1]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      if (c.message.ends_with("...")) {
        EXPECT_TRUE(what.starts_with(c.message.substr(0, c.message.size() - 3))) << what;
        // The three dots count in the size, so the message must go on for more than three
        // characters after the expected start.
        EXPECT_GT(what.size(), c.message.size()) << "the sentence on adding an order is missing";
      } else {
        EXPECT_EQ(what, c.message);
      }
    }
  }
}

// The length of the vector is the angle and its direction the axis. The second call passes the
// same vector in degrees.
TEST(RotationRotvec, RodriguesAndFirstOrder) {
  const Vector3d v(0.3, -0.2, 0.9);
  const Matrix3d expected = Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix();
  EXPECT_TRUE(Rotation::from_rotvec(v).as_matrix().isApprox(expected, 1e-12));
  EXPECT_TRUE(Rotation::from_rotvec(Vector3d(v / DEG), true).as_matrix().isApprox(expected, 1e-12));

  // For a tiny vector the result is the identity plus the cross-product matrix of the vector,
  // which avoids dividing by a length near zero. A turn of 1e-13 about z puts -1e-13 at (0,1) and
  // 1e-13 at (1,0).
  Matrix3d first_order;
  first_order << 1, -1e-13, 0, 1e-13, 1, 0, 0, 0, 1;
  EXPECT_EQ(Rotation::from_rotvec(Vector3d(0, 0, 1e-13)).as_matrix(), first_order);
}

TEST(Trnorm, RestoresAnOrthonormalRotationKeepingTheApproachAxis) {
  Matrix3d noisy = reference("xyz", {20, -30, 50});
  noisy(0, 0) += 1e-3;
  noisy(1, 2) -= 2e-3;
  noisy.col(2) *= 1.5;
  const Matrix3d r = trnorm(noisy);
  EXPECT_TRUE((r.transpose() * r).isApprox(Matrix3d::Identity(), 1e-14));
  EXPECT_NEAR(r.determinant(), 1.0, 1e-14);
  EXPECT_TRUE(r.col(2).isApprox(noisy.col(2).normalized(), 1e-14));
  EXPECT_TRUE(r.isApprox(reference("xyz", {20, -30, 50}), 5e-3));
}

TEST(Trnorm, TransformGetsAFreshBottomRow) {
  // The filler of 7 makes a bottom row copied from the input show up.
  Eigen::Matrix4d T = Eigen::Matrix4d::Constant(7.0);
  T.topLeftCorner<3, 3>() = az(0.4);
  T.topRightCorner<3, 1>() = Vector3d(0.1, -0.2, 0.3);
  const Eigen::Matrix4d out = trnorm(T);
  EXPECT_EQ(out.row(3), Eigen::RowVector4d(0, 0, 0, 1));
  EXPECT_EQ(Vector3d(out.topRightCorner<3, 1>()), Vector3d(0.1, -0.2, 0.3));
  EXPECT_TRUE(Matrix3d(out.topLeftCorner<3, 3>()).isApprox(az(0.4), 1e-14));
}

TEST(Quaternions, EveryBranchOfTheTraceMethodRoundTrips) {
  // Positive trace, then half turns that make x, y and z the largest element.
  const std::vector<Matrix3d> rotations = {
      reference("xyz", {10, 20, 30}), ax(PI), ay(PI), az(PI), reference("xyz", {170, 5, -10}),
      reference("xyz", {5, 175, 20})};
  for (const Matrix3d& R : rotations) {
    const Quaternion q = detail::r2q(R);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    // Compared as matrices because q and -q stand for the same rotation, so the sign of the
    // quaternion is free.
    EXPECT_TRUE(detail::q2r(q).isApprox(R, 1e-12)) << R;
  }
}

TEST(Quaternions, SlerpEndsAreReturnedUnchanged) {
  // Normalising either end would change these lengths of 2 and 3 and fail the exact comparison.
  const Quaternion q0(2, 0, 0, 0), q1(0, 0, 0, -3);  // deliberately not unit
  EXPECT_EQ(detail::qslerp(q0, q1, 0.0), q0);
  EXPECT_EQ(detail::qslerp(q0, q1, 1.0), q1);
}

// A turn of 200 degrees is the same as -160, so halfway is -80; the long way round would give 100.
TEST(SE3Interp, TurnsTheShortWayRound) {
  const SE3 mid = SE3().interp(SE3::Rz(200, "deg"), 0.5);
  EXPECT_TRUE(mid.R().isApprox(az(-80 * DEG), 1e-12)) << mid;
}

TEST(SE3Interp, TranslationIsLinearAndRotationRebuilt) {
  // Scaling one element makes this matrix slightly non-orthonormal. Interpolating at 0 must still
  // give a proper rotation, so the input cannot simply be handed back.
  Matrix3d almost = az(0.3);
  almost(0, 0) *= 1.001;
  const SE3 a = SE3::Rt(almost, Vector3d(0, 0, 0));
  const SE3 b = SE3::Rt(ax(0.5), Vector3d(0.4, -0.2, 0.1));

  const SE3 at0 = a.interp(b, 0.0);
  EXPECT_TRUE((at0.R().transpose() * at0.R()).isApprox(Matrix3d::Identity(), 1e-14));
  EXPECT_TRUE(b.interp(b, 1.0).R().isApprox(ax(0.5), 1e-14));
  EXPECT_TRUE(a.interp(b, 0.25).t().isApprox(Vector3d(0.1, -0.05, 0.025), 1e-15));

  // Between equal poses the angle is zero, where the usual slerp formula would divide by the sine
  // of zero.
  const SE3 same = b.interp(b, 0.5);
  EXPECT_EQ(same.t(), b.t());
  EXPECT_TRUE(same.R().isApprox(ax(0.5), 1e-14));
}

TEST(SE3, BuildersProductsAndInverse) {
  EXPECT_TRUE(SE3::Rx(90, "deg").A.isApprox(SE3::Rx(PI / 2).A, 1e-15));
  EXPECT_TRUE(SE3::Ry(-30, "deg").R().isApprox(ay(-PI / 6), 1e-15));

  // Left operand first: translate, then rotate in the moved frame.
  const SE3 moved = SE3::Tx(0.5) * SE3::Rz(PI / 2);
  EXPECT_TRUE(moved.t().isApprox(Vector3d(0.5, 0, 0)));
  // The rotation comes first here, so the shift along x is carried onto y.
  const SE3 turned = SE3::Rz(PI / 2) * SE3::Tx(0.5);
  EXPECT_TRUE(turned.t().isApprox(Vector3d(0, 0.5, 0)));

  const SE3 pose = SE3::Rt(reference("zyx", {15, -25, 35}), Vector3d(0.1, 0.2, -0.3));
  EXPECT_TRUE((pose * pose.inv()).A.isApprox(Eigen::Matrix4d::Identity(), 1e-14));
  EXPECT_EQ((SE3::Tx(1) * SE3::Ty(2) * SE3::Tz(3)).t(), Vector3d(1, 2, 3));
}

// Each number has six decimals and a width of ten, with a space between columns. The cosine of PI
// / 2 comes out near 6e-17 and must print as plain zero.
TEST(SE3, TextForm) {
  const SE3 pose = SE3::Tx(0.1) * SE3::Rz(PI / 2);
  EXPECT_EQ(pose.str(),
            "SE3(\n"
            "[[  0.000000  -1.000000   0.000000   0.100000]\n"
            " [  1.000000   0.000000   0.000000   0.000000]\n"
            " [  0.000000   0.000000   1.000000   0.000000]\n"
            " [  0.000000   0.000000   0.000000   1.000000]]\n"
            ")");
}

}  // namespace
}  // namespace quorvel::kinematics

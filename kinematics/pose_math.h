// Rigid-body maths of the controller: the 4x4 rigid transform SE3, the 3x3
// rotation Rotation, the re-orthonormalisation trnorm and the quaternion
// helpers behind pose interpolation.
//
// Everything is double precision and stateless: every operation works on its
// arguments and returns new values, so any number of threads may call it at
// once. Angles are radians unless an operation takes a unit or a `degrees`
// flag; translations are in the caller's length unit (metres throughout the
// controller, the unit of the IK library).
//
// Euler angles are extrinsic: the sequence names the fixed axes in the order
// the rotations are applied, so "xyz" with (a, b, c) is Rz(c)*Ry(b)*Rx(a).
//
// Bad input throws std::invalid_argument with a message naming the fault;
// non-finite numbers (nan, inf) are refused the same way.
#pragma once

#include <array>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <Eigen/Core>

namespace quorvel::kinematics {

// Quaternion in the order w, x, y, z (scalar first). The helpers below do not
// normalise; SE3::interp normalises its result.
using Quaternion = Eigen::Vector4d;

class Rotation {
 public:
  // Holds the matrix unchanged (no check). The class constructors below are
  // the usual way to build one.
  explicit Rotation(const Eigen::Matrix3d& matrix) : matrix_(matrix) {}

  static Rotation from_matrix(const Eigen::Matrix3d& matrix);
  // seq: three of the letters x, y, z in lower case (repeats allowed).
  static Rotation from_euler(std::string_view seq, const Eigen::Vector3d& angles, bool degrees = false);
  // The same for angles of dynamic length (from a client's request): anything
  // but three values is refused.
  static Rotation from_euler(std::string_view seq, std::span<const double> angles, bool degrees = false);
  // Rodrigues' formula; below 1e-12 rad the first-order matrix.
  static Rotation from_rotvec(const Eigen::Vector3d& rotvec, bool degrees = false);
  static Rotation from_rotvec(std::span<const double> rotvec, bool degrees = false);

  // The held matrix itself.
  const Eigen::Matrix3d& as_matrix() const { return matrix_; }

  // (alpha, beta, gamma) for seq "xyz" (R = Rz(g)*Ry(b)*Rx(a)) or "zyx"
  // (R = Rx(g)*Ry(b)*Rz(a)). beta lies in [-90, 90] degrees, alpha and gamma
  // in [-180, 180]; at gimbal lock (cos beta < 1e-7) gamma is 0.
  Eigen::Vector3d as_euler(std::string_view seq, bool degrees = false) const;

 private:
  Eigen::Matrix3d matrix_;
};

class SE3 {
 public:
  // Rotation block in rows/columns 0-2, translation in column 3, bottom row
  // [0, 0, 0, 1] when built by this module. Nothing checks that a matrix given
  // to the constructor is a rigid transform.
  Eigen::Matrix4d A = Eigen::Matrix4d::Identity();

  SE3() = default;
  explicit SE3(const Eigen::Matrix4d& matrix) : A(matrix) {}

  static SE3 Rt(const Eigen::Matrix3d& R, const Eigen::Vector3d& t);
  static SE3 Tx(double x);
  static SE3 Ty(double y);
  static SE3 Tz(double z);
  // unit: "rad" or "deg".
  static SE3 Rx(double theta, std::string_view unit = "rad");
  static SE3 Ry(double theta, std::string_view unit = "rad");
  static SE3 Rz(double theta, std::string_view unit = "rad");

  Eigen::Matrix3d R() const { return A.topLeftCorner<3, 3>(); }
  Eigen::Vector3d t() const { return A.topRightCorner<3, 1>(); }

  SE3 operator*(const SE3& other) const { return SE3(A * other.A); }
  SE3 inv() const;

  // Pose at fraction s in [0, 1] between this pose and end: slerp of the
  // orientation the short way round, linear translation. The rotation is
  // always rebuilt from a normalised quaternion, even at s = 0.
  SE3 interp(const SE3& end, double s) const;

  // "SE3(", a line break, the matrix with 6 decimals (tiny values as zero), ")".
  std::string str() const;
};

std::ostream& operator<<(std::ostream& os, const SE3& pose);

// Re-orthonormalises a rotation (or the rotation block of a transform):
// n = o x a, o = a x n from the input's columns o (1) and a (2), each column
// scaled to unit length. A 4x4 result carries the input's translation over a
// fresh bottom row [0, 0, 0, 1]. A (near) zero column throws "zero-norm vector".
Eigen::Matrix3d trnorm(const Eigen::Matrix3d& R);
Eigen::Matrix4d trnorm(const Eigen::Matrix4d& T);
// Any other fixed-size 3x3 or 4x4 expression (a block, a product).
template <typename Derived>
auto trnorm(const Eigen::MatrixBase<Derived>& m) {
  constexpr int rows = Derived::RowsAtCompileTime, cols = Derived::ColsAtCompileTime;
  static_assert((rows == 3 && cols == 3) || (rows == 4 && cols == 4), "trnorm expects SO(3) or SE(3)");
  if constexpr (rows == 3) {
    return trnorm(Eigen::Matrix3d(m));
  } else {
    return trnorm(Eigen::Matrix4d(m));
  }
}

// Helpers of the pose maths, public for the path solver and the tests.
namespace detail {

inline constexpr double LOCK_EPS = 1e-7;                              // gimbal-lock limit of as_euler
inline constexpr double SLERP_EPS = 20 * 2.220446049250313e-16;       // smallest angle interpolated
inline constexpr double ZERO_NORM_EPS = 100 * 2.220446049250313e-16;  // limit of unitvec

Eigen::Matrix3d rotx(double t);
Eigen::Matrix3d roty(double t);
Eigen::Matrix3d rotz(double t);
// The elementary rotation for the letter 'x', 'y' or 'z'.
Eigen::Matrix3d axis_rot(char axis, double t);

// unit "rad" returns angle, "deg" converts; anything else throws.
double to_rad(double angle, std::string_view unit);
// Quaternion of a rotation by the trace method (not normalised).
Quaternion r2q(const Eigen::Matrix3d& R);
// Rotation of a quaternion by the unit-quaternion formula (not normalised first).
Eigen::Matrix3d q2r(const Quaternion& q);
// Spherical interpolation the short way round; s = 0 and s = 1 return the
// end points unchanged, angles below SLERP_EPS return q0.
Quaternion qslerp(const Quaternion& q0, const Quaternion& q1, double s);
// v scaled to unit length; throws "zero-norm vector" below ZERO_NORM_EPS.
Eigen::Vector3d unitvec(const Eigen::Vector3d& v);

}  // namespace detail
}  // namespace quorvel::kinematics

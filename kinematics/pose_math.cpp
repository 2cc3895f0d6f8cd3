/*
 * Converts between Euler angles, rotation vectors, matrices and quaternions, and assembles
 * rotations and translations into 4x4 poses. The Euler and rotation-vector builders check their
 * input before any arithmetic. Euler angles go through axis_rot to the elementary matrices that
 * Rx, Ry and Rz of SE3 also use. interp takes both orientations to quaternions with r2q, blends
 * them with qslerp, normalises and returns through q2r, while the translation is blended on its
 * own. trnorm stands apart and squares up a matrix that has drifted from a true rotation.
 */
#include "kinematics/pose_math.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <ostream>
#include <stdexcept>

#include <Eigen/Geometry>

#include "common/angles.h"
#include "common/py_format.h"

namespace quorvel::kinematics {
namespace {

// The noreturn mark lets axis_rot and to_rad end in this call with no return value after it.
[[noreturn]] void value_error(const std::string& message) { throw std::invalid_argument(message); }

// Takes any dense Eigen expression, so trnorm can pass a block of a transform; what becomes the
// subject of the message.
template <typename Derived>
void require_finite(const Eigen::DenseBase<Derived>& values, const char* what) {
  if (!values.allFinite()) value_error(std::string(what) + " must be finite numbers");
}

// Length in characters of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A length written as a one-dimensional array shape: 4 gives "(4,)".
std::string vector_shape(std::size_t n) { return "(" + std::to_string(n) + ",)"; }

// Leaves seq as exactly three ASCII bytes, which euler_to_rotation relies on when it indexes
// seq[0] to seq[2]. Three multi-byte characters pass the length test but fail the letter test.
void check_euler_seq(std::string_view seq) {
  if (char_count(seq) != 3) value_error("seq must be a 3-character string, got " + quote_text(seq));
  // A pass of its own, so that a capital is reported as such even behind another wrong letter:
  // "aXy" gets this message, not the next one.
  for (char c : seq) {
    if (c >= 'A' && c <= 'Z') {
      value_error("only extrinsic (lowercase) sequences are supported, got " + quote_text(seq));
    }
  }
  for (char c : seq) {
    if (c != 'x' && c != 'y' && c != 'z') {
      value_error("seq must consist of x/y/z, got " + quote_text(seq));
    }
  }
}

Rotation euler_to_rotation(std::string_view seq, Eigen::Vector3d angles, bool degrees) {
  require_finite(angles, "Euler angles");
  if (degrees) angles *= DEG_TO_RAD;
  // The last letter stands leftmost because a matrix product acts on a vector from the right, so
  // seq[0] turns it first.
  return Rotation(detail::axis_rot(seq[2], angles[2]) * detail::axis_rot(seq[1], angles[1]) *
                  detail::axis_rot(seq[0], angles[0]));
}

Rotation rotvec_to_rotation(Eigen::Vector3d v, bool degrees) {
  require_finite(v, "rotation vector");
  if (degrees) v *= DEG_TO_RAD;
  const double theta = v.norm();
  Eigen::Matrix3d m;
  // A zero vector has no axis to divide out; here it gives the identity.
  if (theta < 1e-12) {
    m << 1, -v.z(), v.y(),  //
        v.z(), 1, -v.x(),   //
        -v.y(), v.x(), 1;
    return Rotation(m);
  }
  // k is the unit axis and C is 1 - cos. For a quarter turn about z, c = 0, s = 1 and C = 1, which
  // gives the rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
  const Eigen::Vector3d k = v / theta;
  const double x = k.x(), y = k.y(), z = k.z();
  const double c = std::cos(theta), s = std::sin(theta), C = 1 - c;
  m << x * x * C + c, x * y * C - z * s, x * z * C + y * s,  //
      x * y * C + z * s, y * y * C + c, y * z * C - x * s,   //
      x * z * C - y * s, y * z * C + x * s, z * z * C + c;
  return Rotation(m);
}

// SE3 starts as the identity, so the translation and bottom row are already right. Nothing is
// checked here: Rt and the axis builders test their values first.
SE3 pure_rotation(const Eigen::Matrix3d& R) {
  SE3 pose;
  pose.A.topLeftCorner<3, 3>() = R;
  return pose;
}

// axis is the row, 0 to 2, within the translation column.
SE3 pure_translation(int axis, double d) {
  if (!std::isfinite(d)) value_error("translation must be a finite number");
  SE3 pose;
  pose.A(axis, 3) = d;
  return pose;
}

// Converts before testing, so a wrong unit is reported even when the angle is NaN.
double finite_angle(double theta, std::string_view unit) {
  const double rad = detail::to_rad(theta, unit);
  if (!std::isfinite(rad)) value_error("angle must be a finite number");
  return rad;
}

}  // namespace

// ---- Rotation -------------------------------------------------------------

Rotation Rotation::from_matrix(const Eigen::Matrix3d& matrix) { return Rotation(matrix); }

Rotation Rotation::from_euler(std::string_view seq, const Eigen::Vector3d& angles, bool degrees) {
  check_euler_seq(seq);
  return euler_to_rotation(seq, angles, degrees);
}

Rotation Rotation::from_euler(std::string_view seq, std::span<const double> angles, bool degrees) {
  check_euler_seq(seq);
  // Must come before the span is indexed. A wrong seq is reported ahead of a wrong count.
  if (angles.size() != 3) {
    value_error("expecting 3 angles for a single rotation, got shape " + vector_shape(angles.size()));
  }
  return euler_to_rotation(seq, Eigen::Vector3d(angles[0], angles[1], angles[2]), degrees);
}

Rotation Rotation::from_rotvec(const Eigen::Vector3d& rotvec, bool degrees) {
  return rotvec_to_rotation(rotvec, degrees);
}

Rotation Rotation::from_rotvec(std::span<const double> rotvec, bool degrees) {
  if (rotvec.size() != 3) {
    value_error("expecting a single 3-vector, got shape " + vector_shape(rotvec.size()));
  }
  return rotvec_to_rotation(Eigen::Vector3d(rotvec[0], rotvec[1], rotvec[2]), degrees);
}

Eigen::Vector3d Rotation::as_euler(std::string_view seq, bool degrees) const {
  const Eigen::Matrix3d& m = matrix_;
  double alpha = 0, beta = 0, gamma = 0;
  if (seq == "xyz") {
    // cb is the size of cos beta and so not negative, which keeps beta within a quarter turn
    // either way.
    const double cb = std::hypot(m(2, 1), m(2, 2));
    beta = std::atan2(-m(2, 0), cb);
    // At lock the entries used in the other branch are close to zero and only a combination of
    // alpha and gamma is fixed, so alpha takes all of it. With beta 90, alpha 30 and gamma 10 the
    // result is (20, 90, 0), the same rotation. The sign of m(2, 0) tells beta = 90 from beta =
    // -90.
    if (cb < detail::LOCK_EPS) {
      alpha = m(2, 0) < 0 ? std::atan2(m(0, 1), m(1, 1)) : std::atan2(-m(0, 1), m(1, 1));
    } else {
      alpha = std::atan2(m(2, 1), m(2, 2));
      gamma = std::atan2(m(1, 0), m(0, 0));
    }
  } else if (seq == "zyx") {
    const double cb = std::hypot(m(0, 0), m(0, 1));
    beta = std::atan2(m(0, 2), cb);
    if (cb < detail::LOCK_EPS) {
      // With gamma at 0 these entries are sin alpha and cos alpha for either sign of beta, so no
      // split as in "xyz" is needed.
      alpha = std::atan2(m(1, 0), m(1, 1));
    } else {
      alpha = std::atan2(-m(0, 1), m(0, 0));
      gamma = std::atan2(-m(1, 2), m(2, 2));
    }
  } else {
    value_error("as_euler only supports 'xyz' and 'zyx' here, got " + quote_text(seq) +
                ". 如需其他欧拉角顺序，请在本模块中新增对应分支，不要在调用处变通处理。");
  }
  Eigen::Vector3d angles(alpha, beta, gamma);
  if (degrees) angles *= RAD_TO_DEG;
  return angles;
}

// ---- SE3 ------------------------------------------------------------------

SE3 SE3::Rt(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  require_finite(R, "rotation");
  require_finite(t, "translation");
  SE3 pose = pure_rotation(R);
  pose.A.topRightCorner<3, 1>() = t;
  return pose;
}

SE3 SE3::Tx(double x) { return pure_translation(0, x); }
SE3 SE3::Ty(double y) { return pure_translation(1, y); }
SE3 SE3::Tz(double z) { return pure_translation(2, z); }
SE3 SE3::Rx(double theta, std::string_view unit) {
  return pure_rotation(detail::rotx(finite_angle(theta, unit)));
}
SE3 SE3::Ry(double theta, std::string_view unit) {
  return pure_rotation(detail::roty(finite_angle(theta, unit)));
}
SE3 SE3::Rz(double theta, std::string_view unit) {
  return pure_rotation(detail::rotz(finite_angle(theta, unit)));
}

// Solves p = R*x + t for x, giving R^T*p - R^T*t. The transpose is the inverse only while the
// rotation block is orthonormal.
SE3 SE3::inv() const {
  const Eigen::Matrix3d Rt_ = R().transpose();
  SE3 out = pure_rotation(Rt_);
  out.A.topRightCorner<3, 1>() = -Rt_ * t();
  return out;
}

SE3 SE3::interp(const SE3& end, double s) const {
  // Written as a negated range so that NaN is refused too.
  if (!(s >= 0.0 && s <= 1.0)) value_error("s outside interval [0,1]");
  Quaternion q = detail::qslerp(detail::r2q(R()), detail::r2q(end.R()), s);
  // q2r is exact only for unit length, and rounding in r2q and the blend can leave q slightly off
  // it.
  q /= q.norm();
  SE3 out = pure_rotation(detail::q2r(q));
  out.A.topRightCorner<3, 1>() = t() * (1.0 - s) + s * end.t();
  return out;
}

std::string SE3::str() const {
  std::string out = "SE3(\n[";
  char buf[64];
  for (int r = 0; r < 4; ++r) {
    out += r == 0 ? "[" : " [";
    for (int c = 0; c < 4; ++c) {
      double v = A(r, c);
      if (std::abs(v) < 5e-7) v = 0.0;  // tiny values (and -0) print as zero
      std::snprintf(buf, sizeof buf, "%s%10.6f", c == 0 ? "" : " ", v);
      out += buf;
    }
    out += r == 3 ? "]]" : "]\n";
  }
  return out + "\n)";
}

std::ostream& operator<<(std::ostream& os, const SE3& pose) { return os << pose.str(); }

// ---- trnorm ---------------------------------------------------------------

Eigen::Matrix3d trnorm(const Eigen::Matrix3d& R) {
  require_finite(R, "rotation");
  // Column 2 keeps its direction, column 1 gives up its part along it, and column 0 of the input
  // is ignored. With o = (0, 1, 0.1) and a = (0, 0, 1), n is (1, 0, 0) and o becomes (0, 1, 0).
  const Eigen::Vector3d a = R.col(2);
  const Eigen::Vector3d n = R.col(1).cross(a);
  const Eigen::Vector3d o = a.cross(n);
  Eigen::Matrix3d out;
  out.col(0) = detail::unitvec(n);
  out.col(1) = detail::unitvec(o);
  out.col(2) = detail::unitvec(a);
  return out;
}

Eigen::Matrix4d trnorm(const Eigen::Matrix4d& T) {
  require_finite(T.topRows<3>(), "transform");
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = trnorm(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
  out.topRightCorner<3, 1>() = T.topRightCorner<3, 1>();
  return out;
}

// ---- helpers --------------------------------------------------------------

namespace detail {

Eigen::Matrix3d rotx(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Eigen::Matrix3d() << 1, 0, 0, 0, c, -s, 0, s, c).finished();
}

Eigen::Matrix3d roty(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Eigen::Matrix3d() << c, 0, s, 0, 1, 0, -s, 0, c).finished();
}

Eigen::Matrix3d rotz(double t) {
  const double c = std::cos(t), s = std::sin(t);
  return (Eigen::Matrix3d() << c, -s, 0, s, c, 0, 0, 0, 1).finished();
}

Eigen::Matrix3d axis_rot(char axis, double t) {
  switch (axis) {
    case 'x': return rotx(t);
    case 'y': return roty(t);
    case 'z': return rotz(t);
    default: value_error(std::string("no elementary rotation about axis ") + axis);
  }
}

double to_rad(double angle, std::string_view unit) {
  if (unit == "rad") return angle;
  if (unit == "deg") return angle * DEG_TO_RAD;
  value_error("unit must be 'rad' or 'deg', got " + quote_text(unit));
}

// Each branch divides by four times the component it finds first, chosen large enough that s is at
// least 2. A half turn about z has trace -1 and takes the last branch: s = 4, so z = 1 and w = 0.
Quaternion r2q(const Eigen::Matrix3d& R) {
  const double tr = R(0, 0) + R(1, 1) + R(2, 2);
  if (tr > 0) {
    const double s = 2 * std::sqrt(tr + 1);
    return {s / 4, (R(2, 1) - R(1, 2)) / s, (R(0, 2) - R(2, 0)) / s, (R(1, 0) - R(0, 1)) / s};
  }
  if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
    const double s = 2 * std::sqrt(1 + R(0, 0) - R(1, 1) - R(2, 2));
    return {(R(2, 1) - R(1, 2)) / s, s / 4, (R(0, 1) + R(1, 0)) / s, (R(0, 2) + R(2, 0)) / s};
  }
  if (R(1, 1) > R(2, 2)) {
    const double s = 2 * std::sqrt(1 + R(1, 1) - R(0, 0) - R(2, 2));
    return {(R(0, 2) - R(2, 0)) / s, (R(0, 1) + R(1, 0)) / s, s / 4, (R(1, 2) + R(2, 1)) / s};
  }
  const double s = 2 * std::sqrt(1 + R(2, 2) - R(0, 0) - R(1, 1));
  return {(R(1, 0) - R(0, 1)) / s, (R(0, 2) + R(2, 0)) / s, (R(1, 2) + R(2, 1)) / s, s / 4};
}

Eigen::Matrix3d q2r(const Quaternion& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  Eigen::Matrix3d m;
  m << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return m;
}

Quaternion qslerp(const Quaternion& q0, const Quaternion& q1, double s) {
  if (s == 0.0) return q0;
  if (s == 1.0) return q1;
  Quaternion start = q0;
  double d = start.dot(q1);
  // q and -q are the same rotation, so flipping one end picks the shorter arc: d = -0.5 would mean
  // 120 degrees, 0.5 means 60.
  if (d < 0) {
    start = -start;
    d = -d;
  }
  // Rounding can push d just past 1, where acos would give NaN.
  const double theta = std::acos(std::clamp(d, -1.0, 1.0));
  if (std::abs(theta) > SLERP_EPS) {
    return (start * std::sin((1 - s) * theta) + q1 * std::sin(s * theta)) / std::sin(theta);
  }
  // Too small an angle to divide by its sine; start may be the negated q0, still the same
  // rotation.
  return start;
}

Eigen::Vector3d unitvec(const Eigen::Vector3d& v) {
  const double n = v.norm();
  // trnorm also relies on this to refuse parallel columns o and a, whose cross product is zero.
  if (n < ZERO_NORM_EPS) value_error("zero-norm vector");
  return v / n;
}

}  // namespace detail
}  // namespace quorvel::kinematics

// Helpers shared by the solver tests.
#pragma once

#include <array>
#include <cmath>
#include <limits>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/ikfast.h"

namespace quorvel::mervane::test {

inline const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

struct Pose {
  std::array<double, 3> p{};
  std::array<double, 9> r{};
};

inline Pose Fk(const std::array<double, 6>& q) {
  Pose pose;
  ikfast_compute_fk(q.data(), pose.p.data(), pose.r.data());
  return pose;
}

// Largest element difference of two poses.
inline double PoseError(const Pose& a, const Pose& b) {
  double e = 0;
  for (int k = 0; k < 3; ++k) e = std::fmax(e, std::fabs(a.p[k] - b.p[k]));
  for (int k = 0; k < 9; ++k) e = std::fmax(e, std::fabs(a.r[k] - b.r[k]));
  return e;
}

// Rz(j3) Rx(-j4) Rz(j5), row-major: the wrist stage's residual rotation of an
// exact wrist solution.
inline std::array<double, 9> WristResidual(double j3, double j4, double j5) {
  const double c3 = std::cos(j3), s3 = std::sin(j3), c4 = std::cos(j4), s4 = std::sin(j4);
  const double c5 = std::cos(j5), s5 = std::sin(j5);
  return {c3 * c5 - s3 * c4 * s5,
          -c3 * s5 - s3 * c4 * c5,
          -s3 * s4,
          s3 * c5 + c3 * c4 * s5,
          c3 * c4 * c5 - s3 * s5,
          c3 * s4,
          -s4 * s5,
          -s4 * c5,
          c4};
}

// Largest joint difference, each taken modulo a full turn.
inline double JointDistance(const double* a, const double* b) {
  double d = 0;
  for (int k = 0; k < 6; ++k) d = std::fmax(d, std::fabs(std::remainder(a[k] - b[k], 2 * M_PI)));
  return d;
}

}  // namespace quorvel::mervane::test

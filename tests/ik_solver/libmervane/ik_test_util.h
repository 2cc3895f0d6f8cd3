// Helpers shared by the solver tests.
#pragma once

#include <array>
#include <cmath>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/ikfast.h"

namespace quorvel::mervane::test {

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

// Largest joint difference, each taken modulo a full turn.
inline double JointDistance(const double* a, const double* b) {
  double d = 0;
  for (int k = 0; k < 6; ++k) d = std::fmax(d, std::fabs(std::remainder(a[k] - b[k], 2 * M_PI)));
  return d;
}

}  // namespace quorvel::mervane::test

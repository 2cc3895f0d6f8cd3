// The five C entry points of libmervane.
#include "ik_solver/libmervane/entry_points.h"

#include <cmath>

#include "ik_solver/libmervane/closed_form.h"
#include "ik_solver/libmervane/ikfast.h"
#include "ik_solver/libmervane/solver_interface.h"

using namespace quorvel::mervane;

namespace quorvel::mervane {

int ComputeIkByWalk(const IkReal* position, const IkReal* rotation, IkReal* solutions, int* count) {
  // ikfast_compute_ik returns this result straight to C callers, so no exception may get past this
  // block.
  try {
    IkSolutionList<IkReal> list;
    if (!ComputeIk(position, rotation, nullptr, list) || list.GetNumSolutions() == 0) {
      *count = 0;
      return 0;
    }
    CopyRows(list, solutions, count);
    return 1;
  } catch (...) {
    // Every failure of the solver, of any type, means "no solution".
    *count = 0;
    return 0;
  }
}

}  // namespace quorvel::mervane

extern "C" {

int ikfast_get_num_joints(void) { return GetNumJoints(); }

void ikfast_compute_fk(const double* joints, double* position, double* rotation) {
  ComputeFk(joints, position, rotation);
}

int ikfast_compute_ik(const double* position, const double* rotation, double* solutions, int* count) {
  const int rows = SolveClosedForm(position, rotation, solutions);
  // Test this before storing the count: HAND_OFF is -1, not a row count. Zero rows is a final
  // answer and does not start the walk.
  if (rows == HAND_OFF) return ComputeIkByWalk(position, rotation, solutions, count);
  *count = rows;
  return rows > 0 ? 1 : 0;
}

void ikfast_rot_to_quat(const double* m, double* q) {
  const double t = (m[0] + m[4]) + m[8];
  double w, x, y, z;
  // For a rotation t + 1 is 4w², so s is 1 / (4w); the identity gives t = 3, s = 0.25, w = 1.
  if (t > 0) {
    const double s = 0.5 / std::sqrt(t + 1);
    w = 0.25 / s;
    x = (m[7] - m[5]) * s;
    y = (m[2] - m[6]) * s;
    z = (m[3] - m[1]) * s;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = 2 * std::sqrt(((1 + m[0]) - m[4]) - m[8]);
    w = (m[7] - m[5]) / s;
    x = 0.25 * s;
    y = (m[1] + m[3]) / s;
    z = (m[2] + m[6]) / s;
  } else if (m[4] > m[8]) {
    const double s = 2 * std::sqrt(((1 + m[4]) - m[0]) - m[8]);
    w = (m[2] - m[6]) / s;
    x = (m[1] + m[3]) / s;
    y = 0.25 * s;
    z = (m[5] + m[7]) / s;
  } else {
    const double s = 2 * std::sqrt(((1 + m[8]) - m[0]) - m[4]);
    w = (m[3] - m[1]) / s;
    x = (m[2] + m[6]) / s;
    y = (m[5] + m[7]) / s;
    z = 0.25 * s;
  }
  q[0] = w;
  q[1] = x;
  q[2] = y;
  q[3] = z;
}

// Expects a unit quaternion, since nothing is normalised here: (0, 2, 0, 0) would give r[4] = -7.
// q and -q give the same matrix.
void ikfast_quat_to_rot(const double* q, double* r) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  r[0] = 1 - 2 * (y * y + z * z);
  r[1] = 2 * (x * y - w * z);
  r[2] = 2 * (x * z + w * y);
  r[3] = 2 * (x * y + w * z);
  r[4] = 1 - 2 * (x * x + z * z);
  r[5] = 2 * (y * z - w * x);
  r[6] = 2 * (x * z - w * y);
  r[7] = 2 * (y * z + w * x);
  r[8] = 1 - 2 * (x * x + y * y);
}

}  // extern "C"

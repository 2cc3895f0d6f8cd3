// Forward kinematics of the chain and the constants of the solver interface.
#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/numeric.h"
#include "ik_solver/libmervane/solver_interface.h"

namespace quorvel::mervane {

// R = Rz(j0) Ry(j1 + j2) Rx(j3) Ry(j4) Rx(j5) T, where the tool turn T has
// rows (0, 0, 1), (0, -1, 0), (1, 0, 0); the flange lies 0.055 m from the
// wrist centre along the tool z axis.
void ComputeFk(const IkReal* joints, IkReal* eetrans, IkReal* eerot) {
  const IkReal c0 = IKcos(joints[0]), s0 = IKsin(joints[0]);
  const IkReal c1 = IKcos(joints[1]), s1 = IKsin(joints[1]);
  const IkReal c2 = IKcos(joints[2]), s2 = IKsin(joints[2]);
  const IkReal c3 = IKcos(joints[3]), s3 = IKsin(joints[3]);
  const IkReal c4 = IKcos(joints[4]), s4 = IKsin(joints[4]);
  const IkReal c5 = IKcos(joints[5]), s5 = IKsin(joints[5]);
  const IkReal c12 = c1 * c2 - s1 * s2;
  const IkReal s12 = s1 * c2 + c1 * s2;

  // Wrist rotation W = Rx(j3) Ry(j4) Rx(j5); the tool columns are
  // (W col 2, -W col 1, W col 0).
  const IkReal w00 = c4, w01 = s4 * s5, w02 = s4 * c5;
  const IkReal w10 = s3 * s4, w11 = c3 * c5 - s3 * c4 * s5, w12 = -c3 * s5 - s3 * c4 * c5;
  const IkReal w20 = -c3 * s4, w21 = s3 * c5 + c3 * c4 * s5, w22 = c3 * c4 * c5 - s3 * s5;
  const IkReal tool[3][3] = {{w02, -w01, w00}, {w12, -w11, w10}, {w22, -w21, w20}};
  for (int col = 0; col < 3; ++col) {
    // Ry(j1 + j2), then Rz(j0).
    const IkReal x = c12 * tool[0][col] + s12 * tool[2][col];
    const IkReal y = tool[1][col];
    const IkReal z = -s12 * tool[0][col] + c12 * tool[2][col];
    eerot[col] = c0 * x - s0 * y;
    eerot[3 + col] = s0 * x + c0 * y;
    eerot[6 + col] = z;
  }

  const IkReal a = 0.19199959 + 0.055 * c4;
  const IkReal b = 0.056 - 0.055 * c3 * s4;
  const IkReal qx = 0.055 + 0.2 * s1 + c12 * a + s12 * b;
  const IkReal qy = 0.055 * s3 * s4;
  const IkReal qz = 0.166 + 0.2 * c1 - s12 * a + c12 * b;
  eetrans[0] = c0 * qx - s0 * qy;
  eetrans[1] = s0 * qx + c0 * qy;
  eetrans[2] = qz;
}

bool ComputeIk(const IkReal* eetrans, const IkReal* eerot, const IkReal* pfree,
               IkSolutionListBase<IkReal>& solutions) {
  IKSolver solver;
  return solver.ComputeIk(eetrans, eerot, pfree, solutions);
}

bool ComputeIk2(const IkReal* eetrans, const IkReal* eerot, const IkReal* pfree,
                IkSolutionListBase<IkReal>& solutions, void* /*manipulator*/) {
  return ComputeIk(eetrans, eerot, pfree, solutions);
}

int GetNumJoints() { return 6; }
int GetNumFreeParameters() { return 0; }
const int* GetFreeParameters() { return nullptr; }
int GetIkRealSize() { return sizeof(IkReal); }
int GetIkType() { return 0x67000001; }
const char* GetKinematicsHash() { return "d9435514226c04e46d3ac3fedb7b0a25"; }
const char* GetIkFastVersion() { return "0x10000049"; }

}  // namespace quorvel::mervane

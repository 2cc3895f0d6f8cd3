// A stand-in for libmervane with the same five C entry points, for testing
// the binding's run-time loading. FK puts joints 1-3 (rad) into the position
// and returns the identity rotation; IK answers that pose with one solution.
// Built without MERVANE_STUB_COMPLETE it lacks ikfast_quat_to_rot.
#include <cstring>

extern "C" {

int ikfast_get_num_joints() { return 6; }

void ikfast_compute_fk(const double* joints, double* translation, double* rotation) {
  for (int i = 0; i < 3; ++i) translation[i] = joints[i];
  for (int i = 0; i < 9; ++i) rotation[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

int ikfast_compute_ik(const double* translation, const double* /*rotation*/, double* solutions, int* count) {
  for (int i = 0; i < 3; ++i) solutions[i] = translation[i];
  for (int i = 3; i < 6; ++i) solutions[i] = 0.0;
  *count = 1;
  return 1;
}

void ikfast_rot_to_quat(const double* /*rotation*/, double* quaternion) {
  const double q[4] = {1, 0, 0, 0};
  std::memcpy(quaternion, q, sizeof q);
}

#ifdef MERVANE_STUB_COMPLETE
void ikfast_quat_to_rot(const double* /*quaternion*/, double* rotation) {
  for (int i = 0; i < 9; ++i) rotation[i] = (i % 4 == 0) ? 1.0 : 0.0;
}
#endif
}

// The five plain C entry points of libmervane. Arrays belong to the caller:
// joints 6 doubles (rad), position 3 doubles (m), rotation 9 doubles
// row-major, quaternion 4 doubles (w, x, y, z), solutions 8 rows of 6.
#pragma once

#include "ik_solver/libmervane/export.h"

#ifdef __cplusplus
extern "C" {
#endif

MERVANE_API int ikfast_get_num_joints(void);
MERVANE_API void ikfast_compute_fk(const double* joints, double* position, double* rotation);
// Returns 1 and writes up to 8 rows with their number in *count, or returns 0
// with *count = 0 and the buffer untouched when there is no solution or the
// solver failed.
MERVANE_API int ikfast_compute_ik(const double* position, const double* rotation, double* solutions,
                                  int* count);
MERVANE_API void ikfast_rot_to_quat(const double* rotation, double* quaternion);
MERVANE_API void ikfast_quat_to_rot(const double* quaternion, double* rotation);

#ifdef __cplusplus
}
#endif

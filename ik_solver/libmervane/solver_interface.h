// The solver interface of libmervane, exported beside the five C entry
// points. Positions in metres, rotations row-major 3x3, joints in radians.
//
// The functions have C linkage: the library exports them under their plain
// names (ComputeFk, ComputeIk, ...), which the namespace does not change, so
// a loader finds them by name. ComputeIk and ComputeIk2 take the C++ solution
// list and may throw; only a C++ caller built on this header can use them.
#pragma once

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/export.h"
#include "ik_solver/libmervane/solution_list.h"

namespace quorvel::mervane {

extern "C" {

// Flange pose of the chain for joints j0 ... j5.
MERVANE_API void ComputeFk(const IkReal* joints, IkReal* eetrans, IkReal* eerot);
// Every joint solution for the flange pose, appended to `solutions` after
// emptying it; true when there is one. Failures of the numeric functions
// propagate as std::runtime_error. `pfree` is not read.
MERVANE_API bool ComputeIk(const IkReal* eetrans, const IkReal* eerot, const IkReal* pfree,
                           IkSolutionListBase<IkReal>& solutions);
// The same as ComputeIk; the last argument is ignored.
MERVANE_API bool ComputeIk2(const IkReal* eetrans, const IkReal* eerot, const IkReal* pfree,
                            IkSolutionListBase<IkReal>& solutions, void* manipulator);
MERVANE_API int GetNumJoints();
MERVANE_API int GetNumFreeParameters();
MERVANE_API const int* GetFreeParameters();
MERVANE_API int GetIkRealSize();
MERVANE_API int GetIkType();
MERVANE_API const char* GetKinematicsHash();
MERVANE_API const char* GetIkFastVersion();

}  // extern "C"

}  // namespace quorvel::mervane

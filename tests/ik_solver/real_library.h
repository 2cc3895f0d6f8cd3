// The real libmervane for tests and benchmarks, when the build has one.
#pragma once

#include <optional>

#include "ik_solver/mervane.h"

namespace quorvel::testing {

// A solver on the library the build made (ik_solver::shipped_library_path).
// A library that is missing or fails to load is an error, not a skip.
inline std::optional<ik_solver::IKFastSolver> real_solver() {
  return ik_solver::IKFastSolver(ik_solver::shipped_library_path().string());
}

}  // namespace quorvel::testing

// The real libmervane for tests and benchmarks, when the build has one.
#pragma once

#include <optional>

#include "ik_solver/mervane.h"

namespace quorvel::testing {

// A solver on the library found by the usual search, or nothing when no
// library file is there (tests then skip). A file that is found but fails to
// load is an error, not a skip.
inline std::optional<ik_solver::IKFastSolver> real_solver() {
  try {
    ik_solver::find_library_path(ik_solver::library_search_paths());
  } catch (const ik_solver::LibraryNotFoundError&) {
    return std::nullopt;
  }
  return ik_solver::IKFastSolver();
}

}  // namespace quorvel::testing

// Read-out of a solution list into the rows of ikfast_compute_ik.
#pragma once

#include <algorithm>
#include <cstddef>

#include "ik_solver/libmervane/solution_list.h"

namespace quorvel::mervane {

inline constexpr int MAX_ROWS = 8;

// Writes the first min(n, 8) records, evaluated with every free parameter at
// zero, as rows of six values; stores the row count first. Returns the count.
// The list's own type is kept, so that a final one is read without virtual
// calls.
template <typename List>
int CopyRows(const List& list, IkReal* rows, int* count) {
  const int k = static_cast<int>(std::min<std::size_t>(list.GetNumSolutions(), MAX_ROWS));
  *count = k;
  for (int i = 0; i < k; ++i) {
    const IkSolution<IkReal>& record = list.GetSolution(static_cast<std::size_t>(i));
    const IkReal zeros[NUM_JOINTS] = {};
    record.GetSolution(rows + NUM_JOINTS * i, record.GetFree().empty() ? nullptr : zeros);
  }
  return k;
}

}  // namespace quorvel::mervane

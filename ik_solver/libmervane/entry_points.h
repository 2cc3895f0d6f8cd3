// The walk's side of ikfast_compute_ik: the read-out of a solution list into
// rows, and the whole call by the walk alone. Rows of six joints in radians,
// at most 8; arrays belong to the caller. Any thread; nothing allocated but
// the list on the call's stack.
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

// ikfast_compute_ik by the walk alone, with its answers: 1 and the rows with
// their number in *count, or 0 with *count = 0 and `rows` untouched when
// there is no solution or the solver failed (caught here, never thrown).
// ikfast_compute_ik comes here for every pose its closed-form path hands
// back; the tests and the benchmark hold that path against it.
int ComputeIkByWalk(const IkReal* position, const IkReal* rotation, IkReal* rows, int* count);

}  // namespace quorvel::mervane

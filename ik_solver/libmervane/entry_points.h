// Read-out of a solution list into the rows of ikfast_compute_ik.
#pragma once

#include "ik_solver/libmervane/solution_list.h"

namespace quorvel::mervane {

inline constexpr int MAX_ROWS = 8;

// Writes the first min(n, 8) records, evaluated with every free parameter at
// zero, as rows of six values; stores the row count first. Returns the count.
int CopyRows(const IkSolutionListBase<IkReal>& list, IkReal* rows, int* count);

}  // namespace quorvel::mervane

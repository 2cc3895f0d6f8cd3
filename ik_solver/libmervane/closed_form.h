// The closed-form path of ikfast_compute_ik. An ordinary pose is solved
// straight through, j0, j2 and j1 of every arm branch and both wrist flips
// of each, without the walk's candidate sets, solution records and wrist
// check equations, and its rows come out as the walk gives them: the same
// rows in the same order, each value within 2e-13 rad of the walk's (j0 and
// the wrist flips' formulas are the walk's own; the arm joints' cosines and
// sines come from the values at hand instead of the math library, and where
// that could take a branch further from the walk, the branch is solved
// again with the library's). Every pose that the path cannot vouch for in
// this way is handed back to the walk untouched.
//
// Units: metres and radians; rotations row-major 3x3, rows of six joints.
// A pure function of its arguments: any thread, nothing allocated, nothing
// thrown, the caller's arrays only written as stated.
//
// How the path vouches for a pose: every guard, range test, wrap and check
// that the walk applies to the pose is either one that the path's values
// pass or fail with a wide margin (so the walk's, a few units in the last
// place away, come out the same), or it hands the pose off. The wrist check
// equations it does not evaluate: they cannot fail for a target rotation
// orthonormal to within ORTHO_MARGIN with |sin j4| at least WRIST_MARGIN
// (their residuals are then of the order of the rotation's error over
// |sin j4|, far below their tolerance of 1e-5). The margins keep the path
// away from the walk's special cases: the wrist near straight or flipped,
// the wrist centre near the base axis or the shoulder's, the elbow near
// full stretch or folded, j1's first alternative near its limits, a joint
// near a wrap.
#pragma once

#include "ik_solver/libmervane/constants.h"

namespace quorvel::mervane {

// The answer for a pose that the walk must decide.
inline constexpr int HAND_OFF = -1;

// Hand-off margins. Each is far from the walk's own threshold.
inline constexpr IkReal ENTRY_LIMIT = 100;       // |target entry|, metres or 1
inline constexpr IkReal ORTHO_MARGIN = 1e-12;    // |column products - identity|
inline constexpr IkReal AXIS_MARGIN = 1e-4;      // |px| + |py| of the wrist centre (walk: 1e-6)
inline constexpr IkReal ELBOW_MARGIN = 1e-6;     // 1 - |l|, l the elbow's sine (walk: clamps from 1)
inline constexpr IkReal WRIST_MARGIN = 1e-3;     // |sin j4|, and |n02| below it in every branch (walk: 1e-6)
inline constexpr IkReal J1_MARGIN = 1e-4;        // |D| and |Y| + |X| of j1's first alternative (walk: 1e-6)
inline constexpr IkReal J1_CHECK_MARGIN = 1e-7;  // j1's check residuals (walk: 1e-5)

// For a pose the path vouches for, writes its rows (at most 8 rows of six,
// j0 first) and returns their number; with 0, no solution, `rows` is left
// untouched. Returns HAND_OFF, with nothing written, for any other pose.
int SolveClosedForm(const IkReal* eetrans, const IkReal* eerot, IkReal* rows);

}  // namespace quorvel::mervane

// Wrist case B: j5 from the third row before j3, for residuals whose third
// column vanishes while j4 does not; its special values j4 = 0, j4 = pi and
// a vanishing third column.
#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

namespace {

// Sign-atan2 value: a for q > 0, a - pi for q < 0; nothing for q zero or NaN
// or an ill-defined arctangent.
bool SignAtan2(IkReal q, IkReal y, IkReal x, IkReal& v) {
  const CheckValue p = IKPowWithIntegerCheck(IKsign(q), -1);
  const CheckValue a = IKatan2WithCheck(y, x, ATAN2_MAG_THRESH);
  if (!p.valid || !a.valid) return false;
  // A negative q reverses the signs of both sine and cosine, hence the half turn. v is left unset
  // when the function returns false.
  v = (-HALF_PI + HALF_PI * p.value) + a.value;
  return true;
}

}  // namespace

// Both values, half a turn apart, satisfy x sin(j3) + y cos(j3) = 0. Joints 0, 1, 2, 4 and 5 must
// already be taken, because AddRegular records the current state of all six.
template <typename Checks>
void IKSolver::OppositePairJ3(IkSolutionListBase<IkReal>& solutions, IkReal y, IkReal x, Checks checks) {
  count[3] = 2;
  const CheckValue a = IKatan2WithCheck(y, x, ATAN2_MAG_THRESH);
  if (!a.valid) return;
  Candidate j3s[2] = {MakeSlot(-a.value), MakeSlot(PI - a.value)};
  for (int i = 0; i < 2; ++i) {
    if (!j3s[i].valid) continue;
    // The two slots have opposite cosines and sines, so TakeSlot does not merge them and each is
    // checked on its own.
    TakeSlot(3, j3s, i, 2);
    if (checks(sj[3], cj[3])) AddRegular(solutions);
  }
}

template <typename Checks>
void IKSolver::SingleJ3(IkSolutionListBase<IkReal>& solutions, IkReal v, Checks checks) {
  count[3] = 1;
  Candidate j3s[1] = {MakeSlot(v)};
  TakeSlot(3, j3s, 0, 1);
  if (checks(sj[3], cj[3])) AddRegular(solutions);
}

// Needs j4 taken by WalkWrist. j5 follows from n20 = -s4 sin(j5) and n21 = -s4 cos(j5), with the
// sign of s4 settling the half turn: s4 = -0.5, n20 = 0.5, n21 = 0 gives atan2(-0.5, 0) - pi =
// -3pi/2, the same angle as pi/2, whose sine is 1 as required.
void IKSolver::WristCaseB(IkSolutionListBase<IkReal>& solutions) {
  IkReal v;
  count[5] = 1;
  if (!SignAtan2(s[4], -n20, -n21, v)) return;
  Candidate j5s[1] = {MakeSlot(v)};
  TakeSlot(5, j5s, 0, 1);
  {
    const IkReal s4 = s[4], sj5 = sj[5], cj5 = cj[5];
    // The arctangent keeps only the ratio of n20 to n21; this check also ties their size to s4.
    if (!ChecksPass({n20 + s4 * sj5, n21 + s4 * cj5})) return;
  }
  const IkReal c5 = c[5], s5 = s[5];

  if (NoneBelow(1e-6, {s[4], n01})) {
    const IkReal c4 = c[4], s4 = s[4];
    const CheckValue p1 = IKPowWithIntegerCheck(s4, -1);
    if (!p1.valid) return;
    const CheckValue p2 = IKPowWithIntegerCheck(n01, -1);
    if (!p2.valid) return;
    // sin(j3) = -n02 / s4 comes from the third column; putting it into s5 + n01 cos(j3) + n11
    // sin(j3) = 0 gives the cosine. Both s4 and n01 are divisors, which is why the branch tests
    // them first.
    const IkReal v = IKatan2(-n02 * p1.value, (p1.value * p2.value) * (-s4 * s5 + n02 * n11));
    SingleJ3(solutions, v, [&](IkReal sj3, IkReal cj3) {
      return ChecksPass({
          s4 * sj3 + n02,
          n12 - cj3 * s4,
          n02 * cj3 + n12 * sj3,
          s5 + n01 * cj3 + n11 * sj3,
          s5 * cj3 + c5 * (c4 * sj3) + n01,
          n00 * cj3 + n10 * sj3 - c5,
          s5 * (c4 * sj3) - cj3 * c5 + n00,
          n11 - c5 * (c4 * cj3) + s5 * sj3,
          n12 * cj3 - sj3 * n02 - s4,
          -c4 * (s5 * cj3) - sj3 * c5 + n10,
          -sj3 * n00 - s5 * c4 + n10 * cj3,
          -c4 * c5 - sj3 * n01 + n11 * cj3,
          -c4 * (n12 * cj3) + n22 * s4 + n02 * (c4 * sj3),
          c4 * n20 + s4 * (n10 * cj3) - (n00 * sj3) * s4,
          c4 * n21 + s4 * (n11 * cj3) - (n01 * sj3) * s4,
          -1 + s4 * (n12 * cj3) - (n02 * sj3) * s4 + c4 * n22,
          s5 + n20 * s4 + n00 * (c4 * sj3) - c4 * (n10 * cj3),
          c5 + n01 * (c4 * sj3) - c4 * (n11 * cj3) + n21 * s4,
      });
    });
    // Once this way is chosen the later ones are not tried, even if the checks rejected j3.
    return;
  }

  if (AngleEquals(j[4], 0.0) && AllBelow(5e-6, {n02, n20, n21, n12})) {
    // At j4 = 0 the block holds only the sum j3 + j5: n00 is its cosine and n01 minus its sine.
    // The arctangent takes j5 off that sum, so n00 = 1, n01 = 0 and j5 = 30 degrees give j3 = -30
    // degrees.
    SingleJ3(solutions, IKatan2(-n00 * s5 - c5 * n01, c5 * n00 - s5 * n01), [&](IkReal sj3, IkReal cj3) {
      return ChecksPass({
          s5 + n01 * cj3 + n11 * sj3,
          s5 * cj3 + c5 * sj3 + n01,
          s5 * sj3 - c5 * cj3 + n00,
          s5 * sj3 - c5 * cj3 + n11,
          n00 * cj3 - c5 + n10 * sj3,
          -c5 * sj3 - s5 * cj3 + n10,
          -s5 - n00 * sj3 + n10 * cj3,
          -n01 * sj3 - c5 + n11 * cj3,
      });
    });
    return;
  }
  if (AngleEquals(j[4], PI) && AllBelow(5e-6, {n02, n20, n21, n12})) {
    WristCaseBPi(solutions);
    return;
  }
  if (AllBelow(5e-6, {IKabs(n12) + IKabs(n02)})) WristCaseBZeroColumn(solutions);
}

// j4 = pi: only j3 - j5 is fixed by the upper-left block.
void IKSolver::WristCaseBPi(IkSolutionListBase<IkReal>& solutions) {
  // j4 is snapped to exactly pi, and AddRegular records that value instead of the nearby one that
  // led here.
  s[4] = 0.0;
  c[4] = -1.0;
  j[4] = PI;
  const IkReal c5 = c[5], s5 = s[5];

  IkReal q, y, x;
  // With d = j3 - j5, this branch's checks read n00 = cos(d), n01 = n10 = sin(d), n11 = -cos(d).
  // Then t = sin(j3 - 2 j5), and the first way's y and x are t sin(j3) and t cos(j3), so it is
  // lost when t vanishes. The third way's y and x are sin(j3) and cos(j3) themselves, with w = 1:
  // j5 = 0, n01 = 0, n11 = -1 gives t = 0 but still j3 = 0.
  const IkReal t = c5 * n01 + n11 * s5;
  const IkReal u = n00 * n01 + n10 * n11;
  const IkReal w = n11 * n11 + n01 * n01;
  if (NoneBelow(1e-6, {t, IKsign(t), IKabs(-n01 * n11 - c5 * s5) + IKabs(-1 + n01 * n01 + c5 * c5)})) {
    q = t, y = (-1 + n01 * n01) + c5 * c5, x = -n01 * n11 - c5 * s5;
  } else if (NoneBelow(1e-6, {u, IKsign(u), IKabs(-n11 * s5 - n00 * s5) + IKabs(-n10 * s5 + n01 * s5)})) {
    q = u, y = -n10 * s5 + n01 * s5, x = -n11 * s5 - n00 * s5;
  } else if (NoneBelow(1e-6, {w, IKabs(-n11 * s5 + c5 * n01) + IKabs(-c5 * n11 - n01 * s5), IKsign(w)})) {
    q = w, y = -n11 * s5 + c5 * n01, x = -c5 * n11 - n01 * s5;
  } else {
    if (!AllBelow(5e-6, {w})) return;
    // These are members, so the zeros also hold for a j4 candidate walked later in the same
    // wrist-stage call, even if the next test returns.
    n01 = 0.0;
    n11 = 0.0;
    if (!NoneBelow(1e-6, {IKabs(n10) + IKabs(n00)})) return;
    OppositePairJ3(solutions, n00, n10,
                   [&](IkReal sj3, IkReal cj3) { return ChecksPass({n10 * cj3 - n00 * sj3}); });
    return;
  }

  count[3] = 1;
  const CheckValue a = IKatan2WithCheck(y, x, ATAN2_MAG_THRESH);
  const CheckValue p = IKPowWithIntegerCheck(IKsign(q), -1);
  if (!a.valid || !p.valid) return;
  SingleJ3(solutions, (-HALF_PI + a.value) + HALF_PI * p.value, [&](IkReal sj3, IkReal cj3) {
    return ChecksPass({
        s5 + n01 * cj3 + n11 * sj3,
        s5 * sj3 + c5 * cj3 + n11,
        s5 * cj3 - sj3 * c5 + n01,
        s5 + n10 * cj3 - n00 * sj3,
        c5 + n11 * cj3 - n01 * sj3,
        s5 * cj3 - sj3 * c5 + n10,
        -c5 + n00 * cj3 + n10 * sj3,
        -cj3 * c5 - s5 * sj3 + n00,
    });
  });
}

// The third column is zero: the block's columns give j3 up to a half turn.
void IKSolver::WristCaseBZeroColumn(IkSolutionListBase<IkReal>& solutions) {
  // j5 was already formed from n20 and n21, so they can be cleared only now. If this happens for
  // the first j4 candidate, the second finds the third row and column zero and goes to
  // WristSingular.
  ZeroThirdRowAndColumn();
  // Checks 2 to 5 are common to both ways; check 1 is the way's own.
  const auto checks = [&](IkReal first, IkReal sj3, IkReal cj3) {
    return ChecksPass({
        first,
        n10 * cj3 - n00 * sj3,
        n11 * cj3 - n01 * sj3,
        -n22 * (n10 * cj3) + n22 * (n00 * sj3),
        -n22 * (n11 * cj3) + n22 * (n01 * sj3),
    });
  };
  // j3 is formed from one column and the way's own check reads the other. The second column is
  // preferred; when both are near zero nothing is recorded.
  if (NoneBelow(1e-6, {IKabs(n11) + IKabs(n01)})) {
    OppositePairJ3(solutions, n01, n11,
                   [&](IkReal sj3, IkReal cj3) { return checks(n10 * sj3 + n00 * cj3, sj3, cj3); });
  } else if (NoneBelow(1e-6, {IKabs(n10) + IKabs(n00)})) {
    OppositePairJ3(solutions, n00, n10,
                   [&](IkReal sj3, IkReal cj3) { return checks(n11 * sj3 + n01 * cj3, sj3, cj3); });
  }
}

}  // namespace quorvel::mervane

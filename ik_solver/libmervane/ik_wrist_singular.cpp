// Wrist singular cases: a straight (j4 = 0) or fully flipped (j4 = pi) wrist
// gives one record with joint 5 free; residuals that are not rotations are
// solved through a quartic in tan(j3 / 2).
#include <cmath>

#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

// The residual has to equal Rz(j3) Rx(-j4) Rz(j5), which fixes only j3 + j5 at j4 = 0 and only j3
// - j5 at j4 = pi. A NaN in n02 or n12 fails every branch, and nothing is added.
void IKSolver::WristSingular(IkSolutionListBase<IkReal>& solutions) {
  if (AngleEquals(j[4], 0.0) && AllBelow(5e-6, {n02, n20, n21, n12})) {
    j[5] = 0.0;
    // Keeping the sum needs j3 to fall as j5 grows. With j5 at zero j3 carries all of it: n00 = 0,
    // n01 = -1 give atan2(1, 0) = pi/2.
    m3 = -1.0;
    j[3] = IKatan2(-n01, n00);
    AddWithFreeJoint5(solutions);
  } else if (AngleEquals(j[4], PI) && AllBelow(5e-6, {n02, n20, n21, n12})) {
    j[5] = 0.0;
    // Now the difference is fixed, so j3 has to rise together with j5.
    m3 = 1.0;
    j[3] = IKatan2(n01, -n11);
    AddWithFreeJoint5(solutions);
  } else if (AllBelow(5e-6, {IKabs(n12) + IKabs(n02)})) {
    WristQuartic(solutions);
  }
}

void IKSolver::WristQuartic(IkSolutionListBase<IkReal>& solutions) {
  ZeroThirdRowAndColumn();
  {
    const IkReal g = n22 * n22;
    const IkReal sum = IKabs(n22 * (16 * n00) + (-32 * n11) * g + 16 * n11) +
                       IKabs(16 * n01 - g * (16 * n01)) + IKabs(g * (16 * n01) - 16 * n01) +
                       IKabs(-16 * (n11 * n22) + 32 * n00 - g * (16 * n00)) +
                       IKabs(-8 * (n11 * n22) + g * (8 * n00)) + IKabs(16 * n10 - g * (16 * n10)) +
                       IKabs(g * (16 * n10) - 16 * n10) + IKabs(-8 * n11 + n22 * (8 * n00));
    // For a true rotation with n22 = 1, n00 equals n11 and every term cancels (16 - 32 + 16 = 0),
    // so the quartic would hold for any j3; such a residual leaves without a record.
    if (sum < 1e-9) return;
  }
  IkReal roots[4];
  int numroots = 0;
  {
    const IkReal g = n22 * n22;
    const IkReal k4 = 8 * (n00 * n22) - 8 * n11;
    // The outer coefficients agree and the odd ones differ in sign, so with t also -1/t is a root:
    // the j3 values pair up half a turn apart.
    const IkReal coeffs[5] = {
        k4,
        g * (16 * n01) - 16 * n01,
        (-32 * n11) * g + 16 * (n00 * n22) + 16 * n11,
        16 * n01 - g * (16 * n01),
        k4,
    };
    polyroots4(coeffs, roots, numroots);
  }
  Candidate j3s[4];
  for (int i = 0; i < numroots; ++i) {
    const IkReal v = WrapAngle(2 * std::atan(roots[i]));
    const IkReal cv = IKcos(v), sv = IKsin(v);
    j3s[i] = {v, cv, sv, true, cv, sv};
  }
  count[3] = 4;
  for (int i = 0; i < numroots; ++i) {
    // Every entry starts out valid, so only TakeSlot on an earlier pass can have cleared the flag.
    if (!j3s[i].valid) continue;
    j[3] = j3s[i].value;
    c[3] = j3s[i].cos;
    s[3] = j3s[i].sin;
    u3 = IKtan(j[3] / 2);
    {
      const IkReal g = n22 * n22, u = u3;
      const IkReal u2 = u * u, u3p = u2 * u, u4 = u3p * u;
      const IkReal residual = 8 * (n00 * g) + u * (g * (16 * n10) - 16 * n10) - 8 * (n11 * n22) +
                              u2 * (-16 * (n11 * n22) + 32 * n00 - 16 * (n00 * g)) +
                              u3p * (16 * n10 - g * (16 * n10)) + u4 * (8 * (n00 * g) - 8 * (n11 * n22));
      // A root must also satisfy this second quartic, built on n10 where the solved one used n01.
      // A NaN residual is not dropped here.
      if (IKabs(residual) > 1e-9) continue;
    }
    TakeSlot(3, j3s, i, numroots);
    const IkReal c3 = c[3], s3 = s[3], g = n22 * n22;
    // Equals -(g * s3^2 + c3^2), so it is never positive and vanishes only when n22 and c3 are
    // both zero.
    const IkReal q1 = -g + (c3 * c3) * g - c3 * c3;
    const IkReal q3 = IKabs(-c3 * n00 + n01 * (n22 * s3)) + IKabs(c3 * n01 + n00 * (n22 * s3));
    // Each way needs its own divisor or arctangent arguments clear of zero; if all three tests
    // fail, the root yields nothing.
    if (NoneBelow(1e-6, {q1, IKsign(q1), q3}))
      SingularJ5(solutions, 4);
    else if (NoneBelow(1e-6, {n22}))
      SingularJ5(solutions, 5);
    else if (NoneBelow(1e-6, {c3}))
      SingularJ5(solutions, 6);
  }
}

// j5 for the current j3 root by sub-way 4, 5 or 6, then the check and record.
void IKSolver::SingularJ5(IkSolutionListBase<IkReal>& solutions, int way) {
  const IkReal c3 = c[3], s3 = s[3];
  IkReal v;
  if (way == 4) {
    const IkReal g = n22 * n22;
    const IkReal q1 = -g + (c3 * c3) * g - c3 * c3;
    const CheckValue a =
        IKatan2WithCheck(c3 * n01 + n00 * (n22 * s3), -c3 * n00 + n01 * (n22 * s3), ATAN2_MAG_THRESH);
    const CheckValue b = IKPowWithIntegerCheck(IKsign(q1), -1);
    if (!a.valid || !b.valid) return;
    // As sign(q1) is -1, this is a.value - pi: c3 = 1, s3 = 0, n00 = 1, n01 = 0 give pi - pi = 0.
    v = (-HALF_PI + a.value) + HALF_PI * b.value;
  } else if (way == 5) {
    const CheckValue w = IKPowWithIntegerCheck(n22, -1);
    if (!w.valid) return;
    v = IKatan2(-n11 * s3 - c3 * n01, w.value * (c3 * n11 - s3 * n01));
  } else {
    const CheckValue w = IKPowWithIntegerCheck(c3, -1);
    if (!w.valid) return;
    v = IKatan2(-n11 * s3 - c3 * n01,
                w.value * ((-s3 * n22) * (c3 * n01) - n11 * n22 + (n11 * n22) * (c3 * c3) + n00));
  }
  Candidate j5s[1] = {MakeSlot(v)};
  count[5] = 1;
  TakeSlot(5, j5s, 0, 1);
  const IkReal sj5 = sj[5], cj5 = cj[5];
  // An arctangent keeps only the ratio of its arguments, so a residual that is no rotation can
  // give a j5 whose sine and cosine miss the entries; these equations reject it.
  if (ChecksPass({
          sj5 + n11 * s3 + c3 * n01,
          n10 * s3 - cj5 + c3 * n00,
          cj5 * (n22 * s3) + c3 * sj5 + n01,
          sj5 - (n10 * n22) * c3 + n00 * (n22 * s3),
          cj5 - (n11 * n22) * c3 + n01 * (n22 * s3),
          -cj5 * c3 + sj5 * (n22 * s3) + n00,
          s3 * sj5 - c3 * (n22 * cj5) + n11,
          -n00 * s3 - n22 * sj5 + c3 * n10,
          -n22 * cj5 - n01 * s3 + c3 * n11,
          -cj5 * s3 - c3 * (n22 * sj5) + n10,
      }))
    AddRegular(solutions);
}

}  // namespace quorvel::mervane

// Position stage: the adjusted target, the wrist centre and the arm joints
// j0, j2, j1; the wrist stage is run for every triple that fits.
#include <limits>

#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"
#include "ik_solver/libmervane/walk_terms.h"

namespace quorvel::mervane {

Candidate MakeSlot(IkReal v, WrapTrig wrap_trig) { return MakeSlot(v, IKsincos(v), wrap_trig); }

Candidate MakeSlot(IkReal v, SinCos at_v, WrapTrig wrap_trig) {
  const IkReal w = WrapAngle(v);
  // Unwrapped, the value's own cosine and sine are those already taken.
  if (w == v || wrap_trig == WrapTrig::UNREAD) return {w, at_v.c, at_v.s, true, at_v.c, at_v.s};
  const SinCos at_w = wrap_trig == WrapTrig::TURNED ? TurnedSinCos(w, v, at_v) : IKsincos(w);
  return {w, at_v.c, at_v.s, true, at_w.c, at_w.s};
}

void IKSolver::TakeSlot(int k, Candidate* slots, int i, int end) {
  Candidate& slot = slots[i];
  pair[k][0] = static_cast<unsigned char>(i);
  pair[k][1] = NONE;
  for (int m = i + 1; m < end; ++m) {
    Candidate& later = slots[m];
    if (later.valid && IKabs(slot.cos - later.cos) < 1e-6 && IKabs(slot.sin - later.sin) < 1e-6) {
      later.valid = false;
      pair[k][1] = static_cast<unsigned char>(m);
      break;
    }
  }
  j[k] = slot.value;
  c[k] = slot.cos;
  s[k] = slot.sin;
  cj[k] = slot.vcos;
  sj[k] = slot.vsin;
}

void IKSolver::ResetState() {
  for (int k = 0; k < 6; ++k) {
    j[k] = std::numeric_limits<IkReal>::quiet_NaN();
    pair[k][0] = pair[k][1] = NONE;
    count[k] = NONE;
  }
}

bool IKSolver::ComputeIk(const IkReal* eetrans, const IkReal* eerot, const IkReal* /*pfree*/,
                         IkSolutionListBase<IkReal>& solutions) {
  ResetState();
  solutions.Clear();

  // The target frame turned by +90 degrees about its own z axis; the
  // position moved back along z to the wrist centre, from the shoulder height.
  r00 = eerot[1];
  r01 = -eerot[0];
  r02 = eerot[2];
  r10 = eerot[4];
  r11 = -eerot[3];
  r12 = eerot[5];
  r20 = eerot[7];
  r21 = -eerot[6];
  r22 = eerot[8];
  px = eetrans[0] - 0.055 * eerot[2];
  py = eetrans[1] - 0.055 * eerot[5];
  pz = eetrans[2] - 0.166 - 0.055 * eerot[8];
  pp = px * px + py * py + pz * pz;

  if (IKabs(px) + IKabs(py) < 1e-6) return solutions.GetNumSolutions() > 0;
  const CheckValue a0 = IKatan2WithCheck(-py, px, ATAN2_MAG_THRESH);
  if (!a0.valid) return solutions.GetNumSolutions() > 0;

  // The library's cosine is even and its sine odd to the last bit, so -a's
  // come from one call for a.
  const SinCos at_a = IKsincos(a0.value);
  Candidate j0s[2] = {MakeSlot(-a0.value, {at_a.c, -at_a.s}, WrapTrig::UNREAD),
                      MakeSlot(PI - a0.value, WrapTrig::UNREAD)};
  count[0] = 2;
  for (int i0 = 0; i0 < 2; ++i0) {
    if (!j0s[i0].valid) continue;
    TakeSlot(0, j0s, i0, 2);

    const IkReal u = c[0] * px + s[0] * py;
    const IkReal l = 1.3750027060051 * u - 12.5000246000464 * pp + 0.962187425586796;
    if (l < -1.0000001 || l > 1.0000001) continue;
    const IkReal b = IKasin(l);
    const IkReal v2[2] = {-b - 2.85779797038034, b + 0.283794683209457};
    const SinCos at_v2[2] = {IKsincos(v2[0]), IKsincos(v2[1])};
    Candidate j2s[2] = {MakeSlot(v2[0], at_v2[0], WrapTrig::UNREAD),
                        MakeSlot(v2[1], at_v2[1], WrapTrig::UNREAD)};
    count[2] = 2;
    if (walk_ == Walk::PAIRED && j2s[0].valid) {
      TakeSlot(2, j2s, 0, 2);
      if (j2s[1].valid) {
        SolveJ1Pair(solutions, j2s, Lanes{at_v2[0].c, at_v2[1].c}, Lanes{at_v2[0].s, at_v2[1].s});
      } else {
        SolveJ1(solutions);
      }
      continue;
    }
    for (int i2 = 0; i2 < 2; ++i2) {
      if (!j2s[i2].valid) continue;
      TakeSlot(2, j2s, i2, 2);
      SolveJ1(solutions);
    }
  }
  return solutions.GetNumSolutions() > 0;
}

// Both j2 candidates of the current j0 (slot 0 taken, slot 1 valid; c2 and
// s2 their cosines and sines) through j1's first alternative on two lanes; a
// candidate that the alternative does not take goes its own way through
// SolveJ1. The wrist stage then runs for each in turn, as the walk runs it:
// nothing of either candidate's j1 is visible before its turn.
void IKSolver::SolveJ1Pair(IkSolutionListBase<IkReal>& solutions, Candidate* j2s, Lanes c2, Lanes s2) {
  const IkReal u = c[0] * px + s[0] * py;
  const FirstJ1<Lanes> first(u, pz, c2, s2);
  const LaneMask taken = first.Taken();
  Candidate j1s[2];
  bool formed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (taken[i] == 0) continue;
    const CheckValue t = IKatan2WithCheck(first.Y[i], first.X[i], ATAN2_MAG_THRESH);
    const CheckValue p = IKPowWithIntegerCheck(IKsign(first.Q[i]), -1);
    formed[i] = t.valid && p.valid;
    if (formed[i]) j1s[i] = MakeSlot(t.value + (HALF_PI * p.value - HALF_PI), WrapTrig::TURNED);
  }
  const LaneMask pass =
      J1ChecksPass(u, pz, pp, c2, s2, Lanes{j1s[0].vsin, j1s[1].vsin}, Lanes{j1s[0].vcos, j1s[1].vcos});
  for (int i = 0; i < 2; ++i) {
    if (i == 1) TakeSlot(2, j2s, 1, 2);
    if (taken[i] == 0) {
      SolveJ1(solutions);
      continue;
    }
    if (!formed[i] || pass[i] == 0) continue;
    count[1] = 1;
    TakeSlot(1, j1s + i, 0, 1);
    rotationfunction0(solutions);
  }
}

void IKSolver::SolveJ1(IkSolutionListBase<IkReal>& solutions) {
  const IkReal c0 = c[0], s0 = s[0], c2 = c[2], s2 = s[2];
  const IkReal u = c0 * px + s0 * py;
  const IkReal c2c2 = c2 * c2;

  IkReal y, x, q;
  const FirstJ1<IkReal> first(u, pz, c2, s2);
  if (first.Taken()) {
    y = first.Y, x = first.X, q = first.Q;
  } else {
    const IkReal D2 = 3.57142857142857 + c2 - 3.42856410714286 * s2 - 18.1818181818182 * pz * s2 -
                      62.3375292207792 * c2 * pz -
                      (64.9350649350649 + 18.1818181818182 * c2 - 62.3375292207792 * s2) * u;
    const IkReal Q2 = 0.011 + 0.00308 * c2 - 0.01055997745 * s2 - 0.056 * pz * s2 - 0.19199959 * c2 * pz -
                      (0.2 + 0.056 * c2 - 0.19199959 * s2) * u;
    if (NoneBelow(1e-6, {D2, IKsign(Q2)})) {
      y = -0.0768638425601681 + 0.076799836 * s2 - 0.0224 * c2 + 0.0337278425601681 * c2c2 +
          0.02150395408 * c2 * s2 + pz * pz;
      x = 0.01075197704 - 0.038399918 * c2 - 0.0112 * s2 - 0.02150395408 * c2c2 +
          0.0337278425601681 * c2 * s2 - (u - 0.055) * pz;
      q = Q2;
    } else {
      const IkReal cross = c0 * px * s0 * py;
      const IkReal plane = c0 * c0 * py * py - c0 * c0 * px * px - py * py - pz * pz;
      const IkReal D3 = -1 + 36.3636363636364 * u - 661.157024793388 * cross + 330.578512396694 * plane;
      const IkReal Q3 = -0.003025 + 0.11 * u - 2 * cross + plane;
      if (!NoneBelow(1e-6, {D3, IKsign(Q3)})) return;
      y = 0.011 + 0.00308 * c2 - 0.01055997745 * s2 + 0.056 * pz * s2 + 0.19199959 * c2 * pz -
          (0.2 + 0.056 * c2 - 0.19199959 * s2) * u;
      x = 0.01055997745 * c2 + 0.00308 * s2 - 0.2 * pz - 0.056 * c2 * pz + 0.19199959 * pz * s2 -
          (0.19199959 * c2 + 0.056 * s2) * u;
      q = Q3;
    }
  }

  const CheckValue t = IKatan2WithCheck(y, x, ATAN2_MAG_THRESH);
  const CheckValue p = IKPowWithIntegerCheck(IKsign(q), -1);
  if (!t.valid || !p.valid) return;
  Candidate j1s[1] = {MakeSlot(t.value + (HALF_PI * p.value - HALF_PI),
                               walk_ == Walk::PAIRED ? WrapTrig::TURNED : WrapTrig::LIBRARY)};
  count[1] = 1;
  TakeSlot(1, j1s, 0, 1);

  if (!J1ChecksPass(u, pz, pp, c2, s2, sj[1], cj[1])) return;
  rotationfunction0(solutions);
}

}  // namespace quorvel::mervane

// Terms of the walk that the closed-form path evaluates too, kept in one
// place so that both take the same bits: j1's first alternative and its check
// equations, the residual rotation of the wrist, and the paired wrist flips
// of an ordinary residual (j3, j4 and j5 of both j4 candidates).
//
// Units: radians and metres, rotations row-major. Values only: no state, any
// thread, nothing allocated, nothing thrown. Every formula is grouped as the
// walk groups it; a change here changes both paths alike.
#pragma once

#include <cmath>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

// The quantities of j1's first alternative for one j2 candidate (IkReal) or
// two (Lanes): guard D, arctangent arguments Y and X, sign Q.
template <typename T>
struct FirstJ1 {
  T D, Y, X, Q;

  FirstJ1(IkReal u, IkReal pz, T c2, T s2) {
    const T c2c2 = c2 * c2;
    D = s2 + 3.42856410714286 * c2 + 64.9350649350649 * pz + 18.1818181818182 * c2 * pz -
        62.3375292207792 * pz * s2 - (62.3375292207792 * c2 + 18.1818181818182 * s2) * u;
    Y = 0.01075197704 - 0.038399918 * c2 - 0.0112 * s2 - 0.02150395408 * c2c2 + 0.0337278425601681 * c2 * s2 +
        (u - 0.055) * pz;
    X = -0.003136 + pz * pz - 0.0337278425601681 * c2c2 - 0.02150395408 * c2 * s2;
    Q = 0.01055997745 * c2 + 0.00308 * s2 + 0.2 * pz + 0.056 * c2 * pz - 0.19199959 * pz * s2 -
        (0.19199959 * c2 + 0.056 * s2) * u;
  }

  auto Taken() const { return NoneBelow(1e-6, {D, IKabs(Y) + IKabs(X), IKsign(Q)}); }
};

// j1's check equations (sin j1 and cos j1 of the wrapped value), with the
// walk's tolerance or a tighter one.
template <typename T>
[[gnu::always_inline]] inline auto J1ChecksPass(IkReal u, IkReal pz, IkReal pp, T c2, T s2, T sj1, T cj1,
                                                IkReal tolerance = CHECK_TOL) {
  return ChecksPass(
      {
          -0.2 - 0.056 * c2 + 0.19199959 * s2 + (u - 0.055) * sj1 + pz * cj1,
          (0.055 - u) * cj1 + pz * sj1 + 0.056 * s2 + 0.19199959 * c2,
          pz + (0.19199959 * s2 - 0.056 * c2 - 0.2) * cj1 + (0.19199959 * c2 + 0.056 * s2) * sj1,
          -0.0030251574398319 - pp + 0.11 * u + 0.4 * u * sj1 + 0.4 * pz * cj1 - 0.022 * sj1,
          0.055 - u + (0.056 * s2 + 0.19199959 * c2) * cj1 + (0.2 + 0.056 * c2 - 0.19199959 * s2) * sj1,
      },
      tolerance);
}

// A 3x3 matrix, row-major.
struct Matrix3 {
  IkReal m00, m01, m02, m10, m11, m12, m20, m21, m22;
};

// The wrist's residual rotation for the adjusted rotation r and the arm
// joints' cosines and sines: what is left for Rz(j3) Rx(-j4) Rz(j5).
inline Matrix3 ResidualRotation(const Matrix3& r, IkReal c0, IkReal s0, IkReal c1, IkReal s1, IkReal c2,
                                IkReal s2) {
  const IkReal q = s1 * s2 - c1 * c2;
  const IkReal p = c1 * c2 - s1 * s2;
  const IkReal m = -c1 * s2 - c2 * s1;
  return {
      -r.m10 * c0 + r.m00 * s0,
      r.m01 * s0 - r.m11 * c0,
      r.m02 * s0 - r.m12 * c0,
      r.m20 * q + (r.m10 * s0) * m + (c0 * r.m00) * m,
      (c0 * r.m01) * m + (r.m11 * s0) * m + r.m21 * q,
      (c0 * r.m02) * m + r.m22 * q + (r.m12 * s0) * m,
      r.m20 * m + (r.m10 * s0) * p + (c0 * r.m00) * p,
      (c0 * r.m01) * p + (r.m11 * s0) * p + r.m21 * m,
      (c0 * r.m02) * p + r.m22 * m + (r.m12 * s0) * p,
  };
}

// |sin j4| from which the math library's sin(acos(n22)) is surely not below
// the dispatch threshold 1e-6: sqrt((1 - n22)(1 + n22)) agrees with it to a
// few units in the last place.
inline constexpr IkReal S4_CLEAR = 1e-6 * (1 + 1e-9);

// Residual entries beyond this magnitude, or NaN, are left to the walk; a
// rotation's are at most 1 and keep the squares below clear of overflow.
inline constexpr IkReal ENTRY_BOUND = 2;

// An arctangent t whose j3 or j5 a wrap may or may not turn, within far more
// than the few units in the last place by which Atan2 may miss: the first
// candidate wraps t beyond +-PI, the second t - 2 * HALF_PI below -PI.
inline bool NearWrapEdge(IkReal t) {
  constexpr IkReal SECOND_EDGE = 2 * HALF_PI - PI;
  return IKabs(t) > PI - 1e-12 || IKabs(t - SECOND_EDGE) < 1e-12;
}

// The two wrist flips of an ordinary residual, lane i for j4 candidate i
// (acos(n22), then its negation), as wrist case A and its alternative A1
// form them: j3 = t3 and j5 = t5 for the first, both less a half turn for
// the second, each wrapped once.
struct WristFlips {
  IkReal b;       // |sin j4|: s4 of the first candidate, -b of the second
  IkReal a;       // j4 of the first candidate
  IkReal t3, t5;  // the arctangents of j3 and j5
  Lanes v3, v5;   // j3 and j5 as formed
  Lanes j3, j5;   // and wrapped
};

// True, with `b` = |sin j4|, when the residual's third row and column are
// clear of zero and its n22 clear of +-1, so that both j4 candidates go
// through case A and take A1.
[[gnu::always_inline]] inline bool FlipsTaken(const Matrix3& n, IkReal& b) {
  for (IkReal e : {n.m00, n.m01, n.m02, n.m10, n.m11, n.m12, n.m20, n.m21, n.m22})
    if (!(IKabs(e) <= ENTRY_BOUND)) return false;
  b = std::sqrt((1 - n.m22) * (1 + n.m22));
  return b >= S4_CLEAR && IKabs(n.m12) + IKabs(n.m02) >= 1e-6 && IKabs(n.m20) + IKabs(n.m21) >= 1e-6;
}

// The arctangents' arguments for FlipsTaken's residual: j3's in lane 0, j5's
// in lane 1.
struct FlipArguments {
  Lanes y, x;
};
inline FlipArguments FlipAtan2Arguments(const Matrix3& n) {
  return {Lanes{-n.m02, -n.m20}, Lanes{n.m12, -n.m21}};
}

// The flips from Atan2 of FlipAtan2Arguments (t) and j4 = acos(n22) as the
// arctangent of |s4| over n22 (a). Where j3's or j5's arctangent lies within
// a hair of a value at which one candidate's wrap turns, the math library's
// decides.
[[gnu::always_inline]] inline void FinishFlips(const Matrix3& n, Lanes t, IkReal a, IkReal b, WristFlips& f) {
  f.b = b;
  f.a = a;
  f.t3 = NearWrapEdge(t[0]) ? IKatan2Simple(-n.m02, n.m12) : t[0];
  f.t5 = NearWrapEdge(t[1]) ? IKatan2Simple(-n.m20, -n.m21) : t[1];
  const Lanes w = {1.0, -1.0};  // 1 / IKsign(s4)
  f.v3 = (-HALF_PI + HALF_PI * w) + f.t3;
  f.v5 = (-HALF_PI + HALF_PI * w) + f.t5;
  f.j3 = WrapAngle(f.v3);
  f.j5 = WrapAngle(f.v5);
}

// Fills `f` and returns true when FlipsTaken holds; false, with `f`
// unspecified, otherwise. The arctangents come from Atan2 on lanes (case A's
// IKatan2WithCheck cannot refuse them: the arguments are finite and not both
// below 1e-7); each lane of Atan2 rounds as it would alone, so that the
// closed-form path may put other arguments beside them.
[[gnu::always_inline]] inline bool PairedWristFlips(const Matrix3& n, WristFlips& f) {
  IkReal b;
  if (!FlipsTaken(n, b)) return false;
  const FlipArguments args = FlipAtan2Arguments(n);
  FinishFlips(n, Atan2(args.y, args.x), Atan2(Splat(b), Splat(n.m22))[0], b, f);
  return true;
}

}  // namespace quorvel::mervane

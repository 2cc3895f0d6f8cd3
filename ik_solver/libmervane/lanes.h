// Two doubles side by side, for the two j4 candidates of one residual that
// the wrist stage solves together. The type is the vector extension of GCC
// and Clang (the compilers the library is built with, see export.h): a pair
// fills one SSE2 register on x86-64 or one NEON register on 64-bit Arm, and
// every operation is one instruction on both lanes. Each lane rounds exactly
// as the same scalar expression does; nothing here is fused or reordered.
// Values only: no state, any thread, nothing fails.
#pragma once

#include <climits>
#include <initializer_list>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

typedef IkReal Lanes __attribute__((vector_size(2 * sizeof(IkReal))));
// Per lane all bits set (true) or none (false): what comparisons of Lanes give.
using LaneMask = decltype(Lanes{} < Lanes{});

inline Lanes Splat(IkReal x) { return Lanes{x, x}; }

inline Lanes IKabs(Lanes x) {
  constexpr LaneMask MAGNITUDE = {LLONG_MAX, LLONG_MAX};
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & MAGNITUDE);
}

// a where the mask is set, else b.
inline Lanes Select(LaneMask mask, Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(a) & mask) |
                                 (reinterpret_cast<LaneMask>(b) & ~mask));
}

// One wrap step into [-PI, PI] on each lane, as WrapAngle.
inline Lanes WrapAngle(Lanes v) {
  return Select(v > Splat(PI), v - TWO_PI, Select(v < Splat(-PI), v + TWO_PI, v));
}

// Whole half turns that the wrap took from v to w = WrapAngle(v): -2, 0 or 2.
inline Lanes WrapTurns(Lanes v, Lanes w) {
  return Select(w < v, Splat(-2), Select(w > v, Splat(2), Splat(0)));
}

struct LaneSinCos {
  Lanes c;
  Lanes s;
};

// TurnedSinCos on each lane, for an angle v that the caller knows to lie
// within a hair of ref + m * pi, m of -2 to 2 given per lane: ref's cosine
// and sine come already multiplied by (-1)^m, which the wraps (two half
// turns each) leave alone.
inline LaneSinCos TurnedSinCos(Lanes v, IkReal ref, LaneSinCos signed_at_ref, Lanes m) {
  const Lanes d = ((v - ref) - m * PI_HI) - m * PI_LO;
  return {signed_at_ref.c - d * signed_at_ref.s, signed_at_ref.s + d * signed_at_ref.c};
}

// x with the sign of s, on each lane.
inline Lanes CopySign(Lanes x, Lanes s) {
  constexpr LaneMask SIGN = {LLONG_MIN, LLONG_MIN};
  return reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(IKabs(x))) |
                                 (reinterpret_cast<LaneMask>(s) & SIGN));
}

// atan2(y, x) on each lane, within two units in the last place of the math
// library's (which it matches in about two cases of three), for finite y and
// x that are not both zero. The ratio of the smaller magnitude to the larger,
// t in [0, 1], is taken as it is up to 0.66 and past that turned by pi/4
// through (t - 1) / (t + 1), formed from the magnitudes themselves; its
// arctangent is z + z^3 P(z^2) / Q(z^2) with the coefficients of Moshier's
// rational approximation, good to 2e-16 on [-0.21, 0.66]. The quadrant is
// then restored with pi/4, pi/2 and pi each in two parts. Axis and zero
// arguments give the library's exact values (0, pi/2, pi with their signs).
inline Lanes Atan2(Lanes y, Lanes x) {
  constexpr IkReal PIO2_HI = 1.5707963267948966, PIO2_LO = 6.123233995736766e-17;
  constexpr IkReal PIO4_HI = 0.7853981633974483, PIO4_LO = 3.061616997868383e-17;
  const Lanes ax = IKabs(x), ay = IKabs(y);
  const LaneMask swap = ay > ax;
  const Lanes num = Select(swap, ax, ay), den = Select(swap, ay, ax);
  const LaneMask turn = num > 0.66 * den;
  const Lanes z = Select(turn, num - den, num) / Select(turn, num + den, den);
  const Lanes z2 = z * z;
  const Lanes p =
      (((-8.750608600031904122785e-1 * z2 - 1.615753718733365076637e1) * z2 - 7.500855792314704667340e1) *
           z2 -
       1.228866684490136173410e2) *
          z2 -
      6.485021904942025371773e1;
  const Lanes q = ((((z2 + 2.485846490142306297962e1) * z2 + 1.650270098316988542046e2) * z2 +
                    4.328810604912902668951e2) *
                       z2 +
                   4.853903996359136964868e2) *
                      z2 +
                  1.945506571482613964425e2;
  Lanes a = z + z * (z2 * p / q);
  a = Select(turn, PIO4_HI + (a + PIO4_LO), a);
  a = Select(swap, (PIO2_HI - a) + PIO2_LO, a);
  a = Select(x < Splat(0), (PI_HI - a) + PI_LO, a);
  return CopySign(a, y);
}

inline Lanes IKsign(Lanes x) {
  return Select(x > Splat(0), Splat(1), Select(x < Splat(0), Splat(-1), Splat(0)));
}

// Dispatch test on both lanes, as NoneBelow: a lane is taken unless one of
// its quantities is below the threshold in magnitude; NaN is not below.
inline LaneMask NoneBelow(IkReal threshold, std::initializer_list<Lanes> quantities) {
  LaneMask below = {0, 0};
  for (Lanes q : quantities) below |= IKabs(q) < Splat(threshold);
  return ~below;
}

// Check equations on both lanes: a lane passes when none of its residuals is
// above the tolerance; a NaN residual does not fail it.
inline LaneMask ChecksPass(std::initializer_list<Lanes> residuals, IkReal tolerance = CHECK_TOL) {
  LaneMask fails = {0, 0};
  for (Lanes e : residuals) fails |= IKabs(e) > Splat(tolerance);
  return ~fails;
}

}  // namespace quorvel::mervane

// Two doubles side by side, for the two j4 candidates of one residual that
// the wrist stage solves together. The type is the vector extension of GCC
// and Clang (the compilers the library is built with, see export.h): a pair
// fills one SSE2 register on x86-64 or one NEON register on 64-bit Arm, and
// every operation is one instruction on both lanes. Each lane rounds exactly
// as the same scalar expression does; nothing here is fused or reordered.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

typedef IkReal Lanes __attribute__((vector_size(2 * sizeof(IkReal))));
// Per lane all bits set (true) or none (false), as comparisons of Lanes give.
typedef std::int64_t LaneMask __attribute__((vector_size(2 * sizeof(std::int64_t))));

inline Lanes Splat(IkReal x) { return Lanes{x, x}; }

inline Lanes IKabs(Lanes x) {
  constexpr LaneMask MAGNITUDE = {INT64_MAX, INT64_MAX};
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
// within a hair of ref + m * pi with m of -2 to 2 given per lane.
inline LaneSinCos TurnedSinCos(Lanes v, IkReal ref, SinCos at_ref, Lanes m) {
  const Lanes d = ((v - ref) - m * PI_HI) - m * PI_LO;
  const Lanes sign = Select(IKabs(m) == Splat(1), Splat(-1), Splat(1));
  return {sign * (at_ref.c - d * at_ref.s), sign * (at_ref.s + d * at_ref.c)};
}

// Check equations on both lanes: a lane passes when none of its residuals is
// above 1e-5; a NaN residual does not fail it.
inline LaneMask ChecksPass(std::initializer_list<Lanes> residuals) {
  LaneMask fails = {0, 0};
  for (Lanes e : residuals) fails |= IKabs(e) > Splat(1e-5);
  return ~fails;
}

}  // namespace quorvel::mervane

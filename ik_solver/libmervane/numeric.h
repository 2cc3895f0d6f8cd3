// Scalar functions through which the solver reaches the math library. They
// fix how near-domain arguments are clamped, how NaN is treated, and when an
// arctangent or a reciprocal is too ill-defined to be used.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "ik_solver/libmervane/constants.h"

namespace quorvel::mervane {

// Result with a validity flag; `value` may be used only when `valid` is true.
struct CheckValue {
  IkReal value;
  bool valid;
};

inline constexpr IkReal SIN_COS_THRESH = 1e-7;  // IKFAST_SINCOS_THRESH
inline constexpr IkReal ATAN2_MAG_THRESH = 1e-7;

// Throws the solver's failure object (std::runtime_error) for a violated
// assumption; the message names the source position, function and condition.
[[noreturn]] void ThrowIkFailure(const char* file, int line, const char* function, const char* condition);

inline IkReal IKabs(IkReal x) { return std::fabs(x); }
inline IkReal IKsqr(IkReal x) { return x * x; }
inline IkReal IKsin(IkReal x) { return std::sin(x); }
inline IkReal IKcos(IkReal x) { return std::cos(x); }
inline IkReal IKtan(IkReal x) { return std::tan(x); }
inline IkReal IKatan2Simple(IkReal y, IkReal x) { return std::atan2(y, x); }

inline IkReal IKsqrt(IkReal x) {
  if (x > 0 || std::isnan(x)) return std::sqrt(x);
  return 0.0;
}

inline IkReal IKsign(IkReal x) {
  if (x > 0) return 1.0;
  if (x < 0) return -1.0;
  return 0.0;
}

// Remainder after shifting a negative x up by whole periods y. The solver
// passes y = TWO_PI and x >= PI only; the guards keep other arguments from
// looping without end.
inline IkReal IKfmod(IkReal x, IkReal y) {
  if (!(y > 0)) return std::fmod(x, y);
  if (x < -1024 * y) x = std::fmod(x, y);
  while (x < 0) x += y;
  return std::fmod(x, y);
}

IkReal IKasin(IkReal x);
IkReal IKacos(IkReal x);
IkReal IKatan2(IkReal y, IkReal x);

// The third argument is accepted for the callers' sake; the threshold is fixed.
inline CheckValue IKatan2WithCheck(IkReal y, IkReal x, IkReal /*epsilon*/) {
  if (std::isnan(y) || std::isnan(x)) return {0.0, false};
  if (IKabs(y) >= ATAN2_MAG_THRESH || IKabs(x) > ATAN2_MAG_THRESH) return {IKatan2Simple(y, x), true};
  return {0.0, false};
}

CheckValue IKPowWithIntegerCheck(IkReal x, std::int32_t n);

// Dispatch test: taken unless some quantity is below the threshold in
// magnitude; a NaN quantity does not count as below.
inline bool NoneBelow(IkReal threshold, std::initializer_list<IkReal> quantities) {
  for (IkReal q : quantities)
    if (IKabs(q) < threshold) return false;
  return true;
}

// Special-value test: holds when every quantity is below the threshold in
// magnitude; a NaN quantity fails it.
inline bool AllBelow(IkReal threshold, std::initializer_list<IkReal> quantities) {
  for (IkReal q : quantities)
    if (!(IKabs(q) < threshold)) return false;
  return true;
}

// The walk's tolerance of a check equation.
inline constexpr IkReal CHECK_TOL = 1e-5;

// Check equation: a residual above the tolerance drops the candidate; a NaN
// residual does not.
inline bool ChecksPass(std::initializer_list<IkReal> residuals, IkReal tolerance = CHECK_TOL) {
  for (IkReal e : residuals)
    if (IKabs(e) > tolerance) return false;
  return true;
}

// Angle-equality test of v against c (0 or PI): |(pi + |v - c|) mod 2pi - pi| < 5e-6.
inline bool AngleEquals(IkReal v, IkReal c) {
  const IkReal d = v + (-c);
  const IkReal x = -PI + IKfmod(PI + IKabs(d), TWO_PI);
  return IKabs(x) < 5e-6;
}

// Cosine and sine of one angle.
struct SinCos {
  IkReal c;
  IkReal s;
};

inline SinCos IKsincos(IkReal x) { return {IKcos(x), IKsin(x)}; }

// Cosine and sine of an angle v that lies within a hair of ref + m * pi for a
// whole m (the solver's angle constants and wraps put it there), from those of
// ref, without the math library: the remainder d = v - ref - m * pi is formed
// with pi in two parts and turned in to first order. Off the math library's
// values by a few units in the last place, which only the check equations may
// see. Anything else (a remainder above 1e-9, v more than two turns from ref,
// a NaN) is left to the library.
inline SinCos TurnedSinCos(IkReal v, IkReal ref, SinCos at_ref) {
  const IkReal dv = v - ref;
  if (!(IKabs(dv) <= 4 * PI_HI)) return IKsincos(v);
  const IkReal q = dv * (1 / PI_HI);
  const int m = static_cast<int>(q < 0 ? q - 0.5 : q + 0.5);
  const IkReal d = (dv - m * PI_HI) - m * PI_LO;
  if (!(IKabs(d) <= 1e-9)) return IKsincos(v);
  const IkReal sign = (m & 1) != 0 ? -1.0 : 1.0;
  return {sign * (at_ref.c - d * at_ref.s), sign * (at_ref.s + d * at_ref.c)};
}

}  // namespace quorvel::mervane

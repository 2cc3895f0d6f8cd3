// Angle constants of the solver. Every wrap and every formula uses these
// decimals, not pi to full precision: the results and the order of the
// reported solutions depend on them.
#pragma once

namespace quorvel::mervane {

using IkReal = double;

inline constexpr IkReal PI = 3.14159265358979;
inline constexpr IkReal HALF_PI = 1.5707963267949;
inline constexpr IkReal TWO_PI = 6.28318530717959;

// One wrap step into [-PI, PI]: strict comparisons, NaN stays NaN.
constexpr IkReal WrapAngle(IkReal v) {
  if (v > PI) return v - TWO_PI;
  if (v < -PI) return v + TWO_PI;
  return v;
}

}  // namespace quorvel::mervane

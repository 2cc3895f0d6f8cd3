// Angle constants of the solver. Every wrap and every formula uses these
// decimals, not pi to full precision: the results and the order of the
// reported solutions depend on them.
#pragma once

namespace quorvel::mervane {

using IkReal = double;

inline constexpr IkReal PI = 3.14159265358979;
inline constexpr IkReal HALF_PI = 1.5707963267949;
inline constexpr IkReal TWO_PI = 6.28318530717959;

// The true pi in two parts, PI_HI + PI_LO, for turning a cosine and sine by
// whole half turns (TurnedSinCos); no formula of the walk uses it.
inline constexpr IkReal PI_HI = 3.141592653589793;
inline constexpr IkReal PI_LO = 1.2246467991473532e-16;

// One wrap step into [-PI, PI]: strict comparisons, NaN stays NaN.
constexpr IkReal WrapAngle(IkReal v) {
  if (v > PI) return v - TWO_PI;
  if (v < -PI) return v + TWO_PI;
  return v;
}

}  // namespace quorvel::mervane

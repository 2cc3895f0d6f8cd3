// Angle constants of the solver. Every wrap and every formula uses these
// decimals, not pi to full precision: the results and the order of the
// reported solutions depend on them.
#pragma once

namespace quorvel::mervane {

using IkReal = double;

inline constexpr IkReal kPi = 3.14159265358979;
inline constexpr IkReal kHalfPi = 1.5707963267949;
inline constexpr IkReal kTwoPi = 6.28318530717959;

// One wrap step into [-kPi, kPi]: strict comparisons, NaN stays NaN.
constexpr IkReal WrapAngle(IkReal v) {
  if (v > kPi) return v - kTwoPi;
  if (v < -kPi) return v + kTwoPi;
  return v;
}

}  // namespace quorvel::mervane

// Decimal rounding and floored modulo with the results the rest of the
// system relies on.
#pragma once

#include <concepts>
#include <stdexcept>
#include <type_traits>

namespace quorvel {

// x rounded to ndigits places after the point, correctly rounded from the
// exact binary value of x with exact ties going to the even digit:
// round_to(5.625, 2) == 5.62 (a true tie), round_to(2.675, 2) == 2.67 (the
// stored value lies below the tie). The sign of a zero result is kept
// (round_to(-0.0001, 3) is -0.0). nan and infinities come back unchanged.
// Throws std::invalid_argument for a negative ndigits.
double round_to(double x, int ndigits);

// x rounded to the nearest integer, halves to even: 4.5 -> 4, 5.5 -> 6,
// -2.5 -> -2. Throws std::domain_error for nan and std::out_of_range for a
// value outside the range of long long.
long long round_half_even(double x);

// Floored modulo: the result has the sign of the divisor (or is zero), so
// floor_mod(-1, 256) == 255. A zero divisor throws std::domain_error.
// Both operands must be signed or both unsigned (a signed value converted
// to unsigned would give a wrong remainder).
template <std::integral A, std::integral B>
requires(std::is_signed_v<A> == std::is_signed_v<B>) constexpr std::common_type_t<A, B> floor_mod(A a, B b) {
  using T = std::common_type_t<A, B>;
  const T x = static_cast<T>(a);
  const T m = static_cast<T>(b);
  if (m == 0) throw std::domain_error("floor_mod: zero divisor");
  if constexpr (std::is_signed_v<T>) {
    if (m == -1) return 0;  // avoids the overflow of MIN % -1
    T r = x % m;
    if (r != 0 && ((r < 0) != (m < 0))) r += m;
    return r;
  } else {
    return x % m;
  }
}

template <std::integral A, std::integral B>
requires(std::is_signed_v<A> != std::is_signed_v<B>) void floor_mod(A, B) = delete;

// Floored modulo of doubles: the result has the sign of the divisor, a zero
// result carries the divisor's sign; floor_mod(-90.0, 360.0) == 270.0.
// A zero divisor throws std::domain_error.
double floor_mod(double a, double b);

}  // namespace quorvel

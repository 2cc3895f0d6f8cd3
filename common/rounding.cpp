#include "common/rounding.h"

#include <charconv>
#include <cmath>

namespace quorvel {
namespace {

// Rounding to more places moves x by less than half the smallest gap between
// doubles (4.9e-324), so x comes back unchanged.
constexpr int MAX_USEFUL_DIGITS = 340;

}  // namespace

double round_to(double x, int ndigits) {
  if (ndigits < 0) throw std::invalid_argument("round_to: ndigits must not be negative");
  if (!std::isfinite(x) || ndigits > MAX_USEFUL_DIGITS) return x;

  // Fixed notation with a given precision is printed exactly from the binary
  // value, exact ties to even; reading it back gives the nearest double.
  char buf[310 + 2 + MAX_USEFUL_DIGITS];
  const auto printed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  double result = x;
  std::from_chars(buf, printed.ptr, result, std::chars_format::fixed);
  return result;
}

long long round_half_even(double x) {
  if (std::isnan(x)) throw std::domain_error("round_half_even: nan has no integer value");
  // -2^63 and 2^63 are exact doubles; the rounded value must lie in [-2^63, 2^63).
  constexpr double LIMIT = 9223372036854775808.0;
  if (std::isinf(x)) throw std::out_of_range("round_half_even: infinite value");
  const double low = std::floor(x);
  const double fraction = x - low;  // exact
  double rounded = low;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(low, 2.0) != 0.0)) rounded = low + 1.0;
  if (rounded < -LIMIT || rounded >= LIMIT) {
    throw std::out_of_range("round_half_even: value outside the integer range");
  }
  return static_cast<long long>(rounded);
}

double floor_mod(double a, double b) {
  if (b == 0.0) throw std::domain_error("floor_mod: zero divisor");
  double r = std::fmod(a, b);
  if (r != 0.0) {
    if ((r < 0.0) != (b < 0.0)) r += b;
  } else {
    r = std::copysign(0.0, b);
  }
  return r;
}

}  // namespace quorvel

/*
 * Evaluates arcsine, arccosine, arctangent and integer powers with fixed answers for awkward
 * input. Arguments slightly outside a domain are clamped, while larger excursions and an
 * arctangent of two NaNs throw through one shared macro. A negative power of zero is instead
 * flagged invalid, so the caller can drop that candidate.
 */
#include "ik_solver/libmervane/numeric.h"

#include <stdexcept>
#include <string>

namespace quorvel::mervane {

// Being a macro, it records the line of the failing check and the condition's own text.
#define IK_REQUIRE(function, condition)                                         \
  do {                                                                          \
    if (!(condition)) ThrowIkFailure(__FILE__, __LINE__, function, #condition); \
  } while (false)

void ThrowIkFailure(const char* file, int line, const char* function, const char* condition) {
  throw std::runtime_error(std::string("ikfast exception: ") + file + ":" + std::to_string(line) + ": " +
                           function + ": Assertion '" + condition + "' failed");
}

namespace {
constexpr IkReal IKFAST_SINCOS_THRESH = SIN_COS_THRESH;
using std::isnan;
}  // namespace

// The condition texts below are part of the failure message; `f` and `fx`
// are the argument names they refer to. Their spacing is printed as written.
IkReal IKasin(IkReal f) {
  // clang-format off
  IK_REQUIRE("IKasin", f > -1-IKFAST_SINCOS_THRESH && f < 1+IKFAST_SINCOS_THRESH);
  // clang-format on
  if (f <= -1) return -HALF_PI;
  // So 1.00000005 gives pi/2, while 1.0000002 has already thrown, as has NaN.
  if (f >= 1) return HALF_PI;
  return std::asin(f);
}

IkReal IKacos(IkReal f) {
  // clang-format off
  IK_REQUIRE("IKacos", f > -1-IKFAST_SINCOS_THRESH && f < 1+IKFAST_SINCOS_THRESH);
  // clang-format on
  if (f <= -1) return PI;
  if (f >= 1) return 0.0;
  return std::acos(f);
}

IkReal IKatan2(IkReal fy, IkReal fx) {
  // One NaN still gives a fixed angle, pi/2 for fy or 0 for fx.
  if (std::isnan(fy)) {
    IK_REQUIRE("IKatan2", !isnan(fx));
    return HALF_PI;
  }
  if (std::isnan(fx)) return 0.0;
  return std::atan2(fy, fx);
}

CheckValue IKPowWithIntegerCheck(IkReal x, std::int32_t n) {
  if (n == 0) return {1.0, true};
  if (n == 1) return {x, true};
  if (n < 0 && x == 0) return {1e30, false};
  if (n == -1) return {1.0 / x, true};
  // Negating as unsigned keeps the most negative n from overflowing.
  std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
  IkReal p;
  if (m == 2) {
    p = x * x;
  } else if (m == 3) {
    p = x * x * x;
  } else {
    p = 1.0;
    IkReal b = x;
    // Square and multiply: for n = 5 (binary 101) p takes x, then x^4.
    while (m > 0) {
      if (m & 1u) p = p * b;
      m >>= 1;
      b = b * b;
    }
  }
  return {n > 0 ? p : 1.0 / p, true};
}

}  // namespace quorvel::mervane

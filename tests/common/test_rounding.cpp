/*
 * Checks decimal rounding, rounding to a whole number, and a modulo whose result takes the
 * divisor's sign. Ties go to the even neighbour, and decimal rounding judges them by the exact
 * binary value of the double, not by the decimal it was typed as. Arguments without a meaningful
 * result, such as a negative digit count, NaN for an integer or a zero divisor, must throw.
 */
#include "common/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

struct RoundCase {
  double value;
  int digits;
  double expected;
};

TEST(RoundTo, FollowsTheStoredBinaryValueWithTiesToEven) {
  // The last rows cover the extremes: 1e300 has no decimals to lose, 5e-324 vanishes to zero, and
  // asking for 20 or 400 digits must return 0.1 unchanged, without overflow in any scaling.
  const RoundCase cases[] = {
      {5.625, 2, 5.62},    // exact tie, even digit kept
      {5.635, 2, 5.63},    // stored just below the tie
      {0.125, 2, 0.12},    // exact tie
      {0.375, 2, 0.38},    // exact tie, rounds up to even
      {2.675, 2, 2.67},    // stored below 2.675
      {1.005, 2, 1.0},     // stored below 1.005
      {0.0625, 3, 0.062},  // exact tie
      {1.0005, 3, 1.0},    // stored below the tie
      {2.0005, 3, 2.001},  // stored above the tie
      {0.1234, 3, 0.123},  {-2.675, 2, -2.67}, {-0.125, 2, -0.12}, {2.5, 0, 2.0},  {3.5, 0, 4.0},
      {123.456, 1, 123.5}, {1e300, 2, 1e300},  {5e-324, 2, 0.0},   {0.1, 20, 0.1}, {0.1, 400, 0.1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.digits), c.expected) << c.value << " to " << c.digits;
  }
}

TEST(RoundTo, KeepsSignOfZeroAndNonFinite) {
  // -0.0 equals 0.0, so the comparison on the next line cannot see the sign and it is checked
  // apart.
  EXPECT_TRUE(std::signbit(round_to(-0.0001, 3)));
  EXPECT_EQ(round_to(-0.0001, 3), 0.0);
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
  EXPECT_EQ(round_to(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
  EXPECT_THROW(round_to(1.0, -1), std::invalid_argument);
}

TEST(RoundHalfEven, TiesGoToEven) {
  // For 4503599627370497 the doubles lie 1 apart, so adding a half and cutting down would give
  // 4503599627370498. The last row is -2^63, which still fits in long long.
  const std::pair<double, long long> cases[] = {
      {4.5, 4},
      {5.5, 6},
      {-2.5, -2},
      {-3.5, -4},
      {0.5, 0},
      {-0.5, 0},
      {1.5, 2},
      {2.4999999999999996, 2},
      {2.5000000000000004, 3},
      {-7.2, -7},
      {7.7, 8},
      {4503599627370497.0, 4503599627370497},  // odd, above 2^52: already whole
      {-9223372036854775808.0, std::numeric_limits<long long>::min()},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(round_half_even(value), expected) << value;
}

TEST(RoundHalfEven, RefusesValuesWithoutAnInteger) {
  EXPECT_THROW(round_half_even(std::nan("")), std::domain_error);
  EXPECT_THROW(round_half_even(std::numeric_limits<double>::infinity()), std::out_of_range);
  // This is 2^63, one more than the largest long long, so the accepted range is not symmetric.
  EXPECT_THROW(round_half_even(9223372036854775808.0), std::out_of_range);
}

// Asks whether a call compiles without making it. A type pair must be refused in the function's
// constraints, since an error inside its body would break the build here and not yield false.
template <typename A, typename B>
concept FloorModCallable = requires(A a, B b) {
  floor_mod(a, b);
};
// -1 as unsigned would leave 5 instead of 9 for a divisor of 10.
static_assert(!FloorModCallable<int, unsigned>);
static_assert(FloorModCallable<double, int>);

TEST(FloorMod, IntegersTakeTheDivisorsSign) {
  // The built-in % takes the dividend's sign, so a result whose sign differs from the divisor's
  // needs the divisor added: 7 % -3 is 1, and 1 - 3 is -2.
  EXPECT_EQ(floor_mod(-1, 256), 255);
  EXPECT_EQ(floor_mod(256, 256), 0);
  EXPECT_EQ(floor_mod(257, 256), 1);
  EXPECT_EQ(floor_mod(7, -3), -2);
  EXPECT_EQ(floor_mod(-7, -3), -1);
  // The built-in % is undefined here, because the quotient 2^63 overflows.
  EXPECT_EQ(floor_mod(std::numeric_limits<long long>::min(), -1LL), 0);
  EXPECT_EQ(floor_mod(-3200LL, 65536), 62336);
  EXPECT_EQ(floor_mod(10u, 4u), 2u);
  EXPECT_THROW(floor_mod(1, 0), std::domain_error);
}

TEST(FloorMod, DoublesTakeTheDivisorsSign) {
  const std::pair<std::pair<double, double>, double> cases[] = {
      {{-90.0, 360.0}, 270.0}, {{370.0, 360.0}, 10.0}, {{-1.5, 1.0}, 0.5},
      {{5.5, -2.0}, -0.5},     {{-720.0, 360.0}, 0.0},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(floor_mod(args.first, args.second), expected) << args.first << " mod " << args.second;
  }
  // A zero result takes the divisor's sign as well, which the comparisons above cannot show
  // because -0.0 equals 0.0.
  EXPECT_FALSE(std::signbit(floor_mod(-720.0, 360.0)));
  EXPECT_TRUE(std::signbit(floor_mod(720.0, -360.0)));
  EXPECT_THROW(floor_mod(1.0, 0.0), std::domain_error);
}

}  // namespace
}  // namespace quorvel

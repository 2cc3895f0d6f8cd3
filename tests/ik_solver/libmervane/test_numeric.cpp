/*
 * Pins down the guarded arithmetic the solver rests on, mainly at its edges: values just past a
 * domain limit, NaN, signed zeros and thresholds. Failures raised by the guards are matched by
 * their text through ExpectFailure. The later tests compare TurnedSinCos and the two-lane Atan2
 * with the math library, allowing small errors except where the same bits are required.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"
#include "tests/ik_solver/libmervane/ik_test_util.h"

namespace quorvel::mervane {
namespace {

const double INF = std::numeric_limits<double>::infinity();

// Expects the solver's failure object with the given function and condition.
template <typename F>
void ExpectFailure(F f, const std::string& function, const std::string& condition) {
  try {
    f();
    ADD_FAILURE() << "no failure from " << function;
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ikfast exception: ", 0), 0u) << text;
    // The text must name both the function and the failed condition, so rewording an assertion in
    // the solver breaks these tests.
    EXPECT_NE(text.find(": " + function + ": Assertion '" + condition + "' failed"), std::string::npos)
        << text;
  }
}

TEST(NumericGuards, ClampedInverseSineAndCosine) {
  // The tolerance is 1e-7: 1.00000005 is clamped while 1.0000001 fails. The clamp yields the
  // literal 1.5707963267949, not the library's asin(1), and EXPECT_EQ sees the difference.
  EXPECT_EQ(IKasin(1.00000005), 1.5707963267949);
  EXPECT_EQ(IKasin(-1.00000005), -1.5707963267949);
  EXPECT_EQ(IKasin(0.5), std::asin(0.5));
  EXPECT_EQ(IKacos(-1), 3.14159265358979);
  EXPECT_EQ(IKacos(1.00000009), 0.0);
  EXPECT_EQ(IKacos(0.25), std::acos(0.25));
  const char* cond = "f > -1-IKFAST_SINCOS_THRESH && f < 1+IKFAST_SINCOS_THRESH";
  // NaN fails both comparisons in the condition, so it raises the failure instead of passing
  // through.
  for (double bad : {1.0000001, -1.0000001, test::QUIET_NAN}) {
    ExpectFailure([&] { IKasin(bad); }, "IKasin", cond);
    ExpectFailure([&] { IKacos(bad); }, "IKacos", cond);
  }
}

TEST(NumericGuards, Arctangents) {
  // One NaN argument still gives an angle: pi/2 when y is NaN, whatever the sign of x, and 0 when
  // x is NaN. A pair of NaNs fails.
  EXPECT_EQ(IKatan2(test::QUIET_NAN, -3), 1.5707963267949);
  EXPECT_EQ(IKatan2(test::QUIET_NAN, 3), 1.5707963267949);
  EXPECT_EQ(IKatan2(2, test::QUIET_NAN), 0.0);
  EXPECT_EQ(IKatan2(0.0, -0.0), std::atan2(0.0, -0.0));
  ExpectFailure([] { IKatan2(test::QUIET_NAN, test::QUIET_NAN); }, "IKatan2", "!isnan(fx)");

  // eps is inclusive for y and exclusive for x: y = 1e-7 is accepted and x = 1e-7 is not. The pair
  // 3e-8, -4e-8 stays rejected even with eps 1e-12, so a small eps does not admit it. A rejected
  // pair reports the value 0.
  const struct {
    double y, x, eps;
    bool valid;
    double value;
  } cases[] = {
      {1e-7, 0, 1e-7, true, std::atan2(1e-7, 0)},
      {0, 1e-7, 1e-7, false, 0.0},
      {0, -2e-7, 1e-7, true, std::atan2(0.0, -2e-7)},
      {3e-8, -4e-8, 1e-7, false, 0.0},
      {3e-8, -4e-8, 0.5, false, 0.0},
      {3e-8, -4e-8, 1e-12, false, 0.0},
      {test::QUIET_NAN, 1, 1e-7, false, 0.0},
      {1, test::QUIET_NAN, 1e-7, false, 0.0},
  };
  for (const auto& c : cases) {
    const CheckValue r = IKatan2WithCheck(c.y, c.x, c.eps);
    EXPECT_EQ(r.valid, c.valid) << c.y << ", " << c.x;
    EXPECT_EQ(r.value, c.value) << c.y << ", " << c.x;
  }
}

TEST(NumericGuards, IntegerPowers) {
  // Zero to a negative power is invalid and carries 1e30 whatever the sign of the zero, while
  // power 0 gives 1 even for NaN.
  const struct {
    double x;
    int n;
    bool valid;
    double value;
  } cases[] = {
      {+0.0, -1, false, 1e30}, {-0.0, -1, false, 1e30},
      {0.0, 0, true, 1.0},     {test::QUIET_NAN, 0, true, 1.0},
      {2, -3, true, 0.125},    {-2, 5, true, -32},
      {3, 1, true, 3},         {4, -1, true, 0.25},
      {-3, 2, true, 9},        {2, -2, true, 0.25},
      {1.5, 4, true, 5.0625},
  };
  for (const auto& c : cases) {
    const CheckValue r = IKPowWithIntegerCheck(c.x, c.n);
    EXPECT_EQ(r.valid, c.valid) << c.x << "^" << c.n;
    EXPECT_EQ(r.value, c.value) << c.x << "^" << c.n;
  }
  // NaN equals nothing, so this case cannot go in the table; the result counts as valid although
  // its value is NaN.
  const CheckValue nan = IKPowWithIntegerCheck(test::QUIET_NAN, -1);
  EXPECT_TRUE(nan.valid);
  EXPECT_TRUE(std::isnan(nan.value));
}

TEST(NumericGuards, SignSqrtAndShiftedRemainder) {
  EXPECT_EQ(IKsign(-0.0), 0.0);
  EXPECT_EQ(IKsign(test::QUIET_NAN), 0.0);
  EXPECT_EQ(IKsign(-1e-300), -1.0);
  EXPECT_EQ(IKsign(2.0), 1.0);
  EXPECT_EQ(IKsqrt(-1e-300), 0.0);
  EXPECT_EQ(IKsqrt(-0.0), 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(IKsqrt(-0.0)));
  EXPECT_TRUE(std::isnan(IKsqrt(test::QUIET_NAN)));
  EXPECT_EQ(IKsqrt(INF), INF);
  EXPECT_EQ(IKsqrt(4.0), 2.0);
  // A negative argument is first shifted up by one period, so -1 gives about 5.283; 7.0 is reduced
  // directly to about 0.717.
  EXPECT_EQ(IKfmod(-1, 6.28318530717959), std::fmod(-1 + 6.28318530717959, 6.28318530717959));
  EXPECT_TRUE(std::isnan(IKfmod(test::QUIET_NAN, 6.28318530717959)));
  EXPECT_EQ(IKfmod(7.0, 6.28318530717959), std::fmod(7.0, 6.28318530717959));
}

TEST(NumericGuards, DecisionTests) {
  // The limit itself is not below, and magnitudes count, so -2.0 passes. NaN satisfies NoneBelow
  // and ChecksPass but not AllBelow.
  EXPECT_TRUE(NoneBelow(1e-6, {1e-6, -2.0, test::QUIET_NAN}));
  EXPECT_FALSE(NoneBelow(1e-6, {1.0, 9.9e-7}));
  EXPECT_TRUE(AllBelow(5e-6, {4.9e-6, -0.0}));
  EXPECT_FALSE(AllBelow(5e-6, {0.0, test::QUIET_NAN}));
  EXPECT_TRUE(ChecksPass({1e-5, -1e-5, test::QUIET_NAN}));
  EXPECT_FALSE(ChecksPass({0.0, 1.0000001e-5}));
  // Angles near 0 and near a half turn, on both sides of the wrap.
  EXPECT_TRUE(AngleEquals(4e-6, 0.0));
  EXPECT_TRUE(AngleEquals(-4e-6, 0.0));
  EXPECT_FALSE(AngleEquals(6e-6, 0.0));
  EXPECT_TRUE(AngleEquals(3.14159265358979, PI));
  EXPECT_TRUE(AngleEquals(-3.14159265358979, PI));
  EXPECT_FALSE(AngleEquals(3.14159265358979, 0.0));
  EXPECT_FALSE(AngleEquals(test::QUIET_NAN, 0.0));
}

// Angles the solver forms from an arctangent: the value itself, less the
// half turn of the second wrist flip, and either of them wrapped once; the
// turned cosine and sine stay within a few units in the last place of the
// library's. Angles off a whole number of half turns, or not finite, get the
// library's own bits.
TEST(NumericGuards, TurnedSineAndCosine) {
  const double HALF_TURN = -HALF_PI + HALF_PI * -1.0;
  for (double ref : {0.0, -0.0, 1e-14, 0.7, -2.9, 3.14159265358979, 3.141592653589793, -3.141592653589793,
                     HALF_PI, -1e-300}) {
    const SinCos at_ref = IKsincos(ref);
    for (double v : {ref, HALF_TURN + ref, WrapAngle(HALF_TURN + ref), ref - TWO_PI, ref + TWO_PI}) {
      const SinCos got = TurnedSinCos(v, ref, at_ref);
      EXPECT_NEAR(got.c, std::cos(v), 2e-15) << ref << " turned to " << v;
      EXPECT_NEAR(got.s, std::sin(v), 2e-15) << ref << " turned to " << v;
    }
    // With no turn the reference pair must come back unchanged, not merely close.
    EXPECT_EQ(TurnedSinCos(ref, ref, at_ref).c, at_ref.c);
    EXPECT_EQ(TurnedSinCos(ref, ref, at_ref).s, at_ref.s);
  }
  // 1.0 + 7 * M_PI is seven half turns away up to rounding, yet the library's bits are expected
  // there as well.
  const SinCos at_one = IKsincos(1.0);
  for (double v : {1.5, 1.0 + 1e-8, 1.0 + 7 * M_PI, -1e300}) {
    EXPECT_EQ(TurnedSinCos(v, 1.0, at_one).c, std::cos(v)) << v;
    EXPECT_EQ(TurnedSinCos(v, 1.0, at_one).s, std::sin(v)) << v;
  }
  EXPECT_TRUE(std::isnan(TurnedSinCos(test::QUIET_NAN, 1.0, at_one).c));
  EXPECT_EQ(TurnedSinCos(1.0, test::QUIET_NAN, at_one).s, std::sin(1.0));
}

// Distance of two doubles in units in the last place.
std::int64_t Ulps(double a, double b) {
  // Bit patterns of positive doubles already sort as integers; negative ones sort backwards, so
  // they are mirrored. The negative double nearest zero becomes -1 and both zeros become 0, which
  // puts 0.0 and -0.0 at distance 0.
  const auto ordered = [](double d) {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  return std::llabs(ordered(a) - ordered(b));
}

// The lane arctangent against the library's over every quadrant, ratios
// from 1e-12 to 1e12, both sides of its 0.66 turn and the diagonals; exact
// on the axes and at zeros, signs included.
TEST(Lanes, ArctangentWithinTwoUnitsOfTheLibrary) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(-1, 1), exponent(-12, 12);
  std::int64_t worst = 0;
  int exact = 0, n = 0;
  for (; n < 200000; ++n) {
    const double y = unit(rng) * (n % 2 == 0 ? std::pow(10.0, exponent(rng)) : 1.0);
    double x = unit(rng);
    // Every seventh sample has |x| within 0.001 |y| of 0.66 |y|; the next line puts every eleventh
    // on a diagonal and wins when both apply, as at n = 77.
    if (n % 7 == 0) x = std::copysign(std::fabs(y) * (0.66 + 1e-3 * unit(rng)), x);
    if (n % 11 == 0) x = std::copysign(std::fabs(y), x);
    const Lanes got = Atan2(Lanes{y, -y}, Lanes{x, x});
    for (int lane = 0; lane < 2; ++lane) {
      const double want = std::atan2(lane == 0 ? y : -y, x);
      worst = std::max(worst, Ulps(got[lane], want));
      exact += got[lane] == want;
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_GT(exact, n);  // more than half of the 2n lanes
  const double axes[][2] = {{0.0, 1.0},  {-0.0, 1.0}, {0.0, -1.0},  {-0.0, -1.0}, {1.0, 0.0},
                            {-1.0, 0.0}, {1.0, -0.0}, {-2.0, -0.0}, {3.0, 3.0},   {-1e-7, 1e-7}};
  for (const auto& [y, x] : axes) {
    const double got = Atan2(Lanes{y, y}, Lanes{x, x})[0], want = std::atan2(y, x);
    EXPECT_EQ(got, want) << y << ", " << x;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << y << ", " << x;
  }
}

}  // namespace
}  // namespace quorvel::mervane

/*
 * Runs the solver's quadratic, cubic and quartic root finders on small polynomials and compares
 * the number, order and value of the real roots. Roots picks the finder by the number of
 * coefficients, highest power first. Further cases cover zero leading coefficients and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ik_solver/libmervane/ik_solver.h"

namespace quorvel::mervane {
namespace {

std::vector<double> Roots(const std::vector<double>& coeffs) {
  double roots[4] = {};
  int n = -1;
  if (coeffs.size() == 3) IKSolver::polyroots2(coeffs.data(), roots, n);
  if (coeffs.size() == 4) IKSolver::polyroots3(coeffs.data(), roots, n);
  if (coeffs.size() == 5) IKSolver::polyroots4(coeffs.data(), roots, n);
  return {roots, roots + n};
}

TEST(PolynomialRoots, RealRootsInTheirFixedOrder) {
  // The order is the finder's own, not sorted: the quartic with roots 1 to 4 gives 1, 4, 3, 2. A
  // repeated root appears once, so x^2 + 2x + 1 gives just -1.
  const struct {
    std::vector<double> coeffs;
    std::vector<double> roots;
  } cases[] = {
      {{1, -3, 2}, {2, 1}},
      {{-1, 0, 1}, {-1, 1}},
      {{1, 2, 1}, {-1}},
      {{1, 0, 1}, {}},
      {{0, 1, -3, 2}, {2, 1}},
      {{0, 0, 1, -3, 2}, {2, 1}},
      {{-0.0, 0, 1, -3, 2}, {2, 1}},
      {{1, -4, 1, 6}, {2, 3, -1}},
      {{1, -10, 35, -50, 24}, {1, 4, 3, 2}},
      {{4, 0, -5, 0, 1}, {1, 0.5, -0.5, -1}},
      {{1, -3, 3, -3, 2}, {1, 2}},
      {{1, 2, 3, 4, 5}, {}},
      {{1, 0, -2, 0, 1}, {1, -1}},
  };
  for (const auto& c : cases) {
    const std::vector<double> got = Roots(c.coeffs);
    ASSERT_EQ(got.size(), c.roots.size()) << ::testing::PrintToString(c.coeffs);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.roots[i], 1e-7) << ::testing::PrintToString(c.coeffs) << " root " << i;
  }
}

TEST(PolynomialRoots, DegenerateInputs) {
  // Quadratic with a zero leading coefficient reports the IEEE quotients.
  std::vector<double> r = Roots({0, 2, 1});
  // The quadratic formula with a = 0 and b = 2 gives (-2 + 2) / 0, a NaN, and (-2 - 2) / 0, an
  // infinity; either order is accepted.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(std::isnan(r[0]) || std::isnan(r[1]));
  EXPECT_TRUE(std::isinf(r[0]) || std::isinf(r[1]));
  r = Roots({0, 0, 1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::isnan(r[0]));
  // A NaN coefficient gives no root at all.
  EXPECT_TRUE(Roots({1, std::nan(""), 0, 0, 1}).empty());
  EXPECT_TRUE(Roots({1, 0, std::nan(""), 1}).empty());
}

}  // namespace
}  // namespace quorvel::mervane

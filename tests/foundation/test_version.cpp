/*
 * Checks how version texts are split into numbers and compared, and the form of the release date.
 * Splitting takes the runs of digits and ignores the rest, while comparing fills the shorter
 * version with zeros. Without an argument, both use the program's own version, so the values
 * written here must change with it.
 */
#include "foundation/version.h"

#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

using quorvel::version::same_version;
using quorvel::version::version_tuple;

TEST(Version, NumbersAreTheDigitRunsOfTheText) {
  using V = std::vector<unsigned long long>;
  EXPECT_EQ(version_tuple(), (V{0, 9, 9, 5, 1}));
  // Leading zeros vanish, so "02" counts as 2, and the 3 after "beta" is a number like the others.
  EXPECT_EQ(version_tuple("V1.02-beta3"), (V{1, 2, 3}));
  EXPECT_EQ(version_tuple("release"), (V{0}));
  EXPECT_EQ(version_tuple(""), (V{0}));
  // A run too large for the type stops at its maximum instead of wrapping round.
  EXPECT_EQ(version_tuple("99999999999999999999999.1"),
            (V{std::numeric_limits<unsigned long long>::max(), 1}));
}

TEST(Version, SameVersionPadsWithZeros) {
  struct Case {
    std::optional<std::string_view> a, b;
    bool same;
  };
  // The two long numbers ending in 9 and 8 would both be cut to the same maximum by version_tuple,
  // so the comparison cannot rest on those values.
  const Case cases[] = {
      {"1.2", "V1.2.0.0", true},
      {"1.2", "1.20", false},
      {"1.02", "1.2", true},
      {"no digits", "0", true},
      {"no digits", "0.0", true},
      {"0.0.1", "0", false},
      {"V 0.9.9.5.1", std::nullopt, true},
      {std::nullopt, "0.9.9.5.1.0", true},
      {std::nullopt, "0.9.9.5.2", false},
      {"2.1", "1.2", false},
      // Digit runs too long for a number still compare exactly.
      {"1.99999999999999999999999", "1.99999999999999999999998", false},
      {"1.0099999999999999999999999", "1.99999999999999999999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a.value_or("(program)")) + " vs " + std::string(c.b.value_or("(program)")));
    // Compared in both directions, since padding must work whichever side is shorter.
    EXPECT_EQ(same_version(c.a, c.b), c.same);
    EXPECT_EQ(same_version(c.b, c.a), c.same);
  }
}

TEST(Version, ReleaseDateIsAnIsoDate) {
  EXPECT_TRUE(quorvel::testing::shaped_like(quorvel::version::get_release_date(), "9999-99-99"));
}

/*
 * Checks that numbers, JSON values, quoted text and byte sequences print as Python would print
 * them. Fixed tables pin the exact text for known cases, including the quotes and escapes that
 * texts get inside lists and objects. For doubles, a shared round-trip check then parses the
 * printed text back, fed with millions of seeded random values and with the neighbours of the
 * limits where the form or the range changes.
 */
#include "common/py_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

struct DoubleCase {
  double value;
  const char* text;
};

TEST(FormatDouble, KnownOutputs) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  // The text is the shortest that reads back to the same double, so 0.1 stays 0.1 while 0.1 + 0.2,
  // a different double, needs 17 digits. The exponent has at least two digits, as in 1e-05, and a
  // whole number in that form gets no ".0". The sign of a NaN is dropped but that of zero is kept.
  const DoubleCase cases[] = {
      {180.0, "180.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {0.000025, "2.5e-05"},
      {-0.00001, "-1e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {INF, "inf"},
      {-INF, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text) << "value " << c.text;
  }
}

TEST(FormatValue, KnownOutputs) {
  // A text standing alone is printed bare, so "it's" has no quotes, but within a list or object
  // texts and keys are quoted. The largest unsigned 64-bit number must not pass through a signed
  // type, where it would turn negative.
  const std::pair<Json, const char*> cases[] = {
      {Json(7), "7"},
      {Json(-3), "-3"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(180.0), "180.0"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json("plain text"), "plain text"},
      {Json("it's"), "it's"},
      {Json::parse("[180, 90, 83, 30, 110, 30]"), "[180, 90, 83, 30, 110, 30]"},
      {Json::parse("[1.0, 2, null, true]"), "[1.0, 2, None, True]"},
      {Json::parse(R"(["a", ["b"], 0.5])"), "['a', ['b'], 0.5]"},
      {Json::parse(R"({"a": 1, "b": [1, "x"], "c": null})"), "{'a': 1, 'b': [1, 'x'], 'c': None}"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"(["中文"])"), "['中文']"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_value(value), text) << value.dump();
  }
}

TEST(QuoteText, ChoosesQuoteAndEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"C:\\dir", "'C:\\\\dir'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\xc2\x85", "'\\x85'"},                // U+0085
      {"\xc2\xa0", "'\\xa0'"},                // no-break space
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"\xe3\x80\x80", "'\\u3000'"},          // ideographic space
      {"\xf3\xb0\x80\x80", "'\\U000f0000'"},  // private use
      {"中é😀", "'中é😀'"},
      {"\xff", "'\xff'"},  // not UTF-8: kept as it is
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quote_text(text), quoted) << text;
  }
}

TEST(FormatBytes, TupleListAndHex) {
  const std::array<std::uint8_t, 4> payload{173, 1, 0, 107};
  const std::array<std::uint8_t, 1> one{5};
  EXPECT_EQ(format_byte_tuple(payload), "(173, 1, 0, 107)");
  // One element keeps a trailing comma, because Python reads (5) as a plain number.
  EXPECT_EQ(format_byte_tuple(one), "(5,)");
  EXPECT_EQ(format_byte_tuple({}), "()");
  EXPECT_EQ(format_byte_list(payload), "[173, 1, 0, 107]");
  EXPECT_EQ(format_byte_list({}), "[]");

  // The sign goes before 0x and the magnitude follows. For the smallest value that magnitude is
  // 2^63, which does not fit in int64_t, so plain negation would overflow.
  const std::pair<std::int64_t, const char*> hex[] = {
      {0, "0x0"},     {256, "0x100"},
      {0x6b, "0x6b"}, {0x1fffffff, "0x1fffffff"},
      {-1, "-0x1"},   {std::numeric_limits<std::int64_t>::min(), "-0x8000000000000000"},
  };
  for (const auto& [value, text] : hex) EXPECT_EQ(format_hex(value), text);
}

// Every printed double must read back to the same bits, keep a digit after
// the point, and use the exponent form exactly outside [1e-4, 1e16).
void check_round_trip(double value) {
  const std::string text = format_double(value);
  double back = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(result.ec, std::errc()) << text;
  // from_chars stops quietly at the first character it cannot use, so reaching the end is what
  // proves that the whole text is a number.
  ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
  // The text "nan" carries neither sign nor payload, so the bits cannot be compared.
  if (std::isnan(value)) {
    ASSERT_TRUE(std::isnan(back)) << text;
    return;
  }
  // Comparing bits and not values also catches a lost sign on zero.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  // "inf" has neither a point nor an exponent, so the checks of form below do not apply to it.
  if (!std::isfinite(value)) return;
  const double magnitude = std::fabs(value);
  const bool exponent = text.find('e') != std::string::npos;
  // Zero lies below 1e-4 but is printed as 0.0, hence the exception.
  ASSERT_EQ(exponent, magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) << text;
  if (!exponent) {
    const auto point = text.find('.');
    ASSERT_NE(point, std::string::npos) << text;
    ASSERT_LT(point + 1, text.size()) << text;
  }
}

TEST(FormatDouble, RoundTripsRandomDoubles) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  constexpr double SCALES[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 8, 1024};
  for (int i = 0; i < 3'000'000; ++i) {
    const std::uint64_t bits = rng();
    double value;
    switch (i % 3) {
      case 0:
      case 1:  // any bit pattern: every exponent, subnormals, nan and inf
        value = std::bit_cast<double>(bits);
        break;
      default:  // short decimals like the ones users type
        // The remainder is made signed before the subtraction, which would otherwise wrap around
        // for small ones. It spans -10,000,000 to 10,000,000: a remainder of 0 with divisor 100
        // gives -100000.0. The divisor is chosen from the upper bits, apart from the lowest ones.
        value = static_cast<double>(static_cast<std::int64_t>(bits % 20'000'001) - 10'000'000) /
                SCALES[(bits >> 32) % std::size(SCALES)];
        break;
    }
    check_round_trip(value);
    // An ASSERT in the helper leaves only the helper, so the loop has to stop itself or it could
    // repeat the failure millions of times.
    if (HasFatalFailure()) return;
  }
}

TEST(FormatDouble, RoundTripsAtFormBoundaries) {
  for (double edge : {1e-4, 1e16, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308}) {
    double below = edge;
    double above = edge;
    for (int step = 0; step < 64; ++step) {
      // Going down from 5e-324 reaches zero and going up from the largest double reaches infinity,
      // and both then stay there. The edges themselves are not checked here but stand in the table
      // of known outputs.
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, std::numeric_limits<double>::infinity());
      check_round_trip(below);
      check_round_trip(-above);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvel

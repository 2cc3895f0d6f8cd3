// The number reader's policies and Python-like truth of JSON values.
#include "common/json_values.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using Verdict = std::optional<double>;

// A refusal is an empty optional, so it stays distinct from a value read as 0.0 or NaN.
constexpr Verdict none = std::nullopt;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Equal verdicts: both nothing, both NaN, or the same number with the same
// sign (so -0.0 and 0.0 differ).
::testing::AssertionResult same(const Verdict& got, const Verdict& want) {
  // This text serves the failure message alone; the comparison below works on the doubles
  // themselves.
  const auto shown = [](const Verdict& v) { return v ? std::to_string(*v) : std::string("nothing"); };
  // The order matters: has_value is compared first and an empty pair is accepted before anything
  // is dereferenced. NaN needs its own branch since it equals nothing, itself included, and
  // signbit is needed because == takes -0.0 for 0.0.
  const bool equal =
      got.has_value() == want.has_value() &&
      (!got ||
       (std::isnan(*want) ? std::isnan(*got) : *got == *want && std::signbit(*got) == std::signbit(*want)));
  if (equal) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << shown(got) << ", want " << shown(want);
}

// The policies agree on plain decimals, blanks around them and one leading sign, and all refuse
// 1e400. Only page takes hexadecimal and the words for NaN and infinity, and only page refuses a
// text too small for a normal double. Only settings refuses true and false.
TEST(NumberOf, EachPolicyReadsTheEdgesItsCallersRelyOn) {
  struct Case {
    const char* name;
    ordered_json value;
    // The verdicts stand in this order in each row, so a row ending in "1.0, 1.0, none" is refused
    // by settings alone.
    Verdict page, document, settings;
  };
  // In the hexadecimal row the exponent is a power of two: 0x1.8 is 1.5, times 2 gives 3, and the
  // sign makes it -3. The row for -1e-400 wants -0.0, which passes only if the reader keeps the
  // sign of a number that shrank to zero. A NaN already held as a number passes under every
  // policy, unlike the text "nan", which page alone reads.
  const Case cases[] = {
      {"an integer", 42, 42.0, 42.0, 42.0},
      {"a float", -3.5, -3.5, -3.5, -3.5},
      {"a number in memory that is NaN", nan, nan, nan, nan},
      {"a text", "3.5", 3.5, 3.5, 3.5},
      {"a text with spaces around", "  -2.25 ", -2.25, -2.25, -2.25},
      {"a text with tab, newline, form feed", "\t7\r\n\f", 7.0, 7.0, 7.0},
      {"a leading plus", "+46", 46.0, 46.0, 46.0},
      {"two signs", "+-1", none, none, none},
      {"a lone sign", "+", none, none, none},
      {"spaces inside", "9 0", none, none, none},
      {"trailing letters", "3.5x", none, none, none},
      {"an empty text", "", none, none, none},
      {"only blanks", " \t ", none, none, none},
      {"hexadecimal", "0x10", 16.0, none, none},
      {"negative hexadecimal with exponent", "-0x1.8p1", -3.0, none, none},
      {"a bare hex prefix", "0x", none, none, none},
      {"a sign after the hex prefix", "0x-1", none, none, none},
      {"nan as text", "nan", nan, none, none},
      {"infinity as text", "-inf", -inf, none, none},
      {"beyond a double", "1e400", none, none, none},
      {"below a double", "1e-400", none, 0.0, 0.0},
      {"below a double, negative", "-1e-400", none, -0.0, -0.0},
      {"below a double, no exponent", "0." + std::string(400, '0') + "1", none, 0.0, 0.0},
      {"below the normal range", "1e-310", none, 1e-310, 1e-310},
      {"true", true, 1.0, 1.0, none},
      {"false", false, 0.0, 0.0, none},
      {"true as text", "true", none, none, none},
      {"null", nullptr, none, none, none},
      {"a list", ordered_json::array({1}), none, none, none},
      {"an object", ordered_json::object(), none, none, none},
  };
  for (const Case& c : cases) {
    // The loop's checks do not stop at a failure, so the trace is what ties each message to its
    // row.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(number_of(c.value, NumberPolicy::page), c.page)) << "page";
    EXPECT_TRUE(same(number_of(c.value, NumberPolicy::document), c.document)) << "document";
    EXPECT_TRUE(same(number_of(c.value, NumberPolicy::settings), c.settings)) << "settings";
  }
}

TEST(NumberInText, ReadsTextTheWayNumberOfReadsAJsonText) {
  const char* texts[] = {"12", " -3.5 ", "+1e3", "0x10", "nan", "1e400", "1e-400", "", "abc"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (NumberPolicy p : {NumberPolicy::page, NumberPolicy::document, NumberPolicy::settings}) {
      // The two readers are compared with each other and not with fixed numbers; the table for
      // number_of above is what pins the results. A change to one reader alone shows up here.
      EXPECT_TRUE(same(number_in_text(text, p), number_of(ordered_json(text), p)));
    }
  }
}

// Numbers are false only when equal to zero, so NaN is true and -0.0 is false. Texts, lists,
// objects and binary data go by being empty or not, whatever they hold: the text "0" and a list
// holding just false are both true.
TEST(Truthy, FollowsPythonsTruthOfTheValue) {
  struct Case {
    const char* name;
    ordered_json value;
    bool truth;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"negative zero", -0.0, false},
      {"an unsigned one", 1u, true},
      {"a fraction", 0.5, true},
      {"NaN", nan, true},
      {"an empty text", "", false},
      {"a text", "0", true},
      {"an empty list", ordered_json::array(), false},
      {"a list of a false value", ordered_json::array({false}), true},
      {"an empty object", ordered_json::object(), false},
      {"an object", ordered_json{{"a", nullptr}}, true},
      {"empty binary data", ordered_json::binary({}), false},
      {"binary data", ordered_json::binary({0}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(truthy(c.value), c.truth) << c.name;
}

TEST(TruthyMember, IsFalseForAMissingMemberOrANonObject) {
  // "force" and "name" are present but false by value, which gives the same answer as a missing
  // key. A caller cannot tell the two apart through this function.
  const ordered_json request = {{"loop", true}, {"force", 0}, {"name", ""}};
  EXPECT_TRUE(truthy_member(request, "loop"));
  EXPECT_FALSE(truthy_member(request, "force"));
  EXPECT_FALSE(truthy_member(request, "name"));
  EXPECT_FALSE(truthy_member(request, "missing"));
  // A list or a null in place of the object must give false and not an exception, so callers need
  // not check the type first.
  EXPECT_FALSE(truthy_member(ordered_json::array({true}), "loop"));
  EXPECT_FALSE(truthy_member(nullptr, "loop"));
}

}  // namespace
}  // namespace quorvel

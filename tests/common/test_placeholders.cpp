/*
 * Checks the filling of brace fields in message texts from JSON values. An object supplies named
 * fields and an array supplies numbered or empty ones, with an optional object beside the array
 * when a text mixes both. Values are printed the Python way, and doubled braces become single
 * ones. A missing value and a malformed text are reported by exceptions.
 */
#include "common/placeholders.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

TEST(FillPlaceholders, WritesValuesInPrintedForm) {
  const Json values = Json::parse(R"({"err": "disk full", "n": 3, "t": 0.5, "angles": [180, 90.0],
                                      "names": ["a", "b"], "none": null, "ok": true, "unused": 1})");
  // Braces pair up from the left: in "{{{n}}}" the first two give "{", then {n} gives 3, and the
  // last two give "}", so the result is "{3}". A text value is written bare, but inside a list it
  // gets quotes, as in ['a', 'b'].
  const std::pair<const char*, const char*> cases[] = {
      {"recent list not saved: {err}", "recent list not saved: disk full"},
      {"{n} targets, {t} s", "3 targets, 0.5 s"},
      {"angles {angles}", "angles [180, 90.0]"},
      {"{names}", "['a', 'b']"},
      {"{none} {ok}", "None True"},
      {"最近打开列表未能保存：{err}", "最近打开列表未能保存：disk full"},
      {"no fields", "no fields"},
      {"{{literal}} {n}", "{literal} 3"},
      {"{n}{n}", "33"},
      {"a}}b{n}c{{d}}{t}e{{", "a}b3c{d}0.5e{"},
      {"{{{n}}}", "{3}"},
      {"}}}}x{n}", "}}x3"},
  };
  for (const auto& [text, filled] : cases) EXPECT_EQ(fill_placeholders(text, values), filled) << text;
}

// A text without braces is given back as it stands; any brace, a field's or
// one written twice, is found wherever it lies.
TEST(FillPlaceholders, TellsATextWithBracesFromOneWithout) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},     {"Action: 急停操作...", false},
      {"{n}", true},   {"text {n}", true},
      {"{{", true},    {"a}}", true},
      {"中文}", true}, {"{", true},
  };
  for (const auto& [text, braces] : cases) {
    // This only tells whether a brace occurs, not whether the text is well formed: the lone "{"
    // counts although filling it would be an error.
    EXPECT_EQ(has_braces(text), braces) << text;
    if (!braces) {
      // With nothing to fill, even a null set of values is enough.
      EXPECT_EQ(fill_placeholders(text, Json()), text);
    }
  }
}

TEST(FillPlaceholders, FilledValuesAreNotExpandedAgain) {
  // Filling is a single pass over the text, so braces arriving inside a value stay literal even
  // when a matching key exists.
  EXPECT_EQ(fill_placeholders("{a}", Json{{"a", "{b}"}, {"b", 1}}), "{b}");
}

TEST(FillPlaceholders, PositionalValues) {
  EXPECT_EQ(fill_placeholders("Joint {}", Json::array({3})), "Joint 3");
  EXPECT_EQ(fill_placeholders("关节{} 默认角度", Json::array({6})), "关节6 默认角度");
  EXPECT_EQ(fill_placeholders("{} of {}", Json::array({1, 2})), "1 of 2");
  // A number in the braces picks by index from zero, so the order in the text may differ from the
  // order of the values.
  EXPECT_EQ(fill_placeholders("{1} {0}", Json::array({"a", "b"})), "b a");
  EXPECT_EQ(fill_placeholders("Joint {} {name}", Json::array({2}), Json{{"name", "base"}}), "Joint 2 base");
}

TEST(FillPlaceholders, MissingValueNamesTheKey) {
  try {
    fill_placeholders("recent list not saved: {err}", Json::object());
    FAIL() << "no error for a missing value";
  } catch (const missing_placeholder& e) {
    EXPECT_EQ(e.key(), "err");
    EXPECT_NE(std::string(e.what()).find("{err}"), std::string::npos) << e.what();
  }
  try {
    fill_placeholders("{} and {}", Json::array({1}));
    FAIL() << "no error for a missing positional value";
  } catch (const missing_placeholder& e) {
    // For an empty field the key is its position from zero, as text: the second {} looks for "1".
    EXPECT_EQ(e.key(), "1");
  }
  // Named values do not fill positional fields, nor the reverse.
  EXPECT_THROW(fill_placeholders("Joint {}", Json{{"n", 1}}), missing_placeholder);
  EXPECT_THROW(fill_placeholders("{n}", Json::array({1})), missing_placeholder);
  // Null values count as having no names, giving the missing-value error and not a complaint about
  // their type.
  EXPECT_THROW(fill_placeholders("{n}", Json()), missing_placeholder);
}

TEST(FillPlaceholders, MalformedTextsAreClearErrors) {
  // Python's format specs and conversions, as in {n:.2f} and {n!r}, are refused even though n has
  // a value here.
  for (const char* text : {"open {brace", "close } brace", "{a{b}", "{n:.2f}", "{n!r}", "}"}) {
    EXPECT_THROW(fill_placeholders(text, Json{{"n", 1}}), placeholder_error) << text;
  }
  // Values that are neither a list, an object nor null are the caller's mistake, with a different
  // exception from a bad text.
  EXPECT_THROW(fill_placeholders("{n}", Json(5)), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel

/*
 * Checks the JSON writer in its three styles by comparing exact output and by parsing the output
 * again. The default reply style stays on one line and escapes non-ASCII text. The settings and
 * scene styles indent by two spaces and keep such text as UTF-8, and the scene style also rounds
 * doubles to three decimals. Text that is not UTF-8 must throw in place of being written.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

TEST(WriteJson, ReplyForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.05", "0.05"},
      {"-1", "-1"},
      {"[180, 90.0, 1e-05, 1e+16]", "[180, 90.0, 1e-05, 1e+16]"},
      {"[[1.0, 0, 0, 250.5], [0, 1, 0, 0]]", "[[1.0, 0, 0, 250.5], [0, 1, 0, 0]]"},
      {R"({"x": 1.5, "y": [1, 2], "n": null, "b": true})",
       R"({"x": 1.5, "y": [1, 2], "n": null, "b": true})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"(["中", "é😀", "a\"b\\c\n\u0001\u007f"])",
       R"(["\u4e2d", "\u00e9\ud83d\ude00", "a\"b\\c\n\u0001\u007f"])"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(write_json(Json::parse(input)), text) << input;
  }
}

TEST(WriteJson, SettingsForm) {
  EXPECT_EQ(write_json(Json{{"default_angles", {180, 90, 83, 30, 110, 30.5}}}, SETTINGS_TEXT_STYLE),
            "{\n  \"default_angles\": [\n    180,\n    90,\n    83,\n    30,\n    110,\n"
            "    30.5\n  ]\n}");
  EXPECT_EQ(
      write_json(
          Json{{"recent", {"/home/用户/场景.qvscene"}}, {"empty", Json::array()}, {"obj", Json::object()}},
          SETTINGS_TEXT_STYLE),
      "{\n  \"recent\": [\n    \"/home/用户/场景.qvscene\"\n  ],\n  \"empty\": [],\n"
      "  \"obj\": {}\n}");
  EXPECT_EQ(write_json(Json("tab\there\x7f"), SETTINGS_TEXT_STYLE), "\"tab\\there\x7f\"");
}

TEST(WriteJson, SceneFormRoundsDoublesOnly) {
  // 0.0625 is an exact tie and goes to the even 0.062, while 1.0005 and 2.0005 are stored just
  // below and above their ties, giving 1.0 and 2.001. A negative value that rounds to zero loses
  // its sign.
  const Json doc = Json::parse(R"({"a": 0.1234, "tie": 0.0625, "b": 1.0005, "c": 2.0005,
      "neg": -0.0001, "negzero": -0.0, "int": 7, "big": 123456789012, "f": 180.0,
      "nested": [{"v": -1.23456}], "s": "名字", "t": true, "n": null})");
  EXPECT_EQ(write_json(doc, SCENE_TEXT_STYLE),
            "{\n  \"a\": 0.123,\n  \"tie\": 0.062,\n  \"b\": 1.0,\n  \"c\": 2.001,\n"
            "  \"neg\": 0.0,\n  \"negzero\": 0.0,\n  \"int\": 7,\n  \"big\": 123456789012,\n"
            "  \"f\": 180.0,\n  \"nested\": [\n    {\n      \"v\": -1.235\n    }\n  ],\n"
            "  \"s\": \"名字\",\n  \"t\": true,\n  \"n\": null\n}");
}

TEST(WriteJson, NonFiniteAndInvalidText) {
  const Json values = {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(write_json(values), "[NaN, Infinity, -Infinity]");
  EXPECT_EQ(write_json(values, SCENE_TEXT_STYLE), "[\n  NaN,\n  Infinity,\n  -Infinity\n]");
  // In turn: a byte UTF-8 never uses, a sequence cut short, an overlong form, a surrogate, and a
  // code point above U+10FFFF. Each is tried as a value and as a key.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(write_json(Json(bad)), std::invalid_argument) << bad;
    EXPECT_THROW(write_json(Json{{bad, 1}}, SETTINGS_TEXT_STYLE), std::invalid_argument) << bad;
  }
}

// What is written reads back with the same values, doubles staying doubles
// and integers integers.
TEST(WriteJson, ReadsBackUnchanged) {
  std::mt19937_64 rng(7);
  Json doc = Json::array();
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(rng());
    // NaN and infinities are left out because the parser does not accept the words written for
    // them.
    if (std::isfinite(value)) doc.push_back(value);
    doc.push_back(static_cast<std::int64_t>(rng()));
  }
  doc.push_back(std::numeric_limits<std::uint64_t>::max());
  doc.push_back(Json{{"k", "v \"q\" 中"}, {"whole", 2.0}});
  // The scene style is absent because its rounding loses digits.
  for (const JsonTextStyle& style : {REPLY_TEXT_STYLE, SETTINGS_TEXT_STYLE}) {
    const Json back = Json::parse(write_json(doc, style));
    ASSERT_EQ(back.size(), doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
      // The library finds 2 and 2.0 equal, so the kind of number needs its own check before the
      // values.
      ASSERT_EQ(back[i].is_number_float(), doc[i].is_number_float()) << i;
      ASSERT_EQ(back[i], doc[i]) << i;
    }
  }
}

}  // namespace
}  // namespace quorvel

// The depth-capped JSON reader.
#include "common/json_read.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using Fault = JsonParse::Fault;

std::string lists(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(ParseJsonCapped, RefusesTheFirstLevelBeyondTheCap) {
  struct Case {
    const char* name;
    std::string text;
    int cap;
    Fault fault;
  };
  const Case cases[] = {
      // Four lists: the innermost lies three levels below the top one.
      {"lists at the cap", lists(4), 3, Fault::none},
      {"lists one beyond", lists(5), 3, Fault::too_deep},
      {"a number at the cap", "[[[1]]]", 3, Fault::none},
      {"a number one beyond", "[[[[1]]]]", 3, Fault::too_deep},
      {"objects at the cap", R"({"a": {"b": {"c": 1}}})", 3, Fault::none},
      {"objects one beyond", R"({"a": {"b": {"c": {"d": 1}}}})", 3, Fault::too_deep},
      // A key beyond the cap is refused before the broken rest is read.
      {"a key one beyond, then broken", R"({"a": {"b")", 1, Fault::too_deep},
      {"a scalar with no room", "7", 0, Fault::none},
      {"the default cap", lists(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, Fault::none},
      {"100,000 levels", lists(100000), MAX_JSON_DEPTH, Fault::too_deep},
      // The cap is checked before the syntax fault further on is met.
      {"too deep, then broken", lists(10) + ",", 3, Fault::too_deep},
      {"broken", "{\"a\": }", 3, Fault::syntax},
      {"beyond a double", "[1e400]", 3, Fault::syntax},
      {"empty", "", 3, Fault::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonParse got = parse_json_capped(c.text, c.cap);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(static_cast<bool>(got), c.fault == Fault::none);
    if (c.fault == Fault::none) {
      EXPECT_EQ(got.value, ordered_json::parse(c.text));
    } else {
      EXPECT_TRUE(got.value.is_null());
    }
    EXPECT_EQ(got.error.empty(), c.fault != Fault::syntax);
  }
}

// Members in their order, a repeated key at its first place with its last
// value, numbers of every kind: the document the library's own parse gives.
TEST(ParseJsonCapped, ReadsWhatTheLibraryReads) {
  // An object of 43 members (more than are compared pair by pair): k0 to k9
  // twice, then k3 once more with a list and k7 twice more, last as an object.
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 30) + "\": {\"at\": " + std::to_string(i) + "},";
  many += R"("k3": [1, 2], "k7": null, "k7": {"last": true}})";
  const std::string texts[] = {
      R"({"b": 1, "a": 2, "b": 3})",
      R"({"a": {"x": [1, {"y": 2}]}, "c": 0, "a": [true, false, null]})",
      R"([-0, 0.0, -0.0, 18446744073709551615, -9223372036854775808, 1e-320, 12345678901234567890.5])",
      R"(["\u00e9\ud83d\ude00", "tab\tquote\"", "中文", ""])",
      " \n\t[ {} , [ ] , { \"\" : { } } ] \r\n",
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u007F\uFFFF", "a\u00e9b\ud800\udc00c", "\u4E2D"])",
      R"({"\u006bey": 1, "key": 2, "k\u00e9": "\ud83d\ude00"})",
      R"([1E+2, -1.5e-3, 0e0, 1e308, -1e308, 123456789012345678901234567890, -9223372036854775809])",
      R"([0.000001, 2.5E-5, 17976931348623157e292, 4.9e-324, 2.2250738585072014e-308])",
      "\xEF\xBB\xBF{\"bom\": true}",
      "\"just a text\"",
      "-7",
      "null",
      many,
      "[" + many + "," + many + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const JsonParse got = parse_json_capped(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value.dump(), ordered_json::parse(text).dump());
  }
}

// The error text is the library's own, for faults met anywhere in the text.
TEST(ParseJsonCapped, SyntaxFaultsReadAsTheLibrarySaysThem) {
  const std::string texts[] = {
      "",
      "[1,]",
      "{\"a\" 1}",
      "[1] 2",
      "\"\\x\"",
      "[\"\x01\"]",
      "[\"\xff\"]",
      "[1e999]",
      "{\"a\": [1, 2}",
      std::string(500, '[') + "}",
      // Faults of numbers, literals, escapes, encodings and punctuation.
      "[0.1e310]",
      "[-1e309]",
      std::string(400, '9'),
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[.5]",
      "[+1]",
      "{\"a\":1,}",
      "{,}",
      "[tru]",
      "[nul]",
      "[truex]",
      "\"\\udc00\"",
      "\"\\ud800x\"",
      "\"\\ud800\\u0041\"",
      "\"\\u12g4\"",
      "\"open",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "\xEF\xBB",
      "{\"a\" : 1 \"b\": 2}",
      "[1 2]",
      "{\"a\"}",
      "{1: 2}",
      "[\"\t\"]",
      std::string(1, '\0'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const ordered_json never = ordered_json::parse(text);
    } catch (const ordered_json::exception& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    const JsonParse got = parse_json_capped(text);
    EXPECT_EQ(got.fault, Fault::syntax);
    EXPECT_EQ(got.error, expected);
  }
}

TEST(ParseJsonCapped, ASyntaxFaultNamesItsPlace) {
  EXPECT_EQ(parse_json_capped("{\"a\": }").error,
            "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
            "parsing value - unexpected '}'; expected '[', '{', or a literal");
}

// The check gives parse_json_capped's verdict and the top object's keys
// without building anything.
TEST(CheckJsonCapped, GivesTheReadersVerdictAndTheTopKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    int cap;
    Fault fault;
    bool object;
    Keys keys;
  };
  const Case cases[] = {
      {"an object", R"({"format": "x", "ok": false, "inner": {"deep": 1}})", 3, Fault::none, true,
       Keys{"format", "ok", "inner"}},
      {"an escaped key", R"({"o\u006b": false})", 3, Fault::none, true, Keys{"ok"}},
      {"a repeated key", R"({"ok": 1, "ok": 2})", 3, Fault::none, true, Keys{"ok", "ok"}},
      {"a list", R"([{"ok": false}])", 3, Fault::none, false, Keys{}},
      {"a scalar", "\"ok\"", 3, Fault::none, false, Keys{}},
      {"at the cap", lists(4), 3, Fault::none, false, Keys{}},
      {"one beyond", lists(5), 3, Fault::too_deep, false, Keys{}},
      {"a key beyond", R"({"a": {"b": 1}})", 1, Fault::too_deep, false, Keys{}},
      {"broken", R"({"ok": false,})", 3, Fault::syntax, false, Keys{}},
      {"beyond a double", R"({"n": 1e400})", 3, Fault::syntax, false, Keys{}},
      {"not UTF-8", "{\"k\": \"\xff\"}", 3, Fault::syntax, false, Keys{}},
      // A value too small for a double reads as zero.
      {"an underflow", R"({"n": 1e-400, "m": 2})", 3, Fault::none, true, Keys{"n", "m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonCheck got = check_json_capped(c.text, c.cap);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.fault, parse_json_capped(c.text, c.cap).fault);
    EXPECT_EQ(got.object, c.object);
    EXPECT_EQ(got.keys, c.keys);
  }
}

}  // namespace
}  // namespace quorvel

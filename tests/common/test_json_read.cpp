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
      "",           "[1,]",       "{\"a\" 1}", "[1] 2",          "\"\\x\"",
      "[\"\x01\"]", "[\"\xff\"]", "[1e999]",   "{\"a\": [1, 2}", std::string(500, '[') + "}",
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

}  // namespace
}  // namespace quorvel

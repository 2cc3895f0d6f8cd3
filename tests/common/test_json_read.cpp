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

TEST(ParseJsonCapped, ASyntaxFaultNamesItsPlace) {
  EXPECT_EQ(parse_json_capped("{\"a\": }").error,
            "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
            "parsing value - unexpected '}'; expected '[', '{', or a literal");
}

}  // namespace
}  // namespace quorvel

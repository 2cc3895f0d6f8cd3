// The depth-capped JSON reader.
#include "common/json_read.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>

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

// A list of n copies of item.
std::string list_of(const std::string& item, std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
  return text + "]";
}

std::string long_text(std::size_t n) { return "\"" + std::string(n, 'a') + "\""; }

std::string many_members(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

// The shapes of about 30 KB that cost the most memory per byte, and two that
// cost the least.
struct Shape {
  const char* name;
  std::string text;
};
const std::vector<Shape>& costly_shapes() {
  static const std::vector<Shape> shapes = {
      {"empty objects", list_of("{}", 10000)},
      {"empty lists", list_of("[]", 10000)},
      {"deep lists side by side", list_of(lists(MAX_JSON_DEPTH - 1), 8)},
      {"small numbers", list_of("0", 15000)},
      {"empty texts", list_of("\"\"", 10000)},
      {"many members", many_members(3000)},
      {"one long text", long_text(30000)},
      {"long texts", list_of(long_text(300), 100)},
  };
  return shapes;
}

// A memory cap in proportion to the text refuses a document that would take
// more, in the parse and in the check alike, and takes what fits.
TEST(ParseJsonCapped, AMemoryCapTakesWhatFitsAndRefusesTheRest) {
  const JsonMemoryCap per_byte_2{0, 2}, per_byte_4{0, 4}, per_byte_8{0, 8}, per_byte_40{0, 40};
  const JsonMemoryCap fixed_mib{1 << 20, 0};
  struct Case {
    const char* name;
    std::string text;
    JsonMemoryCap cap;
    Fault fault;
  };
  const Case cases[] = {
      {"empty objects, 8 per byte", list_of("{}", 10000), per_byte_8, Fault::too_large},
      {"empty objects, 40 per byte", list_of("{}", 10000), per_byte_40, Fault::none},
      {"empty objects, within the fixed part", list_of("{}", 10000), fixed_mib, Fault::none},
      {"empty objects, no cap", list_of("{}", 10000), JsonMemoryCap::none(), Fault::none},
      {"deep lists, 8 per byte", list_of(lists(MAX_JSON_DEPTH - 1), 8), per_byte_8, Fault::too_large},
      {"small numbers, 2 per byte", list_of("0", 15000), per_byte_2, Fault::too_large},
      {"small numbers, 40 per byte", list_of("0", 15000), per_byte_40, Fault::none},
      {"many members, 4 per byte", many_members(3000), per_byte_4, Fault::too_large},
      {"one long text, 2 per byte", long_text(30000), per_byte_2, Fault::none},
      {"a request, 2 per byte", R"({"action": "angle_mode", "params": [[1, 2, 3, 4, 5, 6], 0.5]})",
       JsonMemoryCap{16384, 2}, Fault::none},
      // The first fault met counts: here the memory cap, before the depth.
      {"too large, then too deep", list_of("{}", 1000) + lists(5), per_byte_2, Fault::too_large},
      {"broken within the cap", "[{}, {}", per_byte_40, Fault::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonParse got = parse_json_capped(c.text, MAX_JSON_DEPTH, c.cap);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.value.is_null(), c.fault != Fault::none);
    EXPECT_EQ(check_json_capped(c.text, MAX_JSON_DEPTH, c.cap).fault, c.fault);
  }
}

// The memory the reader counts is the memory the built document holds, as
// the C library's heap shows it: for each shape, the smallest cap (in bytes
// per byte of text) that takes it agrees with the heap the document takes
// to within a factor of two either way.
TEST(ParseJsonCapped, TheMemoryCountedIsTheHeapTheDocumentTakes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C library's heap, whose counts then stay empty";
#endif
  for (const Shape& shape : costly_shapes()) {
    SCOPED_TRACE(shape.name);
    std::size_t smallest = 0;
    for (std::size_t k = 1; k <= 64 && !smallest; ++k)
      if (parse_json_capped(shape.text, MAX_JSON_DEPTH, JsonMemoryCap{0, k})) smallest = k;
    ASSERT_NE(smallest, 0u) << "not taken at 64 bytes per byte";
    const std::size_t before = mallinfo2().uordblks;
    auto doc = std::make_unique<JsonParse>(parse_json_capped(shape.text));
    const double held = static_cast<double>(mallinfo2().uordblks - before);
    const double counted = static_cast<double>(smallest * shape.text.size());
    EXPECT_LE(held, 2 * counted);
    EXPECT_GE(held, counted / 2);
  }
}

// The document's text with the kind of every number marked (u unsigned, i
// signed, f double), which == and dump() do not tell apart.
std::string typed_text(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, item] : v.items()) out += ordered_json(k).dump() + ":" + typed_text(item) + ",";
      return out + "}";
    }
    case ordered_json::value_t::array: {
      std::string out = "[";
      for (const auto& item : v) out += typed_text(item) + ",";
      return out + "]";
    }
    case ordered_json::value_t::number_unsigned: return "u" + v.dump();
    case ordered_json::value_t::number_integer: return "i" + v.dump();
    case ordered_json::value_t::number_float: return "f" + v.dump();
    default: return v.dump();
  }
}

std::string nested_lists(std::size_t n, const std::string& inner) {
  return std::string(n, '[') + inner + std::string(n, ']');
}

// Short texts of the plainest kind are read without the library's parser,
// and texts just past its bounds (an escape, a byte beyond ASCII, a whole
// number of 19 digits, a double the conversion refuses, more levels, values
// or keys open at once, more than 4 KiB) by the parser alone: either way the
// document is the library's, to the kind of each number.
// Well-formed texts of every kind the reader tells apart.
std::vector<std::string> well_formed_texts() {
  // n members, the 32nd repeating the first key.
  const auto members_of = [](int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i)
      text += (i ? ", \"k" : "\"k") + std::to_string(i % 31) + "\": " + std::to_string(i);
    return text + "}";
  };
  const std::string keys_32 = members_of(32), keys_33 = members_of(33);
  const std::string numbers_64 = list_of("7", 64), numbers_65 = list_of("7", 65);
  return {
      R"({"action": "robodk_simu", "params": null})",
      R"({"action": "angle_mode", "params": [[180, 90.5, -83, 0, 1e2, 3E-1], 0.5]})",
      R"({"action":"dynamic_move","params":[{"1":180,"2":90},[0,0,0,0,0,0],[90,45,200,200,200,100]]})",
      "\t{ \"a\" :\r\n[ 1 , 2 ] }\n ",
      R"([0, -0, 17, -17, 999999999999999999, -999999999999999999, 1000000000000000000])",
      R"([18446744073709551615, -9223372036854775808, 18446744073709551616, 12345678901234567890123])",
      R"([1.5, -0.0, 0.0, 1e2, 1E-2, 2.5e+3, -1.25E-3, 0.1, 4.9e-324, 1e-400, -1e-400, 2.2250738585072014e-308])",
      R"(["", "a", " !#$%&'()*+,-./:;<=>?@[]^_`{|}~", "\u0041", "tab\tq", "\u00e9", "\ud83d\ude00"])",
      "[\"\x7f\", \"\xc3\xa9\", \"\xe4\xb8\xad\"]",
      R"([true, false, null, [true], {"t": false}])",
      R"({"a": 1, "b": 2, "a": 3, "a": [4], "c": {"a": 5, "a": 6}})",
      R"({"\u0061": 1, "a": 2})",
      R"([{}, [], {"": {}}, [[]], {"e": []}])",
      nested_lists(16, "1"),
      nested_lists(17, "1"),
      nested_lists(15, R"({"k": 1})"),
      nested_lists(16, R"({"k": 1})"),
      numbers_64,
      numbers_65,
      keys_32,
      keys_33,
      "[" + std::string(4092, ' ') + "1]",
      "[" + std::string(4093, ' ') + "1]",
      "\"plain\"",
      "  42  ",
      "-0.5",
      "null",
      "\xEF\xBB\xBF[1]",
  };
}

TEST(ParseJsonCapped, ShortTextsReadAsTheLibraryReadsThem) {
  const std::vector<std::string> texts = well_formed_texts();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const JsonParse got = parse_json_capped(text);
    ASSERT_TRUE(got) << got.error;
    EXPECT_EQ(typed_text(got.value), typed_text(ordered_json::parse(text)));
  }
}

// A client's request of any size and shape, under the control port's memory
// cap or none, is built as the library builds it without the library's
// parser: no shape costs that parse on top of the reader's own.
TEST(ParseJsonCapped, NoWellFormedTextNeedsTheLibrarysParser) {
  const auto rows = [](std::size_t bytes) {
    std::string text = R"({"action": "run_rows", "params": [)";
    for (int i = 0; text.size() + 64 < bytes; ++i)
      text += (i ? ", [" : "[") + std::to_string(i) + R"(, 90.25, -83.5, 30, 110.125, 1e-3])";
    return text + "]}";
  };
  std::string members = "{";
  for (int i = 0; i < 1000; ++i)
    members += (i ? ", \"k" : "\"k") + std::to_string(i % 700) + "\": [" + std::to_string(i) + "]";
  members += "}";
  std::vector<std::string> texts = well_formed_texts();
  texts.insert(texts.end(),
               {rows(3951), rows(16 * 1024), rows(64 * 1024), members, nested_lists(900, "[1, 2]"),
                R"({"action": "say", "params": ["\u4e2d\u6587 \"quoted\" \\ \/ \b\f\n\r\t", "中文"]})"});
  const JsonMemoryCap request_cap{65536, 2};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    for (const JsonMemoryCap memory : {JsonMemoryCap::none(), request_cap}) {
      const std::size_t before = json_library_reads();
      const JsonParse got = parse_json_capped(text, MAX_JSON_DEPTH, memory);
      EXPECT_EQ(json_library_reads(), before);
      // 64 KiB of rows take more than the port's cap: refused as the library's walk refuses it.
      const Fault verdict = check_json_capped(text, MAX_JSON_DEPTH, memory).fault;
      ASSERT_EQ(got.fault, verdict) << got.error;
      if (verdict == Fault::none) {
        EXPECT_EQ(typed_text(got.value), typed_text(ordered_json::parse(text)));
      }
    }
  }
}

// Short texts are counted as the library's parser counts them: under every
// memory cap from nothing to all they take, the build and the check (which
// the parser does alone) refuse and take alike, and every depth cap too.
TEST(ParseJsonCapped, ShortTextsMeetTheCapsWhereTheParserMeetsThem) {
  const std::string texts[] = {
      R"({"action": "robodk_simu", "params": null})",
      R"({"action": "move_xyz_rotation", "params": [200, 0, 300, 180, 0, 90, "xyz", 0.5]})",
      R"({"a": {"b": ["a text longer than sixteen bytes", {}, []]}, "a": 1})",
      R"([[[[1, 2.5, true, null, "x"]]]])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (std::size_t cap = 0; cap <= 2048; ++cap) {
      const JsonMemoryCap memory{cap, 0};
      const JsonParse got = parse_json_capped(text, MAX_JSON_DEPTH, memory);
      ASSERT_EQ(got.fault, check_json_capped(text, MAX_JSON_DEPTH, memory).fault) << cap << " bytes";
      if (got) {
        EXPECT_EQ(typed_text(got.value), typed_text(ordered_json::parse(text)));
      }
    }
    for (int depth = 0; depth <= 5; ++depth) {
      EXPECT_EQ(parse_json_capped(text, depth).fault, check_json_capped(text, depth).fault) << depth;
    }
  }
}

// Of a top object only the members asked for are kept, with the verdict of
// parse_json_capped on the whole text; other top values read as no object.
TEST(ParseJsonMembers, KeepsTheNamedMembersUnderTheReadersVerdict) {
  static constexpr std::string_view NAMES[] = {"action", "params"};
  const ordered_json unset = "unset";
  struct Case {
    const char* name;
    std::string text;
    int depth;
    JsonMemoryCap memory;
  };
  const JsonMemoryCap none = JsonMemoryCap::none();
  const Case cases[] = {
      {"a plain request", R"({"action": "robodk_simu", "params": null})", MAX_JSON_DEPTH, none},
      {"other members", R"({"x": [1], "params": {"action": 2}, "action": "a", "y": {}})", MAX_JSON_DEPTH,
       none},
      {"no params", R"({"action": "get_T"})", MAX_JSON_DEPTH, none},
      {"none asked for", R"({"x": 1})", MAX_JSON_DEPTH, none},
      {"repeated", R"({"action": "a", "params": 1, "action": "b", "action": "c"})", MAX_JSON_DEPTH, none},
      {"an escaped key", R"({"\u0061ction": "x", "params": "\u00e9"})", MAX_JSON_DEPTH, none},
      {"beyond ASCII", "{\"action\": \"\xe6\x80\xa5\", \"params\": [1]}", MAX_JSON_DEPTH, none},
      {"long", R"({"action": "a", "params": ")" + std::string(5000, 'p') + "\"}", MAX_JSON_DEPTH, none},
      {"a list", R"([{"action": "a"}])", MAX_JSON_DEPTH, none},
      {"a text", "\"action\"", MAX_JSON_DEPTH, none},
      {"broken", R"({"action": "a", "params": })", MAX_JSON_DEPTH, none},
      {"trailing", R"({"action": "a", "params": 1} x)", MAX_JSON_DEPTH, none},
      {"not UTF-8", "{\"action\": \"\xff\"}", MAX_JSON_DEPTH, none},
      {"too deep", R"({"action": "a", "params": [[[1]]]})", 2, none},
      {"at the depth cap", R"({"action": "a", "params": [[1]]})", 2, none},
      {"too large", R"({"action": "a", "params": [1, 2, 3, 4, 5, 6, 7, 8]})", MAX_JSON_DEPTH, {200, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json values[2] = {unset, unset};
    JsonMembers members{NAMES, values};
    const JsonParse got = parse_json_members(c.text, members, c.depth, c.memory);
    const JsonParse whole = parse_json_capped(c.text, c.depth, c.memory);
    EXPECT_EQ(got.fault, whole.fault);
    EXPECT_EQ(got.error, whole.error);
    EXPECT_TRUE(got.value.is_null());
    EXPECT_EQ(members.object, whole.value.is_object());
    if (!whole.value.is_object()) continue;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto it = whole.value.find(NAMES[i]);
      EXPECT_EQ(typed_text(values[i]), typed_text(it == whole.value.end() ? unset : *it)) << NAMES[i];
    }
  }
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

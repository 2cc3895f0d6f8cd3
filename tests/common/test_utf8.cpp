// The UTF-8 check.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Long runs of ASCII are passed eight bytes at a time: a fault is found
// wherever it lies against those blocks.
TEST(IsValidUtf8, FindsAFaultAnywhereInALongText) {
  // The last one is U+10FFFF, the highest code point, and its bad counterpart below is one higher.
  const std::string good[] = {"", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  const std::string bad[] = {"\xff",     "\xc3", "\xc0\xaf",    "\xed\xa0\x80", "\xf4\x90\x80\x80",
                             "\xe4\xb8", "\x80", "\xf0\x9f\x98"};
  // Up to 17 leading letters place each sequence at every offset within an eight-byte block and
  // across the edges of the first two. The tails matter for sequences cut short, which must fail
  // at the end of the text and also when a letter follows.
  for (std::size_t before = 0; before <= 17; ++before) {
    for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
      const std::string head(before, 'a'), tail(after, 'z');
      for (const std::string& g : good)
        EXPECT_TRUE(is_valid_utf8(head + g + tail)) << before << " + " << g.size() << " + " << after;
      for (const std::string& b : bad)
        EXPECT_FALSE(is_valid_utf8(head + b + tail)) << before << " + " << b.size() << " + " << after;
    }
  }
}

TEST(CutWithMark, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  const std::string ten = "0123456789";
  const std::string han = "\xe4\xb8\xad";  // three bytes
  // The limit counts bytes of the kept text, and the mark comes on top of it. With max 3, "ab" and
  // the first byte of the character would fit, so the cut moves back to 2 and 7 - 2 = 5 bytes are
  // reported.
  const struct {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"within", ten, 10, ten},
      {"empty", "", 0, ""},
      {"one byte over", ten + "a", 10, ten + "\u2026 [1 bytes cut]"},
      {"a character across the cut", "ab" + han + "cd", 3, "ab\u2026 [5 bytes cut]"},
      {"a character just before the cut", "ab" + han + "cd", 5, "ab" + han + "\u2026 [2 bytes cut]"},
      {"a megabyte", std::string(1000000, 'x'), 4, "xxxx\u2026 [999996 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_with_mark(c.text, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel

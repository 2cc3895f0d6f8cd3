/*
 * Checks the table of interface texts in Chinese and English, and the functions that look them up.
 * One test walks the whole table and compares the placeholders of both languages; the others fix
 * how values are filled in, how the language is chosen and which blanks are kept. The chosen
 * language is shared state, so the fixture resets it after each test.
 */
#include "foundation/translations.h"

#include <set>

#include <gtest/gtest.h>

namespace tr = quorvel::translations;
using nlohmann::ordered_json;

namespace {

// The names of the placeholders of text; "?" for a brace that opens none.
std::set<std::string> placeholders(std::string_view text) {
  // A set ignores order and repetition, so translations may arrange their placeholders
  // differently. "needs {s}s, joint {j}" gives {"j", "s"}, and "Joint {}" gives one empty name.
  std::set<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A closing brace that ends a placeholder is skipped by the jump at the end of the loop, so
    // one met here has no partner.
    if (text[i] == '}') out.insert("?");
    if (text[i] != '{') continue;
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      out.insert("?");
      break;
    }
    const std::string_view name = text.substr(i + 1, close - i - 1);
    // Only lower-case ASCII letters, digits and underscores count as a name. "{A b}" therefore
    // yields "?", as does a second "{" before the closing brace.
    const bool plain =
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
    out.insert(plain ? std::string(name) : "?");
    i = close;
  }
  return out;
}

// Restores Chinese, the language of every start, after each test.
class Translations : public ::testing::Test {
 protected:
  void TearDown() override { tr::set_lang("zh"); }
};

}  // namespace

TEST_F(Translations, BothLanguagesHoldEveryKeyWithTheSamePlaceholders) {
  std::set<std::string_view> seen;
  for (const tr::Entry& e : tr::entries()) {
    SCOPED_TRACE(std::string(e.key));
    // insert reports false when the key is already present, which catches a key listed twice even
    // if its texts are the same.
    EXPECT_TRUE(seen.insert(e.key).second) << "key listed twice";
    EXPECT_FALSE(e.zh.empty());
    EXPECT_FALSE(e.en.empty());
    EXPECT_EQ(placeholders(e.zh), placeholders(e.en));
    // Braces only ever open a placeholder.
    EXPECT_FALSE(placeholders(e.zh).contains("?")) << e.zh;
    EXPECT_FALSE(placeholders(e.en).contains("?")) << e.en;
    EXPECT_EQ(tr::find("zh", e.key), e.zh);
    EXPECT_EQ(tr::find("en", e.key), e.en);
  }
  // Fixes the size of the table, so adding or removing a key means changing this number too.
  EXPECT_EQ(seen.size(), 699u);
}

TEST_F(Translations, LookupFillsPlaceholders) {
  struct Case {
    const char* lang;
    const char* key;
    ordered_json positional;
    ordered_json named;
    const char* expected;
  };
  // Positional values fill "{}" in order and named values fill "{name}". Surplus values do no
  // harm: 7 and "unused" leave no trace. Filling is all or nothing: with j given but s missing,
  // even "{j}" stays as stored. A null expectation asks only that no opening brace is left.
  const Case cases[] = {
      {"zh", "lbl_joint", {3}, nullptr, "关节3"},
      {"en", "lbl_joint", {3}, nullptr, "Joint 3"},
      {"en", "dlg_defpos_joint", {6, 7}, nullptr, "Joint 6 default angle"},
      {"zh", "log_viz_recent_not_saved", nullptr, {{"err", "磁盘已满"}}, "最近打开列表未能保存：磁盘已满"},
      {"en",
       "log_apply_angles",
       nullptr,
       {{"angles", {180, 90.5, 83}}, {"unused", 1}},
       "Applied joint angles: [180, 90.5, 83]"},
      {"en", "upd_found", nullptr, {{"latest", "V 1.0"}, {"current", "V 0.9"}}, nullptr},
      // A value missing: the text exactly as stored.
      {"zh", "log_viz_recent_not_saved", nullptr, nullptr, "最近打开列表未能保存：{err}"},
      {"en", "lbl_joint", nullptr, {{"j", 1}}, "Joint {}"},
      {"en", "viz_teach_over", nullptr, {{"j", 2}}, "Joint {j} too fast; needs at least {s}s"},
      // An unknown key shows as itself in both languages.
      {"zh", "no_such_key", nullptr, nullptr, "no_such_key"},
      {"en", "no_such_key", nullptr, {{"x", 1}}, "no_such_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    tr::set_lang(c.lang);
    const std::string got = tr::tr(c.key, c.positional, c.named);
    if (c.expected) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(got.find('{'), std::string::npos) << got;
    }
  }
  tr::set_lang("en");
  // The named values can be left out, and so can both arguments, in which case the result equals
  // the stored text.
  EXPECT_EQ(tr::tr("lbl_joint", ordered_json::array({2})), "Joint 2");
  EXPECT_EQ(tr::tr("log_server_started"), tr::text("en", "log_server_started"));
}

TEST_F(Translations, OnlyTheTwoLanguagesCanBeChosen) {
  // Holds in any test order because the fixture puts Chinese back after each test.
  EXPECT_EQ(tr::current_lang(), "zh");
  tr::set_lang("en");
  EXPECT_EQ(tr::current_lang(), "en");
  // Names must match exactly, so "EN" and "zh_CN" are ignored and the earlier choice stays in
  // force.
  for (const char* other : {"fr", "", "EN", "zh_CN"}) {
    tr::set_lang(other);
    EXPECT_EQ(tr::current_lang(), "en") << other;
  }
  EXPECT_EQ(tr::tr("menu_file"), "File");
  tr::set_lang("zh");
  EXPECT_EQ(tr::tr("menu_file"), "文件");
  // find gives nothing for an unknown language; it does not fall back to the current one.
  EXPECT_FALSE(tr::find("fr", "menu_file"));
}

TEST_F(Translations, TextsKeepTheirBlanksAndLineBreaks) {
  EXPECT_EQ(tr::text("en", "ip_localhost"), " (clients on this machine only)");
  EXPECT_EQ(tr::text("en", "upd_err_detail_suffix"), "\nDetails: {detail}");
  EXPECT_EQ(tr::text("zh", "gl_mode_changed"),
            "渲染模式已改为「{mode}」。\n这个设置要**重启程序**才会生效。");
  EXPECT_EQ(tr::text("en", "err_need_server"),
            "Click \"Start Server\" first and wait until it reports connected, then try again.");
}

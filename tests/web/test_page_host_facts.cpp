// The page's sources against the host: every text key the page names is one
// of the keys the host sends it (the viz_ keys of the string table), and the
// values the page keeps of its own (the arm's joint ranges before the robot
// description arrives, the scene format it writes) are the host's.
// GCC 12 at -O2 with the address sanitizer takes std::regex's own state
// copies for uninitialized reads (a false positive inside libstdc++).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "arm/arm_description.h"
#include "documents/scene_model.h"
#include "foundation/translations.h"

#ifndef QUORVEL_WEB_SRC
#error "QUORVEL_WEB_SRC names the page's source folder"
#endif

namespace quorvel::web_test {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string name;  // file name within web/src
  std::string text;
};

std::vector<Source> page_sources() {
  std::vector<Source> out;
  for (const auto& entry : fs::directory_iterator(QUORVEL_WEB_SRC)) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({entry.path().filename().string(), text.str()});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
  return out;
}

std::string source_text(std::string_view file) {
  for (auto& s : page_sources())
    if (s.name == file) return s.text;
  ADD_FAILURE() << "no page source " << file;
  return {};
}

// The keys of the host's table that reach the page.
std::set<std::string, std::less<>> page_keys() {
  std::set<std::string, std::less<>> keys;
  const nlohmann::ordered_json texts = translations::page_texts("en");
  for (const auto& [key, text] : texts.items()) keys.insert(key);
  return keys;
}

// The text keys a source names: the quoted first argument of every t(...)
// call, and every quoted string that is a whole viz_ key (keys handed on to
// t elsewhere: section titles, log lines, a choice of two keys).
std::set<std::string> keys_named(const std::string& text) {
  static const std::regex call(R"(\bt\(\s*(['"])([^'"\n]*)\1\s*[,)])");
  static const std::regex literal(R"((['"])(viz_[A-Za-z0-9_]+)\1)");
  std::set<std::string> keys;
  for (const auto* re : {&call, &literal})
    for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) keys.insert((*it)[2]);
  return keys;
}

TEST(PageTexts, EveryKeyThePageNamesIsOneTheHostSends) {
  const auto sent = page_keys();
  const auto sources = page_sources();
  ASSERT_FALSE(sources.empty()) << QUORVEL_WEB_SRC;
  std::size_t named = 0;
  std::vector<std::string> missing;
  for (const auto& s : sources) {
    for (const auto& key : keys_named(s.text)) {
      ++named;
      if (!sent.contains(key)) missing.push_back(s.name + ": " + key);
    }
  }
  EXPECT_GT(named, 0u);
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(PageTexts, TheScanFindsKeysInEveryForm) {
  const std::string text =
      "t('viz_a'); t(\"viz_b\", {n: 1}); t('logout'); t(key); t(`viz_${x}`);\n"
      "createSection(app, side, null, 'viz_c'); t(on ? 'viz_d' : 'viz_e'); el('p', {class: 'viz-f'});";
  EXPECT_EQ(keys_named(text), (std::set<std::string>{"logout", "viz_a", "viz_b", "viz_c", "viz_d", "viz_e"}));
}

// The initializer of `const name = ...;` (exported or not) in a page source.
std::string js_const(const std::string& text, const std::string& name) {
  const std::regex decl("(^|\\n)\\s*(export\\s+)?const\\s+" + name + "\\s*=\\s*([^;]+);");
  std::smatch m;
  if (!std::regex_search(text, m, decl)) return {};
  return m[3];
}

TEST(PageConstants, TheJointRangesAreTheArms) {
  const std::string ranges = js_const(source_text("model.js"), "DEFAULT_RANGES");
  ASSERT_FALSE(ranges.empty());
  static const std::regex pair(R"(\[\s*(-?[0-9.]+)\s*,\s*(-?[0-9.]+)\s*\])");
  std::vector<std::pair<double, double>> page;
  for (std::sregex_iterator it(ranges.begin(), ranges.end(), pair), end; it != end; ++it)
    page.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  std::vector<std::pair<double, double>> host;
  for (const auto& r : arm::JOINT_RANGES) host.emplace_back(r.low, r.high);
  EXPECT_EQ(page, host) << ranges;
}

TEST(PageConstants, TheSceneFormatIsTheHosts) {
  namespace scene = documents::scene_model;
  struct Case {
    const char* name;
    std::variant<std::string_view, double> host;
  };
  const Case cases[] = {
      {"FORMAT", scene::FORMAT},
      {"VERSION", static_cast<double>(scene::VERSION)},
      {"MIN_SPEED", scene::MIN_SPEED},
      {"MAX_SPEED", scene::MAX_SPEED},
  };
  const std::string text = source_text("scene_doc.js");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = js_const(text, c.name);
    ASSERT_FALSE(value.empty());
    if (const auto* s = std::get_if<std::string_view>(&c.host)) {
      static const std::regex quoted(R"(\s*(['"])(.*)\1\s*)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(value, m, quoted)) << value;
      EXPECT_EQ(m[2].str(), *s);
    } else {
      EXPECT_DOUBLE_EQ(std::stod(value), std::get<double>(c.host)) << value;
    }
  }
}

}  // namespace
}  // namespace quorvel::web_test

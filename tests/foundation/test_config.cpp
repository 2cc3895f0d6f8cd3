/*
 * Checks how the settings module reads and writes its three JSON files: the homing angles, the
 * default position and the recent scenes list. The angle tests plant content in a temporary
 * folder, then compare what the loaders return, what the savers write and what they throw. The
 * list tests share a fixture that pushes scene paths and loads them back. The two halves treat
 * failure differently: saving angles throws to the caller, while pushing a scene logs one line and
 * carries on. Tests that compare log text switch the language to English first and put it back to
 * Chinese at the end.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/console.h"
#include "foundation/translations.h"
#include "tests/foundation/temp_dir.h"

namespace fs = std::filesystem;
using quorvel::config::DEFAULT_POSITION;
using quorvel::config::JointAngles;
using quorvel::config::SettingsFiles;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

namespace {

// The fallback of the homing loader. The default position loader falls back to DEFAULT_POSITION
// instead, so the tests name the two separately.
constexpr JointAngles ZEROS = {0, 0, 0, 0, 0, 0};

// The value goes in as raw JSON, so a text needs its own quotes: with_key("recent", "\"/x\"")
// gives {"recent": "/x"}. Nothing is escaped.
std::string with_key(const std::string& key, const std::string& value) {
  return "{\"" + key + "\": " + value + "}";
}

// Returns bare names, folders included, in whatever order the system lists them. Compare the size,
// or a folder with a single entry, rather than a longer sequence.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

}  // namespace

TEST(AngleSettings, EveryKindOfBadContentGivesTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file; "@" stands for the key
    std::optional<JointAngles> read;     // nothing: the default
  };
  // Limits belong to the position in the list. The last row holds the accepted upper ends, so 170
  // in third place fails against 163 although the first joint would take it, and 220.001 in fifth
  // place fails against 220. One bad number discards all six; no row expects a partly read pose.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"not JSON", "post_home_angles = 1", std::nullopt},
      {"truncated", "{\"@\": [1, 2, 3", std::nullopt},
      {"a list at the top", "[1, 2, 3, 4, 5, 6]", std::nullopt},
      {"key absent", "{\"other\": [1, 2, 3, 4, 5, 6]}", std::nullopt},
      {"five numbers", "{\"@\": [1, 2, 3, 4, 5]}", std::nullopt},
      {"seven numbers", "{\"@\": [1, 2, 3, 4, 5, 6, 7]}", std::nullopt},
      {"a text among them", "{\"@\": [1, 2, \"3\", 4, 5, 6]}", std::nullopt},
      {"null among them", "{\"@\": [1, 2, null, 4, 5, 6]}", std::nullopt},
      {"not a list", "{\"@\": 5}", std::nullopt},
      {"below a joint's range", "{\"@\": [10, -2, 0, 0, 0, 0]}", std::nullopt},
      {"beyond joint 1's range", "{\"@\": [500, 0, 0, 0, 0, 0]}", std::nullopt},
      {"within another joint's range only", "{\"@\": [0, 0, 170, 0, 0, 0]}", std::nullopt},
      {"just beyond a range", "{\"@\": [0, 0, 0, 0, 220.001, 0]}", std::nullopt},
      {"huge", "{\"@\": [0, 0, 0, 0, 0, 1e308]}", std::nullopt},
      {"beyond a double", "{\"@\": [0, 0, 0, 0, 0, 1e400]}", std::nullopt},
      {"whole numbers", "{\"@\": [1, 2, 3, 4, 5, 6]}", JointAngles{1, 2, 3, 4, 5, 6}},
      {"fractions and other keys", "{\"x\": 1, \"@\": [10.5, 2, 0, 0.25, 1e1, 6]}",
       JointAngles{10.5, 2, 0, 0.25, 10, 6}},
      {"the ends of every range", "{\"@\": [340, 180, 163, 335, 220, 335]}",
       JointAngles{340, 180, 163, 335, 220, 335}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const SettingsFiles files = SettingsFiles::in(t.path());
    if (c.content) {
      // Builds the same content for either file, differing only in the key, so one row covers both
      // loaders.
      auto fill = [&](const char* key) {
        std::string s = *c.content;
        // Searches from the start after each replacement. It ends because neither key contains
        // "@"; a key that did would be found again forever.
        for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, key);
        return s;
      };
      write_file(files.homing, fill("post_home_angles"));
      write_file(files.default_position, fill("default_angles"));
    }
    // Both loaders must agree on whether the content is usable and differ only in their fallback.
    EXPECT_EQ(quorvel::config::load_homing_config(files), c.read.value_or(ZEROS));
    EXPECT_EQ(quorvel::config::load_default_position(files), c.read.value_or(DEFAULT_POSITION));
  }
}

TEST(AngleSettings, SavedFilesReadBackAndHoldOnlyTheirKey) {
  TempDir t;
  const SettingsFiles files = SettingsFiles::in(t.path());
  // The old key must be gone after the save, which shows that saving replaces the whole document
  // instead of merging into it.
  write_file(files.default_position, with_key("stale", "1"));
  const JointAngles pose = {170, 95.5, 80, 0, 110, 30.25};
  quorvel::config::save_default_position(pose, files);
  quorvel::config::save_homing_config({0, 0, 15, 0, 0, 0}, files);

  EXPECT_EQ(quorvel::config::load_default_position(files), pose);
  EXPECT_EQ(quorvel::config::load_homing_config(files), (JointAngles{0, 0, 15, 0, 0, 0}));
  // Compares the exact bytes: two-space indent, whole angles without a decimal point (170, not
  // 170.0) and no line break at the end.
  EXPECT_EQ(read_file(files.default_position),
            "{\n  \"default_angles\": [\n    170,\n    95.5,\n    80,\n    0,\n"
            "    110,\n    30.25\n  ]\n}");
  // Replaced atomically: no temporary file stays beside the settings.
  EXPECT_EQ(files_in(t.path()).size(), 2u);
}

TEST(AngleSettings, SavingRefusesAnglesThatWouldReadBackAsTheDefault) {
  TempDir t;
  const SettingsFiles files = SettingsFiles::in(t.path());
  // One file holds a valid pose and the other does not exist, so the checks at the end show that a
  // refused save neither changes a file nor creates one.
  quorvel::config::save_homing_config({0, 45, 0, 0, 0, 0}, files);
  const std::string before = read_file(files.homing);
  constexpr double inf = std::numeric_limits<double>::infinity();
  // NaN and the infinities have no form in JSON. 500 and -1 could be written, but the loader would
  // reject them and silently give the default.
  const JointAngles refused[] = {
      {0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()},
      {inf, 90, 83, 30, 110, 30},
      {180, 90, 83, 30, 110, -inf},
      {500, 90, 83, 30, 110, 30},
      {180, 90, 83, -1, 110, 30},
  };
  for (const JointAngles& angles : refused) {
    EXPECT_THROW(quorvel::config::save_homing_config(angles, files), std::invalid_argument);
    EXPECT_THROW(quorvel::config::save_default_position(angles, files), std::invalid_argument);
  }
  EXPECT_EQ(read_file(files.homing), before);
  EXPECT_FALSE(fs::exists(files.default_position));
}

TEST(AngleSettings, AFailedSaveReachesTheCallerAndLeavesNoTemporaryFile) {
  TempDir t;
  const SettingsFiles files = SettingsFiles::in(t.path());
  // A file cannot take the place of a folder, so the save fails at its target. The listing
  // afterwards must show the folder alone, with no temporary file beside it.
  fs::create_directory(files.homing);  // a folder where the file should be
  EXPECT_THROW(quorvel::config::save_homing_config(ZEROS, files), fs::filesystem_error);
  EXPECT_EQ(files_in(t.path()), std::vector<fs::path>{"homing_config.json"});

  // The parent folder does not exist, and saving is expected to fail rather than create it.
  const SettingsFiles nowhere = SettingsFiles::in(t / "missing");
  EXPECT_THROW(quorvel::config::save_default_position(DEFAULT_POSITION, nowhere), fs::filesystem_error);
}

TEST(SettingsFiles, AFolderInPlaceOfEveryFileReadsAsTheDefaults) {
  TempDir t;
  const SettingsFiles files = SettingsFiles::in(t.path());
  for (const fs::path& p : {files.homing, files.default_position, files.recent_scenes})
    fs::create_directory(p);
  EXPECT_EQ(quorvel::config::load_homing_config(files), ZEROS);
  EXPECT_EQ(quorvel::config::load_default_position(files), DEFAULT_POSITION);
  EXPECT_TRUE(quorvel::config::load_recent_scenes(files).empty());

  // The language is shared by the whole process, so it is set before the push that produces the
  // text and set back afterwards for later tests.
  quorvel::translations::set_lang("en");
  // Has to exist before the push, since the line is checked through it.
  quorvel::LineCapture out;
  EXPECT_NO_THROW(quorvel::config::push_recent_scene((t / "a.qvscene").string(), files));
  ASSERT_EQ(out.lines().size(), 1u);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The rest
  // of the line is the error's own text and is left open.
  EXPECT_EQ(out.lines()[0].rfind("[3D] recent list not saved: ", 0), 0u) << out.lines()[0];
  quorvel::translations::set_lang("zh");
}

// Gives each test its own empty folder, with helpers that work on the settings files inside it.
// GoogleTest builds a new fixture object per test, so no list carries over.
class RecentScenes : public ::testing::Test {
 protected:
  // Creates a real file, because load leaves out paths where no file exists. Tests that push a
  // path without this helper rely on a file made earlier or expect the entry to be left out.
  fs::path scene(const std::string& name) {
    const fs::path p = t / name;
    write_file(p, "{}");
    return p;
  }
  std::vector<std::string> load() { return quorvel::config::load_recent_scenes(files); }
  void push(const fs::path& p) { quorvel::config::push_recent_scene(p.string(), files); }

  TempDir t;
  // Must stay below t: members are initialized in order of declaration, and this one uses t's
  // path.
  SettingsFiles files = SettingsFiles::in(t.path());
};

// Three unusable shapes: no file at all, a list where an object is expected, and a text where the
// key should hold a list.
TEST_F(RecentScenes, NoFileGivesNoScenes) {
  EXPECT_TRUE(load().empty());
  write_file(files.recent_scenes, "[\"/x\"]");
  EXPECT_TRUE(load().empty());
  write_file(files.recent_scenes, with_key("recent", "\"/x\""));
  EXPECT_TRUE(load().empty());
}

TEST_F(RecentScenes, NewestFirstAndAtMostTen) {
  std::vector<std::string> pushed;
  // Eleven pushes overflow the list by one. The expected order is built newest first, and cutting
  // it to ten drops scene0, leaving scene10 down to scene1.
  for (int i = 0; i < 11; ++i) {
    const fs::path p = scene("scene" + std::to_string(i) + ".qvscene");
    push(p);
    pushed.insert(pushed.begin(), p.string());
  }
  pushed.resize(10);
  EXPECT_EQ(load(), pushed);
  // scene3 is still among the ten, so the size stays at 10; had it been added a second time, the
  // oldest entry would have been pushed out.
  push(t / "scene3.qvscene");  // moves to the head, not duplicated
  EXPECT_EQ(load().front(), (t / "scene3.qvscene").string());
  EXPECT_EQ(load().size(), 10u);
}

TEST_F(RecentScenes, SamePathInOtherLetterCaseLeavesOneEntryWrittenTheSecondWay) {
  const fs::path lower = scene("plan.qvscene");
  const fs::path upper = scene("PLAN.qvscene");
  const fs::path accented = scene("Ärm.qvscene");
  scene("ärm.qvscene");
  // The list goes from [plan] to [Ärm, plan], then [PLAN, Ärm], then [ärm, PLAN]. The last step
  // shows that letter case is also ignored outside ASCII. This needs a file system that keeps
  // names differing in case apart.
  push(lower);
  push(accented);
  push(upper);
  push(t / "ärm.qvscene");
  EXPECT_EQ(load(), (std::vector<std::string>{(t / "ärm.qvscene").string(), upper.string()}));
  // Text outside ASCII is stored as it is.
  EXPECT_NE(read_file(files.recent_scenes).find("ärm.qvscene"), std::string::npos);
}

// Existence is checked while loading, not by rewriting the stored list, so the entry of a removed
// file remains in the JSON.
TEST_F(RecentScenes, MissingFilesStayStoredButAreNotReturned) {
  const fs::path kept = scene("kept.qvscene");
  const fs::path gone = scene("gone.qvscene");
  push(kept);
  push(gone);
  fs::remove(gone);
  EXPECT_EQ(load(), std::vector<std::string>{kept.string()});
  EXPECT_NE(read_file(files.recent_scenes).find("gone.qvscene"), std::string::npos);
  // A folder is no scene file either.
  fs::create_directory(t / "folder.qvscene");
  push(t / "folder.qvscene");
  EXPECT_EQ(load(), std::vector<std::string>{kept.string()});
}

TEST_F(RecentScenes, EntriesThatAreNotTextsAreDroppedOnTheNextPush) {
  const fs::path a = scene("a.qvscene");
  const fs::path b = scene("b.qvscene");
  // The path of a appears twice, once directly and once inside a nested list. The nested one is
  // not unpacked, so load returns a single entry.
  write_file(files.recent_scenes,
             with_key("recent", "[42, \"" + a.string() + "\", null, [\"" + a.string() + "\"]]"));
  EXPECT_EQ(load(), std::vector<std::string>{a.string()});
  // The push rewrites the file from the usable entries: b goes to the head, a follows, and 42,
  // null and the nested list are gone.
  push(b);
  EXPECT_EQ(read_file(files.recent_scenes),
            "{\n  \"recent\": [\n    \"" + b.string() + "\",\n    \"" + a.string() + "\"\n  ]\n}");
}

TEST_F(RecentScenes, DeeplyNestedContentIsRefusedWithoutExhaustingTheStack) {
  const fs::path a = scene("a.qvscene");
  const fs::path b = scene("b.qvscene");
  // 100,000 levels in a 200 KB file: copying it level by level would take
  // more stack than a thread has.
  const std::size_t levels = 100000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  write_file(files.recent_scenes, with_key("recent", "[\"" + a.string() + "\", " + deep + "]"));
  // Excessive depth makes the whole document unusable, so even the good path of a is lost. The
  // next push then starts from an empty list and stores b alone.
  EXPECT_TRUE(load().empty());
  push(b);
  EXPECT_EQ(load(), std::vector<std::string>{b.string()});

  // Nesting within bounds only drops the entries that are not texts.
  const std::string shallow = std::string(50, '[') + std::string(50, ']');
  write_file(files.recent_scenes, with_key("recent", "[\"" + a.string() + "\", " + shallow + "]"));
  EXPECT_EQ(load(), std::vector<std::string>{a.string()});
}

TEST_F(RecentScenes, PathsAreStoredInAbsoluteNormalForm) {
  scene("sub/x.qvscene");
  const fs::path before = fs::current_path();
  // A relative path is resolved against the current folder, which belongs to the whole process. It
  // is restored before the checks, so the process is not left standing in a folder about to be
  // removed.
  fs::current_path(t.path());
  // "." drops out, "other/.." cancels and the double slash collapses, leaving sub/x.qvscene. The
  // folder "other" was never created, so the path is shortened as text.
  quorvel::config::push_recent_scene("sub/./other/..//x.qvscene", files);
  quorvel::config::push_recent_scene("", files);  // ignored
  fs::current_path(before);
  EXPECT_EQ(load(), std::vector<std::string>{(t / "sub/x.qvscene").string()});
}

TEST_F(RecentScenes, ANameThatIsNotUtf8IsOnlyLoggedAndTheListKept) {
  push(scene("a.qvscene"));
  const std::string before = read_file(files.recent_scenes);
  quorvel::translations::set_lang("en");
  quorvel::LineCapture out;
  // The byte 0xff occurs in no UTF-8 text, so the path cannot be stored as JSON. The existing list
  // must survive byte for byte.
  EXPECT_NO_THROW(quorvel::config::push_recent_scene((t / "bad\xff.qvscene").string(), files));
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0].rfind("[3D] recent list not saved: ", 0), 0u) << out.lines()[0];
  EXPECT_EQ(read_file(files.recent_scenes), before);
  quorvel::translations::set_lang("zh");
}

TEST_F(RecentScenes, AWriteFailureIsOnlyLogged) {
  quorvel::translations::set_lang("en");
  const SettingsFiles nowhere = SettingsFiles::in(t / "missing");
  quorvel::LineCapture out;
  EXPECT_NO_THROW(quorvel::config::push_recent_scene(scene("a.qvscene").string(), nowhere));
  ASSERT_EQ(out.lines().size(), 1u);
  // Here the system's reason is part of the expected text: the parent folder is missing, and the
  // push does not create it.
  EXPECT_EQ(out.lines()[0].rfind("[3D] recent list not saved: No such file or directory", 0), 0u)
      << out.lines()[0];
  quorvel::translations::set_lang("zh");
}

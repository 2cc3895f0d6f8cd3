// The autosave store: atomic write, read through the scene loader, clear,
// and the dirty-check key.
#include "documents/scene_store.h"

#include <csignal>
#include <string>

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "documents/scene_model.h"
#include "foundation/config.h"
#include "tests/documents/fixtures.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel::documents::scene_store {
namespace {

using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks that a scene survives being autosaved and that the dirty-check key changes only when
// counted content does. The key and emptiness tests work on parsed documents alone and write no
// file. The file tests share a fixture that holds a temporary directory and a store pointed into
// it. They write through the store or put raw bytes at its path, then look at both the store's
// answer and what lies on disk. Several start from the fixture scene loaded here, which is parsed
// anew on each call, so a test may alter its copy freely.
Json base_scene() { return Json::parse(test::fixture_text("scene_base.json")); }

// --- dirty-check key --------------------------------------------------------

TEST(SceneKey, OnlyContentCounts) {
  // Both texts are parsed and keyed, and `equal` says whether the two keys must match. A wrong
  // match would hide a change; a wrong mismatch would report one where nothing that counts has
  // changed.
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"name, created and pose", R"({"name": "a", "targets": [], "motions": []})",
       R"({"name": "b", "created": "x", "targets": [], "motions": [], "pose": {"joints_deg": [1, 2, 3, 4, 5, 6]}})",
       true},
      {"absent lists", R"({"targets": [], "motions": []})", "{}", true},
      {"absent tool", R"({"tool": null, "gripper": null})", "{}", true},
      {"member order", R"({"targets": [{"name": "a", "x": 1}]})", R"({"targets": [{"x": 1, "name": "a"}]})",
       true},
      {"a target", R"({"targets": []})", R"({"targets": [{"name": "a"}]})", false},
      {"a joint value", R"({"targets": [{"j": [1, 2]}]})", R"({"targets": [{"j": [1, 2.5]}]})", false},
      {"tool", R"({"tool": {"kind": "gripper"}})", R"({"tool": {"kind": "suction"}})", false},
      {"gripper", R"({"gripper": {"loaded": true}})", R"({"gripper": {"loaded": false}})", false},
      {"motion", R"({"motions": [{"name": "m"}]})", R"({"motions": [{"name": "n"}]})", false},
      {"teach other members", R"({"teaches": [{"name": "t", "extra": 1}]})",
       R"({"teaches": [{"name": "t"}]})", true},
      {"teach non-objects skipped", R"({"teaches": [{"name": "t"}, 5]})", R"({"teaches": [{"name": "t"}]})",
       true},
      {"teach speed", R"({"teaches": [{"name": "t", "speed": 1}]})",
       R"({"teaches": [{"name": "t", "speed": 0.5}]})", false},
      {"teach loop", R"({"teaches": [{"name": "t"}]})", R"({"teaches": [{"name": "t", "loop": true}]})",
       false},
      {"teach point added", R"({"teaches": [{"points": ["1,2,3,4,5,6"]}]})",
       R"({"teaches": [{"points": ["1,2,3,4,5,6", "1,2,3,4,5,6"]}]})", false},
      // The same number of points with other values is a change too.
      {"teach point changed", R"({"teaches": [{"points": ["1,2,3,4,5,6", "1,2,3,4,5,6"]}]})",
       R"({"teaches": [{"points": ["1,2,3,4,5,6", "1,2,3,4,5,7"]}]})", false},
      {"teach actions", R"({"teaches": [{"actions": []}]})", R"({"teaches": [{}]})", true},
  };
  for (const Case& c : cases) {
    const std::string a = scene_key(Json::parse(c.a));
    const std::string b = scene_key(Json::parse(c.b));
    if (c.equal) {
      EXPECT_EQ(a, b) << c.name;
    } else {
      EXPECT_NE(a, b) << c.name;
    }
  }
}

TEST(SceneKey, SortedTextWithUtf8Kept) {
  // The target's members arrive as name, b, a and leave as a, b, name, while absent members are
  // written out as null or an empty list. This fixed shape is what lets keys be compared as plain
  // strings.
  const std::string key = scene_key(Json::parse(R"({"targets": [{"name": "点", "b": 1, "a": 2}]})"));
  EXPECT_EQ(
      key,
      R"({"gripper": null, "motions": [], "targets": [{"a": 2, "b": 1, "name": "点"}], "teaches": [], "tool": null})");
  // A document that is not an object has the empty key, whereas an object without members still
  // yields the full text of nulls and empty lists.
  EXPECT_EQ(scene_key(Json::array()), "");
  EXPECT_EQ(scene_key(Json("x")), "");
  // A text that is not UTF-8 (possible only in memory) still gives a key.
  Json odd = Json::object();
  // The byte 0xFF occurs in no valid UTF-8 text. The key only has to be non-empty here, because
  // the empty one is the answer for non-objects.
  odd["targets"] = Json::array({std::string("\xff")});
  EXPECT_FALSE(scene_key(odd).empty());
}

TEST(IsEmpty, EmptyOnlyWithoutTargetsMotionsAndRecordings) {
  // A null list counts like an absent one, and a tool on its own leaves the scene empty. A
  // recording without points still makes it non-empty: the entry counts, not its content.
  const std::pair<const char*, bool> cases[] = {
      {"[]", true},
      {"{}", true},
      {R"({"targets": []})", true},
      {R"({"targets": [], "motions": [], "teaches": [], "tool": "gripper"})", true},
      {R"({"targets": null, "motions": null, "teaches": null})", true},
      {R"({"targets": [{"name": "a"}]})", false},
      {R"({"targets": null, "motions": [{"name": "m"}]})", false},
      {R"({"targets": [], "teaches": [{"name": "demo", "points": []}]})", false},
  };
  for (const auto& [doc, empty] : cases) EXPECT_EQ(is_empty(Json::parse(doc)), empty) << doc;
}

// --- the file -----------------------------------------------------------------

class AutosaveFile : public ::testing::Test {
 protected:
  // Must stay declared before the store, whose initialiser uses it: members are built in
  // declaration order.
  TempDir dir;
  AutosaveStore store{dir / "viz_autosave.qvscene"};
};

TEST(AutosavePath, InTheDataDirectory) {
  // Only paths are compared. A default-constructed store points at the data directory and not at a
  // temporary one, so this test must not write or clear.
  EXPECT_EQ(AUTOSAVE_FILE().filename(), "viz_autosave.qvscene");
  EXPECT_EQ(AUTOSAVE_FILE().parent_path(), config::HOMING_CONFIG_FILE().parent_path());
  EXPECT_EQ(AutosaveStore().file(), AUTOSAVE_FILE());
}

TEST_F(AutosaveFile, WriteReadAndClear) {
  EXPECT_FALSE(store.exists());
  Json doc = base_scene();
  // Five decimals go in and three come back: 200.12345 is read as 200.123 below.
  doc["targets"][0]["tcp"]["xyz_mm"][0] = 200.12345;
  const WriteResult w = store.write_atomic(doc);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(read_file(store.file()), scene_model::to_json(doc));

  const Loaded back = store.read();
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ((*back.document)["targets"][0]["tcp"]["xyz_mm"][0], 200.123);
  EXPECT_EQ((*back.document)["name"], "base");

  // A second write replaces the first, leaving no temporary behind.
  doc["name"] = "second";
  ASSERT_TRUE(store.write_atomic(doc).ok);
  EXPECT_EQ((*store.read().document)["name"], "second");
  // Counting whatever lies in the directory catches a leftover under any name, not just the one
  // temporary_twin() gives.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);

  store.clear();
  EXPECT_FALSE(store.exists());
  store.clear();  // nothing to delete: still no error
}

TEST_F(AutosaveFile, ReadClampsThePoseAndReportsFaults) {
  Json doc = base_scene();
  // 999 on the third joint comes back as 163, and the load succeeds instead of being refused.
  doc["pose"] = Json::parse(R"({"joints_deg": [180, 90, 999, 30, 110, 30]})");
  write_file(store.file(), scene_model::to_json(doc));
  const Loaded clamped = store.read();
  ASSERT_TRUE(clamped) << clamped.error;
  EXPECT_EQ((*clamped.document)["pose"]["joints_deg"][2], 163);

  // Text that breaks off fails in the parser. The complete JSON after it gets past the parser and
  // fails on its format member.
  write_file(store.file(), "{\"format\": \"quorvel1-robot\", ");
  EXPECT_THAT(store.read().error, StartsWith("JSON parse error: "));
  write_file(store.file(), R"({"format": "other"})");
  EXPECT_EQ(store.read().error, "unknown format: other");

  store.clear();
  const Loaded missing = store.read();
  EXPECT_FALSE(missing);
  EXPECT_THAT(missing.error, HasSubstr("No such file or directory"));

  // The path is free after clear(), so a directory can take its place. Reading it must give an
  // error and not pass for an empty scene.
  std::filesystem::create_directory(store.file());
  EXPECT_THAT(store.read().error, HasSubstr("Is a directory"));
}

TEST_F(AutosaveFile, ClearRemovesTheTwinAndLeftoversOfCutShortWrites) {
  write_file(store.file(), "old");
  write_file(store.temporary_twin(), "{\"format\": \"quor");
  // The name extends the autosave file's own with a .tmp suffix, so clear() removes it too. The
  // next file shares only the directory and the extension and must stay.
  write_file(dir / "viz_autosave.qvscene.tmp4242_0", "{\"partial");
  write_file(dir / "other.qvscene", "keep");
  // Leftovers of a write cut short before its rename change nothing.
  EXPECT_EQ(read_file(store.file()), "old");
  store.clear();
  EXPECT_FALSE(store.exists());
  EXPECT_FALSE(std::filesystem::exists(store.temporary_twin()));
  EXPECT_FALSE(std::filesystem::exists(dir / "viz_autosave.qvscene.tmp4242_0"));
  EXPECT_EQ(read_file(dir / "other.qvscene"), "keep");
}

TEST_F(AutosaveFile, WriteCutShortBeforeItsRenameKeepsTheOldFile) {
  ASSERT_TRUE(store.write_atomic(base_scene()).ok);
  const std::string before = read_file(store.file());

  // A file size limit makes the write of a larger scene fail part way,
  // after the temporary twin has been created and before the rename.
  Json big = base_scene();
  // 1 << 16 is 65536 characters, far above the 4096 bytes allowed below, so the write cannot
  // complete.
  big["name"] = std::string(1 << 16, 'x');
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
  // whose text is looked for below.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit drops. With the hard limit untouched, an unprivileged process may raise
  // the soft one again.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const WriteResult w = store.write_atomic(big);
  // The limit holds for the whole process, so it is lifted before the checks; otherwise later file
  // output of the test run would meet it too.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(w.ok);
  EXPECT_THAT(w.error, HasSubstr("File too large"));
  EXPECT_EQ(read_file(store.file()), before);
  EXPECT_TRUE(store.read());
}

TEST_F(AutosaveFile, WriteIntoAMissingDirectoryFails) {
  // The store does not create a missing parent directory; the write reports the system's error
  // instead.
  AutosaveStore nowhere(dir / "missing" / "viz_autosave.qvscene");
  const WriteResult w = nowhere.write_atomic(base_scene());
  EXPECT_FALSE(w.ok);
  EXPECT_THAT(w.error, HasSubstr("No such file or directory"));
  EXPECT_FALSE(nowhere.exists());
}

TEST_F(AutosaveFile, SceneWithTextThatIsNotUtf8IsRefused) {
  Json doc = base_scene();
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. scene_key gives a key for
  // text that is not UTF-8, but the write refuses it and leaves nothing at the path.
  doc["name"] = std::string("\xc3");
  const WriteResult w = store.write_atomic(doc);
  EXPECT_FALSE(w.ok);
  EXPECT_THAT(w.error, HasSubstr("UTF-8"));
  EXPECT_FALSE(store.exists());
}

}  // namespace
}  // namespace quorvel::documents::scene_store

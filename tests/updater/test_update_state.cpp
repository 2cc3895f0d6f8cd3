/*
 * Exercises the updater's saved state and its file handling: turning JSON text into an UpdateState
 * and back, deriving the paths of the new and old program, and clearing leftovers. Each test
 * builds an Updater over a temporary install tree and a simulated system, then checks both the
 * returned values and what is left on disk. The pending record in the state file and the
 * downloaded file beside the program belong together, so the cleanup tests save or omit that
 * record first to decide whether a download is kept. The last test runs several writers against
 * one state file.
 */
#include <thread>

#include <gtest/gtest.h>

#include "tests/foundation/settings_faults.h"
#include "tests/updater/updater_fixture.h"

namespace quorvel::updater {
namespace {

using namespace testing;

// Two kinds of bad input are told apart. A missing key or an overlong text affects that field
// alone, while a number that cannot be read discards the whole state, so the valid "iid" of "keep"
// is lost as well.
TEST(UpdateStateText, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    UpdateState want;
  };
  // Notes are cut at 4000 characters, so 4100 goes over the limit by 100. The version text of 40
  // in the same row is cut to 32.
  const std::string long_notes(4100, 'n');
  // The wanted values follow the field order of UpdateState: last check, skipped version, install
  // id, then pending version, hash, size and notes. In the first row the hash goes in as "ABCDEF"
  // and is expected in lower case.
  const Case cases[] = {
      {"all keys",
       R"({"last_check": 1700000000, "skip_version": "V 1.0", "iid": "abcd", "pending_version": "V 2", "pending_sha256": "ABCDEF", "pending_size": 12, "pending_notes": "x"})",
       {1700000000, "V 1.0", "abcd", "V 2", "abcdef", 12, "x"}},
      {"missing keys are empty", R"({"skip_version": "V 1"})", {0, "V 1", "", "", "", 0, ""}},
      {"fraction cut to whole part",
       R"({"last_check": 12.9, "pending_size": "42"})",
       {12, "", "", "", "", 42, ""}},
      {"text of digits with blanks", R"({"pending_size": " 7 "})", {0, "", "", "", "", 7, ""}},
      {"number that is not whole empties all", R"({"iid": "keep", "pending_size": "abc"})", {}},
      {"null number empties all", R"({"iid": "keep", "last_check": null})", {}},
      {"not an object", R"([1, 2])", {}},
      {"invalid JSON", "{", {}},
      {"empty file", "", {}},
      {"texts cut",
       R"({"skip_version": ")" + std::string(40, 'v') + R"(", "pending_notes": ")" + long_notes + R"("})",
       {0, std::string(32, 'v'), "", "", "", 0, std::string(4000, 'n')}},
      {"cut counts characters",
       R"({"iid": ")" + std::string(40, 'x') + "\xe7\x89\x88" + R"("})",
       {0, "", std::string(32, 'x'), "", "", 0, ""}},
      {"number as text key", R"({"skip_version": 5})", {0, "5", "", "", "", 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_state(c.text), c.want);
  }
}

TEST(UpdateStateText, WritesAllSevenKeysIndentedAndReadsBack) {
  const UpdateState s{5, "V 1", "id", "V 2", "ab", 9, "说明"};
  const std::string text = state_text(s);
  EXPECT_EQ(text,
            "{\n  \"last_check\": 5,\n  \"skip_version\": \"V 1\",\n  \"iid\": \"id\",\n"
            "  \"pending_version\": \"V 2\",\n  \"pending_sha256\": \"ab\",\n  \"pending_size\": 9,\n"
            "  \"pending_notes\": \"说明\"\n}");
  EXPECT_EQ(parse_state(text), s);
}

TEST(UpdatePaths, SideFilesAndPlatformPaths) {
  // The tag goes before an .exe ending, whatever its case, so the side file keeps that ending. A
  // name without it gets the tag appended.
  EXPECT_EQ(side_file("/opt/q/prog.exe", ".new"), fs::path("/opt/q/prog.new.exe"));
  EXPECT_EQ(side_file("/opt/q/PROG.EXE", ".old"), fs::path("/opt/q/PROG.old.EXE"));
  EXPECT_EQ(side_file("/opt/q/prog", ".new"), fs::path("/opt/q/prog.new"));
  EXPECT_EQ(platform_key(Platform::windows), "win");
  EXPECT_EQ(platform_key(Platform::macos), "mac");
  EXPECT_EQ(platform_key(Platform::posix), "linux");

  TempDir dir;
  const Updater linux_up(
      {.installation = packaged_install(dir.path()), .system = std::make_shared<SimSystem>()});
  EXPECT_EQ(linux_up.new_path(), dir / "bin" / "Quorvel1.new");
  EXPECT_EQ(linux_up.old_path(), dir / "bin" / "Quorvel1.old");
  EXPECT_EQ(linux_up.state_file(), dir / "data" / "update_state.json");
  EXPECT_FALSE(linux_up.app_bundle_path());

  TempDir mac_dir;
  // On macOS the unit being replaced is the bundle, not the executable at Contents/MacOS inside
  // it. The old copy therefore sits next to the bundle, while the download is a zip in the data
  // directory.
  const Updater mac_up({.installation = packaged_install(mac_dir.path(), Platform::macos),
                        .system = std::make_shared<SimSystem>()});
  EXPECT_EQ(mac_up.app_bundle_path(), mac_dir / "Applications" / "Quorvel1.app");
  EXPECT_EQ(mac_up.new_path(), mac_dir / "data" / "update" / "Quorvel1-update.zip");
  EXPECT_EQ(mac_up.old_path(), mac_dir / "Applications" / "Quorvel1.app.old");
  EXPECT_EQ(mac_up.staging_lock_dir(), mac_dir / "data" / "update" / "staging.lock");

  // The tree still has an executable on disk; clearing the packaged flag alone must leave the
  // updater without program paths and make it refuse with the reason "source".
  Installation source = packaged_install(dir / "src");
  source.packaged = false;
  const Updater dev({.installation = source, .system = std::make_shared<SimSystem>()});
  EXPECT_FALSE(dev.exe_path());
  EXPECT_FALSE(dev.new_path());
  EXPECT_FALSE(dev.old_path());
  EXPECT_EQ(dev.can_self_update().why, "source");
}

// Members are initialised in declaration order, and later ones use earlier ones: the install needs
// the folder, the updater needs the install, and the offer needs the package for its hash and its
// size of 17 bytes. The clock always answers 1234, so mark_checked() without an argument stores a
// known time.
struct UpdateStateFile : ::testing::Test {
  TempDir dir;
  Installation inst = packaged_install(dir.path());
  Updater up{{.installation = inst, .system = std::make_shared<SimSystem>(), .now_s = [] {
                return std::int64_t{1234};
              }}};
  const std::string package = "new program bytes";
  Offer offer{"V 2.0", "", "notes", sha256_hex(package), static_cast<std::int64_t>(package.size())};
};

// Each operation has to load the state, change its own keys and write the rest back unchanged.
// Clearing the pending record must therefore leave the check time and the skipped version in
// place.
TEST_F(UpdateStateFile, OperationsKeepTheOtherKeys) {
  up.mark_checked();
  up.skip_version("V 1.5");
  up.save_pending({"V 2.0", "u", "n", "ABCD", 10});
  UpdateState s = up.load_state();
  EXPECT_EQ(s.last_check, 1234);
  EXPECT_EQ(s.skip_version, "V 1.5");
  EXPECT_EQ(s.pending_sha256, "abcd");
  EXPECT_TRUE(up.is_skipped("V 1.5"));
  // An empty version never counts as skipped, which matters because an empty string is also how
  // the state says that nothing is skipped.
  EXPECT_FALSE(up.is_skipped(""));
  up.clear_pending();
  s = up.load_state();
  EXPECT_EQ(s, (UpdateState{1234, "V 1.5", "", "", "", 0, ""}));
  EXPECT_FALSE(up.pending_info());
}

TEST_F(UpdateStateFile, AnUnusableFileGivesTheEmptyState) {
  for (const auto& fault : quorvel::testing::unusable_settings_files("\"last_check\": 5", "skip_version")) {
    SCOPED_TRACE(fault.name);
    // remove_all also clears a directory, so whatever the previous round planted at this path
    // cannot affect the next one.
    fs::remove_all(up.state_file());
    fs::create_directories(up.state_file().parent_path());
    fault.plant(up.state_file());
    EXPECT_EQ(up.load_state(), UpdateState{});
    EXPECT_FALSE(up.is_skipped("V 1"));
  }
  // Text that comes without a file is held to the same depth.
  EXPECT_EQ(parse_state("{\"last_check\": 5, \"iid\": " + quorvel::testing::nested_lists() + "}"),
            UpdateState{});
}

TEST_F(UpdateStateFile, PendingReadyChecksSizeAndHash) {
  up.save_pending(offer);
  EXPECT_FALSE(up.pending_ready(false)) << "no file yet";
  write_file(*up.new_path(), package);
  // The state file has no key for the URL, so the whole offer compares equal because the fixture
  // leaves its URL empty.
  EXPECT_EQ(up.pending_ready(), offer);
  // Seventeen other bytes match the recorded size, so the check without hashing accepts them and
  // just the hash comparison can tell the difference.
  write_file(*up.new_path(), std::string(package.size(), 'x'));
  EXPECT_TRUE(up.pending_ready(false));
  EXPECT_FALSE(up.pending_ready(true)) << "same size, other bytes";
  up.save_pending({offer.latest, "", "", "", offer.size});
  EXPECT_FALSE(up.pending_ready(true)) << "a record without hash never verifies";
}

// Covers both outcomes for a download with a pending record: size matches and it stays, or size
// differs and both file and record go. The report lists the steps in the order they were done, the
// old program first.
TEST_F(UpdateStateFile, QuickCleanupOnLinux) {
  // Leftover .old, a ready pending download: the download is kept.
  write_file(*up.old_path(), "older");
  write_file(*up.new_path(), package);
  up.save_pending(offer);
  auto report = up.cleanup();
  EXPECT_EQ(report,
            (CleanupReport{{"removed", up.old_path()->string()}, {"kept-pending", up.new_path()->string()}}));
  EXPECT_FALSE(fs::exists(*up.old_path()));
  EXPECT_TRUE(up.pending_info());

  // The file has another size than recorded: deleted and the record cleared.
  write_file(*up.new_path(), package + "x");
  std::vector<std::string> logged;
  report = up.cleanup([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(report, (CleanupReport{{"removed", up.new_path()->string()},
                                   {"cleared-pending", up.state_file().string()}}));
  EXPECT_FALSE(fs::exists(*up.new_path()));
  EXPECT_FALSE(up.pending_info());
  // One line is logged per report entry, made of the prefix, the action and the path.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "update cleanup: removed " + up.new_path()->string());
}

// The quick cleanup may report the bundle and the zip but must not delete them. No pending record
// is saved here, so the slow one has no reason to keep the zip and removes it along with the lock
// and the staging folder.
TEST(UpdateCleanup, MacDefersEverythingToTheSlowOne) {
  TempDir dir;
  const Updater up({.installation = packaged_install(dir.path(), Platform::macos),
                    .system = std::make_shared<SimSystem>()});
  write_file(*up.old_path() / "Contents" / "x", "old bundle");
  write_file(*up.new_path(), "zip");
  write_file(up.staging_dir() / "Quorvel1.app" / "Contents" / "y", "staged");
  fs::create_directories(up.staging_lock_dir());
  EXPECT_EQ(up.cleanup(),
            (CleanupReport{{"deferred", up.old_path()->string()}, {"deferred", up.new_path()->string()}}));
  EXPECT_TRUE(fs::exists(*up.old_path()));

  const auto slow = up.cleanup_slow();
  EXPECT_EQ(slow, (CleanupReport{{"removed", up.old_path()->string()},
                                 {"removed", up.staging_lock_dir().string()},
                                 {"removed", up.new_path()->string()},
                                 {"removed", up.staging_dir().string()}}));
  // symlink_status looks at the path itself, so a link with a missing target would still be
  // noticed as left over.
  for (const auto& [what, path] : slow) EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// Links occur inside the tree, to a folder and to a file, and as the tree itself. Following any of
// them would delete keep.txt, which has to survive to the end.
TEST(UpdateCleanup, RemovingATreeNeverFollowsLinks) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "keep");
  write_file(dir / "tree" / "a" / "b" / "file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link_dir");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "link_file");
  fs::create_directory_symlink(dir / "outside", dir / "top_link");

  EXPECT_TRUE(remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(remove_tree(dir / "top_link")) << "a link given as the tree is removed as a link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top_link")));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
  // A path that does not exist counts as success, so callers need not check for it first.
  EXPECT_TRUE(remove_tree(dir / "nothing here"));
}

TEST(UpdateCleanup, ALinkAtTheOldPathIsRemovedNotItsTarget) {
  TempDir dir;
  const Updater up({.installation = packaged_install(dir.path()), .system = std::make_shared<SimSystem>()});
  write_file(dir / "precious", "data");
  // The bin folder already exists because packaged_install writes the executable there.
  fs::create_symlink(dir / "precious", *up.old_path());
  up.cleanup();
  EXPECT_FALSE(fs::exists(fs::symlink_status(*up.old_path())));
  EXPECT_EQ(read_file(dir / "precious"), "data");
}

// Three threads each change different keys of the same file. If two load-change-write cycles
// overlapped, the later write would put back stale values of the other's keys.
TEST_F(UpdateStateFile, ConcurrentChangesLoseNoKey) {
  up.install_id();  // random id stored (the simulated system has no machine id)
  // The id is stored before the threads start and none of them sets it, so its survival shows that
  // every write carried it along.
  const std::string iid = up.load_state().iid;
  ASSERT_EQ(iid.size(), 16u);
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) up.mark_checked(i);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) up.save_pending(offer);
  });
  std::thread c([&] {
    for (int i = 0; i < 200; ++i) up.skip_version("V " + std::to_string(i));
  });
  a.join();
  b.join();
  c.join();
  // Each key has a single writer, so despite the random interleaving the final values are fixed:
  // the last round, i = 199, gives 199 and "V 199".
  const UpdateState s = up.load_state();
  EXPECT_EQ(s.iid, iid);
  EXPECT_EQ(s.last_check, 199);
  EXPECT_EQ(s.skip_version, "V 199");
  EXPECT_EQ(s.pending_version, offer.latest);
}

}  // namespace
}  // namespace quorvel::updater

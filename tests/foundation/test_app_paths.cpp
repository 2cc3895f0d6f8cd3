/*
 * Checks which directory the program keeps its data in, how settings files are copied out of a
 * macOS bundle, and how a build tree leads back to its source tree. Most tests describe a run by
 * hand: layout() fills a RunLocation with paths inside a TempDir, so the rules of all three
 * platforms can be tested on one machine. The test then plants files, calls the function with that
 * location and compares the returned paths or report with what is on disk. Folders and blocked
 * paths have to be in place before the call, since the outcome depends on them.
 */
#include "foundation/app_paths.h"

#include <gtest/gtest.h>

#include "tests/foundation/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using quorvel::app_paths::Platform;
using quorvel::app_paths::RunLocation;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

namespace {

// A packaged or development layout inside a temporary directory.
RunLocation layout(const TempDir& t, Platform platform, bool packaged, bool writable = true) {
  RunLocation r;
  r.platform = platform;
  r.packaged = packaged;
  r.executable_dir = platform == Platform::macos ? t / "Quorvel1.app/Contents/MacOS" : t / "bin";
  // In a packaged layout the program and executable folders are the same; a development run has
  // its program folder in "src", apart from the executable.
  r.program_dir = packaged ? r.executable_dir : t / "src";
  r.resource_dir = r.program_dir;
  r.home = t / "home";
  r.user_data_dir = t / "home/.local/share/Quorvel1";
  // The answer is supplied here instead of changing real permissions, so a "read-only" folder can
  // still be written by the test itself. The flag is captured by value because the callback
  // outlives this call.
  r.writable = [writable](const fs::path&) { return writable; };
  // Only the program's folders are made. The home and per-user folders stay missing, so data_dir
  // has to create them, and block_home can still put a plain file at "home".
  fs::create_directories(r.executable_dir);
  fs::create_directories(r.program_dir);
  return r;
}

// Makes creating anything below the home directory fail.
void block_home(const TempDir& t) { write_file(t / "home", "not a directory"); }

}  // namespace

TEST(DataDir, FollowsHowAndWhereTheProgramRuns) {
  struct Case {
    const char* name;
    Platform platform;
    bool packaged;
    bool writable;
    bool home_blocked;
    const char* expected;  // relative to the temporary root
    bool seam = false;     // the test seam names "seam" as the data directory
  };
  // Each row changes the run, not the machine. For example, a packaged Linux program with a
  // read-only folder goes to the per-user folder, but with home blocked as well it falls back to
  // "bin". The last two rows show that the seam counts in a development run only.
  const Case cases[] = {
      {"development run on macOS", Platform::macos, false, true, false, "src"},
      {"development run on Linux", Platform::posix, false, false, false, "src"},
      {"macOS bundle", Platform::macos, true, true, false, "home/Library/Application Support/Quorvel1"},
      {"macOS, per-user folder not creatable", Platform::macos, true, true, true,
       "Quorvel1.app/Contents/MacOS"},
      {"Linux, writable program folder", Platform::posix, true, true, false, "bin"},
      {"Linux, read-only program folder", Platform::posix, true, false, false, "home/.local/share/Quorvel1"},
      {"Windows, read-only program folder", Platform::windows, true, false, false,
       "home/.local/share/Quorvel1"},
      {"Linux, read-only, per-user folder not creatable", Platform::posix, true, false, true, "bin"},
      {"development run with the test seam", Platform::posix, false, true, false, "seam", true},
      {"installed program, the seam ignored", Platform::posix, true, true, false, "bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    RunLocation where = layout(t, c.platform, c.packaged, c.writable);
    // The seam folder is named but not created; the check below expects it to exist after the
    // call.
    if (c.seam) where.test_data_dir = t / "seam";
    if (c.home_blocked) block_home(t);
    const fs::path dir = quorvel::app_paths::data_dir(where);
    EXPECT_EQ(dir, t / c.expected);
    // The returned path has to exist already, so that callers can write into it straight away.
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

TEST(BundleInnerDir, ExistsOnlyForThePackagedMacProgram) {
  TempDir t;
  EXPECT_EQ(quorvel::app_paths::bundle_inner_dir(layout(t, Platform::macos, true)),
            t / "Quorvel1.app/Contents/MacOS");
  // The executable sits in a bundle-shaped path here too; it is the packaged flag that makes the
  // difference.
  EXPECT_FALSE(quorvel::app_paths::bundle_inner_dir(layout(t, Platform::macos, false)));
  EXPECT_FALSE(quorvel::app_paths::bundle_inner_dir(layout(t, Platform::posix, true)));
  EXPECT_FALSE(quorvel::app_paths::bundle_inner_dir(layout(t, Platform::windows, true)));
}

TEST(Migration, TouchesNothingWithoutABundle) {
  for (Platform p : {Platform::posix, Platform::windows}) {
    TempDir t;
    // With a read-only program folder the data directory is the per-user one, so a wrongly made
    // copy would have a different place to show up in.
    RunLocation where = layout(t, p, true, false);
    write_file(where.program_dir / "homing_config.json", "{}");
    EXPECT_TRUE(quorvel::app_paths::migrate_from_bundle(where).empty());
    EXPECT_FALSE(fs::exists(where.user_data_dir / "homing_config.json"));
  }
  TempDir t;
  const RunLocation dev = layout(t, Platform::macos, false);
  write_file(dev.executable_dir / "homing_config.json", "{}");
  EXPECT_TRUE(quorvel::app_paths::migrate_from_bundle(dev).empty());
}

TEST(Migration, CopiesMissingFilesAndKeepsExistingOnes) {
  TempDir t;
  const RunLocation where = layout(t, Platform::macos, true);
  const fs::path inner = where.executable_dir;
  const fs::path data = t / "home/Library/Application Support/Quorvel1";
  write_file(inner / "homing_config.json", R"({"post_home_angles": [1, 2, 3, 4, 5, 6]})");
  write_file(inner / "default_position_config.json", "bundle copy");
  // The sv suffix keeps the length of the literal; as a plain C string the text would end at the
  // zero byte, and the test would miss a copy that stops there.
  write_file(inner / "viz_ui_prefs.json", "\xff\x00raw bytes"sv);
  // This file exists on both sides with different content, so an overwrite in either direction
  // would show in the reads below.
  write_file(data / "default_position_config.json", "user's own copy");

  std::vector<std::string> logged;
  const auto report = quorvel::app_paths::migrate_from_bundle(
      where, [&](std::string_view line) { logged.emplace_back(line); });

  // The report lists the files found in the bundle, including those left alone, while the log gets
  // no line for "exists".
  const quorvel::app_paths::MigrationReport expected = {
      {"homing_config.json", "copied"},
      {"default_position_config.json", "exists"},
      {"viz_ui_prefs.json", "copied"},
  };
  EXPECT_EQ(report, expected);
  EXPECT_EQ(logged, (std::vector<std::string>{"config migrate: homing_config.json copied",
                                              "config migrate: viz_ui_prefs.json copied"}));
  EXPECT_EQ(read_file(data / "homing_config.json"), read_file(inner / "homing_config.json"));
  EXPECT_EQ(read_file(data / "viz_ui_prefs.json"), "\xff\x00raw bytes"sv);
  EXPECT_EQ(read_file(data / "default_position_config.json"), "user's own copy");
  // The bundle keeps its own file: migration copies and does not move.
  EXPECT_EQ(read_file(inner / "default_position_config.json"), "bundle copy");

  // A second run finds everything in place.
  const quorvel::app_paths::MigrationReport again = {
      {"homing_config.json", "exists"},
      {"default_position_config.json", "exists"},
      {"viz_ui_prefs.json", "exists"},
  };
  EXPECT_EQ(quorvel::app_paths::migrate_from_bundle(where), again);
}

TEST(Migration, ReportsAFailedCopyAndGoesOn) {
  TempDir t;
  const RunLocation where = layout(t, Platform::macos, true);
  const fs::path data = t / "home/Library/Application Support/Quorvel1";
  fs::create_directories(data);
  write_file(where.executable_dir / "homing_config.json", "{}");
  // A folder under a settings file's name can be opened but not read, which gives the second kind
  // of failure.
  fs::create_directories(where.executable_dir / "recent_scenes.json");  // not readable as a file
  // This good file is reported after both failures, so its "copied" entry shows that they did not
  // end the run.
  write_file(where.executable_dir / "cloud_config.json", "{}");
  // The destination leads into a folder that does not exist.
  fs::create_symlink(t / "missing/homing_config.json", data / "homing_config.json");

  std::vector<std::string> logged;
  const auto report = quorvel::app_paths::migrate_from_bundle(
      where, [&](std::string_view line) { logged.emplace_back(line); });
  // Stops the test here when entries are missing, because the lines below index the report.
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].first, "homing_config.json");
  // The dangling link does not count as an existing file: the copy is attempted through it and
  // fails on the missing folder.
  EXPECT_EQ(report[0].second, "failed: No such file or directory");
  EXPECT_EQ(report[1], (std::pair<std::string, std::string>{"recent_scenes.json", "failed: Is a directory"}));
  EXPECT_EQ(report[2], (std::pair<std::string, std::string>{"cloud_config.json", "copied"}));
  EXPECT_EQ(logged.front(), "config migrate: homing_config.json failed: No such file or directory");
}

TEST(Migration, NothingWhenTheDataDirectoryFellBackToTheBundle) {
  TempDir t;
  const RunLocation where = layout(t, Platform::macos, true);
  block_home(t);
  write_file(where.executable_dir / "homing_config.json", "{}");
  // With home blocked the data directory is the bundle's own folder, so source and destination
  // would be the same file.
  EXPECT_TRUE(quorvel::app_paths::migrate_from_bundle(where).empty());
}

TEST(RunLocation, ATestStartedFromTheBuildTreeIsADevelopmentRun) {
  // Describes the real test process, so this test depends on how and where the program was built
  // and started.
  const RunLocation here = RunLocation::current();
  EXPECT_FALSE(here.packaged);
  EXPECT_TRUE(fs::is_directory(here.program_dir / "gui"));
  EXPECT_EQ(here.resource_dir, here.program_dir);
  // Test programs run with a data directory of their own (the test seam),
  // never the source tree's root.
  ASSERT_FALSE(here.test_data_dir.empty());
  EXPECT_EQ(quorvel::app_paths::data_dir(here), here.test_data_dir);
  EXPECT_NE(quorvel::app_paths::data_dir(), here.program_dir);
}

// A build tree is told by its mark, which names the source tree's root.
TEST(RunLocation, TheBuildTreesMarkNamesTheSourceTree) {
  using quorvel::app_paths::DEVELOPMENT_MARK;
  using quorvel::app_paths::development_source_root;
  struct Case {
    const char* name;
    // The search starts in build/bin/x, so the marks lie one, two and three levels above it. An
    // empty string still writes a mark, at the temporary root; only nullptr writes none.
    const char* mark_dir;  // under the build tree, or nullptr for none
    std::string content;   // "<src>" stands for the source tree
    bool found;
  };
  // The accepted rows end in "\n", in nothing and in "\r\n", so line endings must not become part
  // of the path. The relative row names a folder "src" that exists in the temporary root, yet is
  // refused.
  const Case cases[] = {
      {"beside the program", "build/bin", "<src>\n", true},
      {"at the build tree's root", "build", "<src>", true},
      {"three folders up", "", "<src>\r\n", true},
      {"no mark", nullptr, "", false},
      {"a relative path", "build", "src\n", false},
      {"a missing folder", "build", "<src>/gone\n", false},
      {"far too long", "build", std::string(5000, 'x'), false},
  };
  for (const Case& c : cases) {
    TempDir t;
    fs::create_directories(t / "src/gui");
    fs::create_directories(t / "build/bin/x");
    if (c.mark_dir) {
      std::string text = c.content;
      // Rows without the placeholder are written as they stand; 5 is the length of "<src>".
      if (const auto at = text.find("<src>"); at != std::string::npos)
        text.replace(at, 5, (t / "src").string());
      write_file(t / c.mark_dir / DEVELOPMENT_MARK, text);
    }
    const auto root = development_source_root(t / "build/bin/x");
    EXPECT_EQ(root.has_value(), c.found) << c.name;
    // The check above does not stop the test, so an empty result must be kept from being
    // dereferenced here.
    if (c.found && root) {
      EXPECT_EQ(*root, t / "src") << c.name;
    }
  }
}

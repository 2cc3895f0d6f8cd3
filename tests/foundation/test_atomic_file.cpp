/*
 * Checks that write_file_atomically replaces a file whole and clears away temporaries of writers
 * that have ended. The tests make such leftovers by hand or by killing a forked writer, then judge
 * by the directory listing and the file's content.
 */
#include "foundation/atomic_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/temp_dir.h"

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

namespace {

// The id of a process that has ended: a child that exited and was reaped.
pid_t ended_process() {
  // The child leaves through _exit, so the exit handlers and static destructors inherited from the
  // test program do not run in it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(AtomicFile, TemporariesOfWritersThatAreGoneAreRemovedBeforeWriting) {
  TempDir t;
  const std::string ended = std::to_string(ended_process());
  // The parent is a process other than this one that is sure to be running.
  const std::string running = std::to_string(::getppid());
  struct Leftover {
    std::string name;
    bool stays;
  };
  const Leftover leftovers[] = {
      {"homing_config.json.tmp" + ended + "_0", false},
      {"homing_config.json.tmp" + ended + "_17", false},
      {"homing_config.json.tmp" + running + "_3", true},  // its writer may still be at work
      {"recent_scenes.json.tmp" + ended + "_0", true},    // another file's
      {"homing_config.json.tmp" + ended + "_x", true},    // not a name this writer gives
      {"homing_config.json.tmpnotes", true},
      {"homing_config.json.tmp" + ended + "_0.bak", true},
  };
  for (const Leftover& l : leftovers) write_file(t / l.name, "half");

  quorvel::write_file_atomically(t / "homing_config.json", "{}");

  std::vector<std::string> expected = {"homing_config.json"};
  for (const Leftover& l : leftovers)
    if (l.stays) expected.push_back(l.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(t.path()), expected);
  EXPECT_EQ(read_file(t / "homing_config.json"), "{}");
}

TEST(AtomicFile, AWriterKilledMidWriteLeavesTheOldOrNewContentAndNoTemporaryAfterTheNextWrite) {
  TempDir t;
  const fs::path target = t / "default_position_config.json";
  // A mebibyte makes each write long enough for the kill to have a fair chance of landing inside
  // it.
  const std::string old_content(1 << 20, 'o'), new_content(1 << 20, 'n');
  quorvel::write_file_atomically(target, old_content);
  // Kill a writer until one dies with its temporary file on disk.
  bool left_one = false;
  for (int attempt = 0; attempt < 50 && !left_one; ++attempt) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      try {
        // The child never leaves this block: it writes until killed, or exits on an exception, and
        // so cannot run the rest of the test.
        for (;;) quorvel::write_file_atomically(target, new_content);
      } catch (...) {
        ::_exit(1);
      }
    }
    // Two names mean the target and a temporary; the wait gives up after 20000 naps of 100
    // microseconds, about 2 seconds.
    for (int wait = 0; wait < 20000 && names_in(t.path()).size() < 2; ++wait) ::usleep(100);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Counted again once the writer is dead, as it may have finished with the temporary seen above
    // before the signal arrived.
    left_one = names_in(t.path()).size() > 1;
    const std::string content = read_file(target);
    EXPECT_TRUE(content == old_content || content == new_content);
  }
  ASSERT_TRUE(left_one);
  quorvel::write_file_atomically(target, "{}");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"default_position_config.json"});
}

// The run-time loader against a small module built beside the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/shared_library.h"

namespace quorvel {
namespace {

using ::testing::HasSubstr;

// The path comes from a macro that must be defined when these tests are compiled; the module has
// to exist there before they run.
const std::string MODULE = QUORVEL_TEST_MODULE_PATH;
const std::string MISSING = "/nonexistent/libquorvel_missing.so";

TEST(SharedLibrary, OpensByPathAndLooksUpFunctions) {
  const SharedLibrary lib = SharedLibrary::open(MODULE);
  EXPECT_EQ(lib.path(), MODULE);
  // The caller states the signature, and a symbol carries no type to check it against, so int()
  // must match the module's function. The library stays open in lib during the call.
  EXPECT_EQ(lib.function<int()>("quorvel_test_module_answer")(), 42);
  // The module's own file is the one that holds its function.
  const void* fn = lib.symbol("quorvel_test_module_answer");
  // Both paths are made canonical because the system may report the same file through another
  // spelling or a symbolic link.
  EXPECT_EQ(std::filesystem::canonical(SharedLibrary::file_containing(fn)),
            std::filesystem::canonical(MODULE));
}

TEST(SharedLibrary, ErrorsNameTheFileAndTheSymbol) {
  try {
    (void)SharedLibrary::open(MISSING);
    FAIL() << "opened a file that does not exist";
  } catch (const SharedLibraryError& e) {
    EXPECT_EQ(e.file(), MISSING);
    // An empty symbol marks a failure to open the file, as opposed to a failed lookup in an open
    // library.
    EXPECT_TRUE(e.symbol().empty());
    EXPECT_FALSE(e.reason().empty());
    EXPECT_THAT(e.what(), HasSubstr(MISSING));
  }
  const SharedLibrary lib = SharedLibrary::open(MODULE);
  // A failure left behind by an earlier call must not stand in for this one.
  EXPECT_THROW((void)SharedLibrary::open(MISSING), SharedLibraryError);
  try {
    (void)lib.symbol("no_such_symbol");
    FAIL() << "found a symbol the module lacks";
  } catch (const SharedLibraryError& e) {
    // The open that failed just before was for another path, so finding MODULE here shows that the
    // error belongs to this lookup.
    EXPECT_EQ(e.file(), MODULE);
    EXPECT_EQ(e.symbol(), "no_such_symbol");
    EXPECT_THAT(e.what(), HasSubstr(MODULE));
    EXPECT_THAT(e.what(), HasSubstr("no_such_symbol"));
  }
  // A failed lookup leaves the library open and usable.
  EXPECT_NO_THROW((void)lib.symbol("quorvel_test_module_answer"));
}

TEST(SharedLibrary, SearchListTakesTheFirstThatOpens) {
  // The missing first name is passed over without an error, and path() tells which candidate was
  // opened.
  const SharedLibrary lib = SharedLibrary::open_first({MISSING, MODULE, MISSING + ".2"});
  EXPECT_EQ(lib.path(), MODULE);
  try {
    (void)SharedLibrary::open_first({MISSING, "libquorvel_not_on_the_search_path.so"});
    FAIL() << "opened from a list of missing libraries";
  } catch (const SharedLibraryError& e) {
    // When none opens, the one error names both candidates, so the reader sees all that was tried
    // and not just the last.
    EXPECT_THAT(e.what(), HasSubstr(MISSING));
    EXPECT_THAT(e.what(), HasSubstr("libquorvel_not_on_the_search_path.so"));
  }
  EXPECT_EQ(SharedLibrary::first_existing({MISSING, MODULE}), MODULE);
  // Finding nothing is an ordinary answer here, an empty optional, whereas open_first throws.
  EXPECT_EQ(SharedLibrary::first_existing({MISSING}), std::nullopt);
}

TEST(SharedLibrary, MovingHandsTheLibraryOver) {
  SharedLibrary a = SharedLibrary::open(MODULE);
  SharedLibrary b = std::move(a);
  EXPECT_EQ(b.function<int()>("quorvel_test_module_answer")(), 42);
  // The moved-from object must answer with an error and not look into a library it no longer
  // holds.
  EXPECT_THROW((void)a.symbol("quorvel_test_module_answer"),
               SharedLibraryError);  // NOLINT(bugprone-use-after-move)
}

TEST(SharedLibraryNames, FollowThePlatformsRuleWithTheUsualNameFirst) {
#if defined(_WIN32)
  const std::vector<std::string> want = {"valdris.dll", "libvaldris.dll"};
#elif defined(__APPLE__)
  const std::vector<std::string> want = {"libvaldris.dylib", "libvaldris.so"};
#else
  const std::vector<std::string> want = {"libvaldris.so"};
#endif
  // Comparing whole lists pins the order too, which matters because open_first takes the first
  // name that opens.
  EXPECT_EQ(shared_library_names("valdris"), want);
}

TEST(SharedLibraryNames, NameTheFileTheBuildGaveThisLibrary) {
  // The helpers are themselves a shared library built by the platform's rule.
  const std::string self =
      SharedLibrary::file_containing(reinterpret_cast<const void*>(&shared_library_names));
  if (self.empty()) GTEST_SKIP() << "the platform cannot tell the library's file";
  // Only the file name is compared, as the directory depends on the build. It may stand anywhere
  // in the list, since a platform can have more than one usual name.
  EXPECT_THAT(shared_library_names("quorvel_common"),
              ::testing::Contains(std::filesystem::path(self).filename().string()));
}

}  // namespace
}  // namespace quorvel

// The cloud settings file (cleaning, permissions, the login rule), the
// pairing name and the offline cache.
#include "cloud/cloud_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/foundation/settings_faults.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel::cloud {
namespace {

using nlohmann::ordered_json;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// Sixty-four lower-case letters, the form the token rule accepts. The bad tokens further down are
// built from it, so each breaks one rule only.
const std::string TOKEN(64, 'a');

// Appends the piece n times, so a multi-byte character gives text whose byte count and character
// count differ: 300 times "云" is 300 characters but 900 bytes of UTF-8. Zero or a negative n gives
// an empty text.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct BaseUrlCase {
  const char* name;
  std::string given;
  std::string stored;  // "" stands for the default
};

// Runs each address through clean_config alone, with no file involved. A refused address raises no
// error; it is replaced by the default one.
TEST(CloudConfig, BaseUrlRules) {
  const BaseUrlCase cases[] = {
      {"https taken", "https://cloud.test", "https://cloud.test"},
      {"trailing slashes removed", "https://cloud.test//", "https://cloud.test"},
      {"blanks after the address trimmed", "https://cloud.test/  ", "https://cloud.test"},
      {"blank before the scheme refused", " https://cloud.test", ""},
      {"scheme is case-sensitive", "HTTPS://cloud.test", ""},
      {"other schemes refused", "ftp://cloud.test", ""},
      {"plain http to a remote host refused", "http://cloud.test", ""},
      {"plain http posing as loopback refused", "http://127.0.0.1.evil.test/", ""},
      {"plain http with a loopback user part refused", "http://127.0.0.1@evil.test/", ""},
      {"plain http to 127.0.0.1 taken", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"plain http to localhost taken", "http://localhost:9", "http://localhost:9"},
      {"plain http to [::1] taken", "http://[::1]:9/", "http://[::1]:9"},
      {"cut at 200 whole characters", "https://" + repeat("云", 300), "https://" + repeat("云", 192)},
  };
  for (const auto& c : cases) {
    // The braces build a JSON object with this single key, so the other fields are absent and must
    // not upset the cleaning.
    const auto cfg = clean_config({{"base_url", c.given}});
    EXPECT_EQ(cfg.base_url, c.stored.empty() ? std::string(DEFAULT_BASE_URL) : c.stored) << c.name;
  }
  // A value of the wrong JSON type is handled like a refused address and does not throw.
  EXPECT_EQ(clean_config({{"base_url", 5}}).base_url, DEFAULT_BASE_URL);
  // The default has to satisfy the same rules as a given address: the https scheme and no slash at
  // its end.
  EXPECT_EQ(DEFAULT_BASE_URL.substr(0, 8), "https://");
  EXPECT_NE(DEFAULT_BASE_URL.back(), '/');
}

// Token and uid are judged apart: a bad one is blanked and the other is kept. Being logged in
// needs both, so a half-valid pair counts as logged out.
TEST(CloudConfig, TokenUidUsernameAndStampRules) {
  struct Case {
    const char* name;
    ordered_json given;
    std::string token;
    std::int64_t uid;
  };
  // "A" plus 63 letters keeps the length at 64, so only the letter case is wrong there; substr(1)
  // leaves 63 good letters, so only the length is wrong. A uid must be a positive JSON integer:
  // "7", 7.5 and true all become 0 and are not converted.
  const Case cases[] = {
      {"valid login", {{"token", TOKEN}, {"uid", 7}}, TOKEN, 7},
      {"upper-case letter in token", {{"token", "A" + TOKEN.substr(1)}, {"uid", 7}}, "", 7},
      {"63 characters", {{"token", TOKEN.substr(1)}, {"uid", 7}}, "", 7},
      {"token not a text", {{"token", 5}, {"uid", 7}}, "", 7},
      {"uid as a text of digits", {{"token", TOKEN}, {"uid", "7"}}, TOKEN, 0},
      {"uid zero", {{"token", TOKEN}, {"uid", 0}}, TOKEN, 0},
      {"uid negative", {{"token", TOKEN}, {"uid", -3}}, TOKEN, 0},
      {"uid fractional", {{"token", TOKEN}, {"uid", 7.5}}, TOKEN, 0},
      {"uid boolean", {{"token", TOKEN}, {"uid", true}}, TOKEN, 0},
  };
  for (const auto& c : cases) {
    const auto cfg = clean_config(c.given);
    EXPECT_EQ(cfg.token, c.token) << c.name;
    EXPECT_EQ(cfg.uid, c.uid) << c.name;
    // The expected answer is worked out from the row's cleaned values, not from the input. Token
    // "" with uid 7 gives false, and so does a good token with uid 0.
    EXPECT_EQ(is_logged_in(cfg), !c.token.empty() && c.uid > 0) << c.name;
  }
  // The name is cut from 70 to 64 whole characters (210 bytes to 192), and the fractional stamp
  // 12.7 loses its fraction.
  const auto cfg = clean_config({{"username", repeat("名", 70)}, {"saved_at", 12.7}, {"extra", 1}});
  EXPECT_EQ(cfg.username, repeat("名", 64));
  EXPECT_EQ(cfg.saved_at, 12);
  EXPECT_EQ(clean_config({{"saved_at", -5}}).saved_at, 0);
  EXPECT_EQ(clean_config({{"saved_at", "9"}}).saved_at, 0);
  // Keys the settings do not know are dropped on cleaning, so they cannot come back out when the
  // settings are written.
  EXPECT_FALSE(cfg.to_json().contains("extra"));
  // With something other than an object at the top there are no fields to pick from, and the
  // result equals the defaults as a whole.
  EXPECT_EQ(clean_config(ordered_json::array()), default_config());
}

// The steps build on one another: save, look at the raw file, load, loosen the permissions, clear,
// load again. Both the first write and the later rewrite must end with owner-only permissions.
TEST(CloudConfig, FileIsOwnerOnlyCleanedAndStamped) {
  TempDir dir;
  const auto files = CloudFiles::in(dir.path());
  CloudConfig cfg;
  // The slash at the end is there to be removed: the reload below expects the address without it.
  cfg.base_url = "https://cloud.test/";
  cfg.token = TOKEN;
  cfg.uid = 3;
  cfg.username = "李雷";
  // std::nullopt means the write succeeded; a failure comes back as an error text. The rest of the
  // test needs the file, hence ASSERT.
  ASSERT_EQ(save_config(cfg, files), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(files.config.c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the nine permission bits. 0600 is
  // read and write for the owner and nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(files.config);
  // Finding the key after a line break and two spaces pins the indented layout, one key to a line.
  EXPECT_NE(text.find("\n  \"token\": "), std::string::npos);
  EXPECT_NE(text.find("李雷"), std::string::npos);  // unescaped

  const auto loaded = load_config(files);
  EXPECT_EQ(loaded.base_url, "https://cloud.test");
  EXPECT_EQ(loaded.token, TOKEN);
  EXPECT_EQ(loaded.uid, 3);
  // The test does not set saved_at, so a value this large has to come from the stamping. Only a
  // lower bound is checked because the exact time differs from run to run.
  EXPECT_GT(loaded.saved_at, 1600000000);
  EXPECT_TRUE(is_logged_in(loaded));

  // A file left readable by others is still read, and narrowed when written.
  ::chmod(files.config.c_str(), 0644);
  EXPECT_EQ(load_config(files).token, TOKEN);
  // Clearing rewrites the file instead of deleting it: token, uid and username go, while the
  // address stays so that the person need not enter it again.
  ASSERT_EQ(clear_config(files), std::nullopt);
  ASSERT_EQ(::stat(files.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto cleared = load_config(files);
  EXPECT_EQ(cleared.base_url, "https://cloud.test");  // kept
  EXPECT_EQ(cleared.token, "");
  EXPECT_EQ(cleared.uid, 0);
  EXPECT_EQ(cleared.username, "");
  EXPECT_FALSE(is_logged_in(cleared));
}

// Loading and saving treat trouble differently. A file that cannot be used loads as the defaults
// with no error, while a failed save hands back a text to show.
TEST(CloudConfig, MissingOrBrokenFileGivesDefaultsAndWriteErrorsAreReported) {
  TempDir dir;
  const auto files = CloudFiles::in(dir.path());
  // Nothing has been written to the new folder yet, so this is the missing-file case.
  EXPECT_EQ(load_config(files), default_config());
  write_file(files.config, "{not json");
  EXPECT_EQ(load_config(files), default_config());
  // This parses as JSON, unlike the text before it, but is an array and not an object.
  write_file(files.config, "[1, 2]");
  EXPECT_EQ(load_config(files), default_config());

  // The username and uid handed to the helper differ from the defaults, so a load that kept part
  // of a damaged file would fail the comparison.
  for (const auto& fault :
       quorvel::testing::unusable_settings_files("\"username\": \"ann\", \"uid\": 7", "token")) {
    SCOPED_TRACE(fault.name);
    TempDir d;
    const auto at = CloudFiles::in(d.path());
    // The fault is planted at the settings path itself, so the parent folder must exist first.
    // Each fault gets its own temporary folder, which keeps one from hiding the next.
    std::filesystem::create_directories(at.config.parent_path());
    fault.plant(at.config);
    EXPECT_EQ(load_config(at), default_config());
  }

  // A settings path that is a folder cannot be replaced.
  const auto blocked = CloudFiles::in(dir / "blocked");
  // The child "x" makes the folder at the settings path non-empty, so it cannot be swapped for a
  // file as an empty one might be.
  std::filesystem::create_directories(blocked.config / "x");
  const auto error = save_config(default_config(), blocked);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
}

// The host name is trimmed, then cut to 40 characters; if nothing is left, a fixed name is used.
// "机" 45 times is 135 bytes and comes out as 40 characters, or 120 bytes.
TEST(CloudConfig, DeviceName) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::string device;
  };
  const Case cases[] = {
      {"plain host", std::string("lab-pc"), "lab-pc"},
      {"blanks trimmed", std::string("  lab-pc \n"), "lab-pc"},
      {"50 characters cut to 40", std::string(50, 'h'), std::string(40, 'h')},
      {"cut at whole characters", repeat("机", 45), repeat("机", 40)},
      {"empty host", std::string(""), "Windows 上位机"},
      {"blank host", std::string("   "), "Windows 上位机"},
      {"no host name", std::nullopt, "Windows 上位机"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.host), c.device) << c.name;
  // Without an argument the result depends on the computer running the test, so only its not being
  // empty can be checked.
  EXPECT_FALSE(device_name().empty());
}

TEST(CloudCache, WriteReadDropAndClear) {
  TempDir dir;
  const auto files = CloudFiles::in(dir.path());
  EXPECT_EQ(cache_path(42, files), dir / "cloud_cache" / "42.qvscene");
  EXPECT_EQ(read_cache(42, files), std::nullopt);
  // A missing cache folder counts as nothing removed, not as an error.
  EXPECT_EQ(clear_cache(files), 0);  // no folder yet

  ASSERT_TRUE(write_cache(42, "{\"name\": \"场景\"}", files));
  EXPECT_EQ(read_cache(42, files), "{\"name\": \"场景\"}");
  drop_cache(42, files);
  EXPECT_EQ(read_cache(42, files), std::nullopt);
  drop_cache(42, files);  // missing: ignored
  // A folder in its place, or a read error, is no cached text (not an empty one).
  std::filesystem::create_directory(cache_path(42, files));
  EXPECT_EQ(read_cache(42, files), std::nullopt);
  std::filesystem::remove(cache_path(42, files));
  // On Linux this file opens normally, but reading from its start fails because no memory is
  // mapped at address zero. That reaches the error during reading, which a missing file would not.
  std::filesystem::create_symlink("/proc/self/mem", cache_path(42, files));
  EXPECT_EQ(read_cache(42, files), std::nullopt);
  // Removes the link itself, not what it points to, and frees the name for the steps below.
  std::filesystem::remove(cache_path(42, files));

  ASSERT_TRUE(write_cache(3, "a", files));
  ASSERT_TRUE(write_cache(4, "b", files));
  write_file(files.cache_dir / "notes.txt", "keep");
  write_file(files.cache_dir / "5.QVSCENE", "keep");
  // The two are scenes 3 and 4; the entry for 42 was removed above. The suffix is matched with its
  // letter case, so "5.QVSCENE" stays along with the notes.
  EXPECT_EQ(clear_cache(files), 2);
  EXPECT_TRUE(std::filesystem::exists(files.cache_dir / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(files.cache_dir / "5.QVSCENE"));
  EXPECT_EQ(read_cache(3, files), std::nullopt);

  // A cache folder that cannot be made: false, no throw.
  write_file(dir / "file", "x");
  // The base path is an ordinary file, so no folder can be created beneath it.
  EXPECT_FALSE(write_cache(1, "x", CloudFiles::in(dir / "file")));
}

// The cache holds the person's scenes: none of it is open to other users of
// the computer, including a cache an earlier version left readable to all.
TEST(CloudCache, FilesAndFolderAreTheOwnersAlone) {
  // A failed stat gives 07777, which no value masked with 0777 can equal, so a missing file fails
  // the comparison instead of passing by accident.
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
  };
  struct Case {
    const char* name;
    bool earlier_cache;  // a 0755 folder holding a 0644 copy of scene 7
  };
  for (const Case& c : {Case{"fresh", false}, Case{"left open by an earlier version", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto files = CloudFiles::in(dir.path());
    if (c.earlier_cache) {
      std::filesystem::create_directories(files.cache_dir);
      // The mode given at creation is subject to the process umask, so it is set outright to make
      // the starting point the same everywhere.
      ASSERT_EQ(::chmod(files.cache_dir.c_str(), 0755), 0);
      write_file(cache_path(7, files), "seven");
      ASSERT_EQ(::chmod(cache_path(7, files).c_str(), 0644), 0);
    }
    ASSERT_TRUE(write_cache(42, "scene", files));
    // Holds for both cases: writing one scene must also narrow a folder that already existed with
    // 0755.
    EXPECT_EQ(mode_of(files.cache_dir), 0700u);
    EXPECT_EQ(mode_of(cache_path(42, files)), 0600u);
    EXPECT_EQ(read_cache(42, files), "scene");
    if (c.earlier_cache) {
      // The older copy must stay readable to its owner. Its own mode is checked only after it is
      // rewritten; until then the 0700 folder is what keeps other users from reaching it.
      EXPECT_EQ(read_cache(7, files), "seven");
      ASSERT_TRUE(write_cache(7, "seven again", files));  // a copy replaced is narrowed too
      EXPECT_EQ(mode_of(cache_path(7, files)), 0600u);
    }
  }
}

}  // namespace
}  // namespace quorvel::cloud

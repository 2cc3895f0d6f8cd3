// Reading whole files and settings documents without exceptions.
#include "foundation/file_read.h"

#include <gtest/gtest.h>

#include "tests/foundation/settings_faults.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::nested_lists;
using testing::TempDir;
using testing::write_file;

// Checks two layers on the same file: the raw bytes and the parsed document. Broken JSON still has
// readable bytes, so the two expectations are kept apart in each row.
TEST(ReadSettingsJson, AnyUnusableFileIsNothingAndNeverThrows) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // none: no file
    std::optional<ordered_json> doc;             // nothing: unusable
    bool bytes_read = false;                     // read_file_bytes gives the content
  };
  const auto text = [](std::string content) {
    // Captures the content by value, because the returned function runs long after this call has
    // ended.
    return [content](const fs::path& p) { write_file(p, content); };
  };
  // The link to /proc/self/mem relies on Linux: the file opens, but reading from its start fails.
  // The two nesting rows lie on either side of the depth limit, so moderate nesting must still
  // parse.
  const Case cases[] = {
      {"missing file", nullptr, std::nullopt},
      {"a folder in place of the file", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
      {"a read error", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); }, std::nullopt},
      {"empty", text(""), std::nullopt, true},
      {"not JSON", text("{\"a\": 1"), std::nullopt, true},
      {"a number beyond a double", text("[1e400]"), std::nullopt, true},
      {"100,000 nested levels", text("{\"a\": 1, \"b\": " + nested_lists() + "}"), std::nullopt, true},
      {"1,000 nested levels", text(nested_lists(1001)), ordered_json::parse(nested_lists(1001)), true},
      {"an object", text("{\"a\": [1, \"x\"], \"b\": {\"c\": null}}"),
       ordered_json::parse("{\"a\": [1, \"x\"], \"b\": {\"c\": null}}"), true},
      {"a list at the top", text("[1, 2]"), ordered_json::array({1, 2}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path file = t / "settings.json";
    if (c.plant) c.plant(file);
    EXPECT_EQ(read_settings_json(file), c.doc);
    const std::optional<std::string> bytes = read_file_bytes(file);
    EXPECT_EQ(bytes.has_value(), c.bytes_read);
    // Tests both flags so that a missing result is reported above as a failure and never
    // dereferenced here.
    if (bytes && c.bytes_read) {
      EXPECT_EQ(*bytes, testing::read_file(file));
    }
  }
}

}  // namespace
}  // namespace quorvel

// Mount yaw snapping and the gripper settings file.
#include "robot_model/gripper_config.h"

#include <limits>

#include <gtest/gtest.h>

#include "tests/foundation/settings_faults.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel::robot_model {
namespace {

using nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The value is divided by 90, rounded with ties to even, and wrapped: 135 / 90 = 1.5 goes to 2,
// giving 180, while 225 / 90 = 2.5 also goes to 2. 315 / 90 = 3.5 goes to 4, which is 360 and
// wraps to 0.
TEST(NormalizeYaw, SnapsToQuartersWithHalvesToEvenAndWrapsIntoOneTurn) {
  struct Case {
    ordered_json value;
    std::optional<double> snapped;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Text counts as a number when all of it parses, with outer spaces, a sign or an exponent
  // allowed. Non-finite values are refused both as text and as numbers.
  const Case cases[] = {
      {44, 0.0},
      {46, 90.0},
      {45, 0.0},
      {135, 180.0},
      {225, 180.0},
      {315, 0.0},
      {-90, 270.0},
      {-45, 0.0},
      {-135, 180.0},
      {360, 0.0},
      {720.5, 0.0},
      {-0.0, 0.0},
      {1e300, 0.0},
      {"90", 90.0},
      {" -90 ", 270.0},
      {"+46", 90.0},
      {"1e2", 90.0},
      {"left", std::nullopt},
      {"", std::nullopt},
      {"9 0", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
      {nullptr, std::nullopt},
      {ordered_json::array({90}), std::nullopt},
      {ordered_json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = normalize_yaw(c.value);
    // The dump is only a label for the failing row; JSON has no non-finite numbers, so those rows
    // print as null.
    EXPECT_EQ(got, c.snapped) << c.value.dump();
    if (got) {
      // EXPECT_EQ holds -0.0 equal to 0.0, so the sign needs its own check. An input of -45 is
      // where it matters: -0.5 rounds to negative zero.
      EXPECT_FALSE(std::signbit(*got)) << c.value.dump();
    }
  }
}

TEST(MountYawFile, LoadsTheSnappedValueOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    double yaw;
  };
  // Several broken rows contain a 90, so a reader that picked the number out anyway would return
  // 90 and fail the row.
  const Case cases[] = {
      {"no file", std::nullopt, 0.0},
      {"empty", "", 0.0},
      {"not JSON", "mount_yaw_deg: 90", 0.0},
      {"a list", "[90]", 0.0},
      {"a text", "\"abc\"", 0.0},
      {"key missing", "{\"yaw\": 90}", 0.0},
      {"value a text holding a number", "{\"mount_yaw_deg\": \"90\"}", 90.0},
      {"value a text", "{\"mount_yaw_deg\": \"left\"}", 0.0},
      {"value a list", "{\"mount_yaw_deg\": [90]}", 0.0},
      {"value null", "{\"mount_yaw_deg\": null}", 0.0},
      {"saved 270", "{\"mount_yaw_deg\": 270.0}", 270.0},
      {"off the grid", "{\"mount_yaw_deg\": 100}", 90.0},
      {"negative", "{\"mount_yaw_deg\": -90}", 270.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps the "no file" case from finding another row's file.
    TempDir t;
    if (c.content) write_file(t / "gripper_config.json", *c.content);
    EXPECT_EQ(load_mount_yaw(t / "gripper_config.json"), c.yaw);
  }
}

TEST(MountYawFile, AnUnusableFileGivesTheDefaultYaw) {
  // The setting handed to the faults is a valid 90, which differs from the default, so a load that
  // got through would show.
  for (const auto& fault : testing::unusable_settings_files("\"mount_yaw_deg\": 90", "extra")) {
    SCOPED_TRACE(fault.name);
    TempDir t;
    fault.plant(t / "gripper_config.json");
    EXPECT_EQ(load_mount_yaw(t / "gripper_config.json"), DEFAULT_MOUNT_YAW_DEG);
  }
}

TEST(MountYawFile, SavingWritesTheSnappedValueAndRefusesWhatDoesNotSnap) {
  TempDir t;
  const auto file = t / "gripper_config.json";
  // 91 snaps to 90, and the file must hold the snapped number, written as a double.
  const SaveResult ok = save_mount_yaw(91, file);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(read_file(file), "{\n  \"mount_yaw_deg\": 90.0\n}");
  EXPECT_EQ(load_mount_yaw(file), 90.0);

  struct Bad {
    ordered_json value;
    const char* error;
  };
  // The messages quote the value in Python's notation: single quotes, double quotes when the text
  // itself has an apostrophe, and None for null.
  const Bad bad[] = {
      {"left", "invalid mount yaw: 'left'"},
      {"it's", "invalid mount yaw: \"it's\""},
      {nullptr, "invalid mount yaw: None"},
      {ordered_json::array({1, "a"}), "invalid mount yaw: [1, 'a']"},
      {std::nan(""), "invalid mount yaw: nan"},
  };
  for (const Bad& b : bad) {
    const SaveResult r = save_mount_yaw(b.value, file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, b.error);
  }
  // The refused saves must leave the earlier good file untouched.
  EXPECT_EQ(read_file(file), "{\n  \"mount_yaw_deg\": 90.0\n}");
}

TEST(MountYawFile, AWriteFailureIsReportedWithTheSystemsText) {
  TempDir t;
  // Saving does not create the parent folder, so a missing one forces the write to fail.
  const SaveResult r = save_mount_yaw(0, t / "missing-dir" / "gripper_config.json");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->empty());
}

}  // namespace
}  // namespace quorvel::robot_model

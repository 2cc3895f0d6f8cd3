// Scene documents: the first error of validation and its text, the clamps
// on load and the exact text of a written scene.
#include "documents/scene_model.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/documents/fixtures.h"

namespace quorvel::documents::scene_model {
namespace {

using test::fixture_text;
using ::testing::StartsWith;

// Checks scene validation, loading and writing against a small valid scene read from a fixture.
// Each call parses the file again, so a test may alter its copy freely. The validation tables
// describe one edit each: changed applies it, validate_scene reports the first problem, and
// expect_cases compares the full text, which fixes the order of the checks too. The loading tests
// pass text through from_json, which pulls some values into range before validating, and the
// writing tests compare the output of to_json byte by byte.
Json base_scene() { return Json::parse(fixture_text("scene_base.json")); }

// One change to the base scene: the value at a JSON pointer replaced (or
// added), or removed when value is nullptr; "" stands for the whole document.
struct Change {
  // Printed with a failed expectation, because all the cases of a table fail at the same source
  // line.
  const char* name;
  const char* pointer;
  const char* value;
  const char* error;  // nullptr: still valid
};

// Builds the edited scene from a fresh base, so cases are independent of each other.
Json changed(const Change& c) {
  Json doc = base_scene();
  const Json::json_pointer at(c.pointer);
  if (c.value == nullptr) {
    // Removal goes through the parent: "/targets/1/tcp" erases "tcp" from "/targets/1". The
    // checked access throws if the parent does not exist, so a mistyped path stops the test. The
    // parent must be an object, as list elements cannot be erased by name.
    doc.at(at.parent_pointer()).erase(at.back());
  } else {
    // Creates the member when it is absent, as "/whatever" needs, and with an empty pointer
    // replaces the root.
    doc[at] = Json::parse(c.value);
  }
  return doc;
}

// Runs each case against the scene with that one edit; the "(valid)" fallback gives a readable
// failure when an expected error does not come.
void expect_cases(std::span<const Change> cases) {
  for (const Change& c : cases) {
    const Problem p = validate_scene(changed(c));
    if (c.error) {
      EXPECT_EQ(p.value_or("(valid)"), c.error) << c.name;
    } else {
      EXPECT_FALSE(p) << c.name << ": " << *p;
    }
  }
}

// The tables below rest on this: with a valid base, a reported error must come from the edit.
TEST(ValidateScene, BaseSceneIsValid) { EXPECT_FALSE(validate_scene(base_scene())); }

TEST(ValidateScene, DocumentMembers) {
  // Version compares by value among numbers, so 1.0 passes, but true and the text "1" are refused;
  // the text prints without quotes as "unsupported version: 1". When format and version are both
  // wrong, format is named. Targets and motions must be lists, while null for gripper or teaches
  // counts as absent. Members the validator does not know are accepted.
  const Change cases[] = {
      {"array", "", "[]", "not a JSON object"},
      {"no format", "/format", nullptr, "unknown format: None"},
      {"other format", "/format", R"("quorvel1-program")", "unknown format: quorvel1-program"},
      {"format first", "", R"({"format": 1, "version": 2})", "unknown format: 1"},
      {"version 1.0", "/version", "1.0", nullptr},
      {"version text", "/version", R"("1")", "unsupported version: 1"},
      {"version 2", "/version", "2", "unsupported version: 2"},
      {"version 1.5", "/version", "1.5", "unsupported version: 1.5"},
      {"version true", "/version", "true", "unsupported version: True"},
      {"no version", "/version", nullptr, "unsupported version: None"},
      {"targets", "/targets", "{}", "targets must be a list"},
      {"targets before motions", "/motions", "5", "motions must be a list"},
      {"no targets", "/targets", nullptr, "targets must be a list"},
      {"optional null", "/gripper", "null", nullptr},
      {"teaches null", "/teaches", "null", nullptr},
      {"teaches", "/teaches", "{}", "teaches must be a list"},
      {"unknown members ride along", "/whatever", R"({"x": [1, 2]})", nullptr},
  };
  expect_cases(cases);
}

TEST(ValidateScene, Targets) {
  // Numbers in messages count from 1: "/targets/1/joints_deg/5" is target 2, joint 6. A boolean
  // joint is refused here, whereas a program waypoint counts it as 1 or 0. Range ends are
  // inclusive, so 340 passes and 340.01 does not. For a tcp the two lists must have three members
  // each, but what those members hold is not checked; leaving the tcp out is allowed.
  const Change cases[] = {
      {"not an object", "/targets/1", "5", "target 2: not an object"},
      {"empty name", "/targets/0/name", R"("")", "target 1: name must be a non-empty string"},
      {"name number", "/targets/0/name", "7", "target 1: name must be a non-empty string"},
      {"five joints", "/targets/0/joints_deg", "[1, 2, 3, 4, 5]",
       "target 1: joints_deg must be a list of 6 numbers"},
      {"joints object", "/targets/0/joints_deg", "{}", "target 1: joints_deg must be a list of 6 numbers"},
      {"joint boolean", "/targets/0/joints_deg/0", "true", "target 1: joint 1 is not a number"},
      {"joint text", "/targets/1/joints_deg/5", R"("3")", "target 2: joint 6 is not a number"},
      {"upper end", "/targets/0/joints_deg/0", "340", nullptr},
      {"lower end", "/targets/0/joints_deg/2", "0.0", nullptr},
      {"above", "/targets/0/joints_deg/0", "340.01", "target 1: joint 1 = 340.01 out of range [0, 340]"},
      {"below", "/targets/1/joints_deg/2", "-1", "target 2: joint 3 = -1 out of range [0, 163]"},
      {"joint 3 top", "/targets/0/joints_deg/2", "163.5", "target 1: joint 3 = 163.5 out of range [0, 163]"},
      {"tcp absent", "/targets/1/tcp", nullptr, nullptr},
      {"tcp list", "/targets/0/tcp", "[]", "target 1: tcp must be an object or null"},
      {"tcp empty", "/targets/0/tcp", "{}", "target 1: tcp must have xyz_mm[3] and euler_xyz_deg[3]"},
      {"tcp short", "/targets/0/tcp/euler_xyz_deg", "[1, 2]",
       "target 1: tcp must have xyz_mm[3] and euler_xyz_deg[3]"},
      {"tcp members unchecked", "/targets/0/tcp/xyz_mm", R"(["a", null, true])", nullptr},
  };
  expect_cases(cases);
  // Joint by joint, type before range: joint 1 out of range is reported
  // before joint 2 that is no number.
  Json doc = base_scene();
  doc["targets"][0]["joints_deg"] = Json::parse(R"([341, "x", 0, 0, 0, 0])");
  EXPECT_EQ(validate_scene(doc).value_or(""), "target 1: joint 1 = 341 out of range [0, 340]");
}

TEST(ValidateScene, MotionsAndTheirEntries) {
  // The base motion has a move, a wait and another move, which the pointers to entries 0, 1 and 2
  // rely on. An entry with no type or a null type is a move. Within a move the checks run target
  // kind, target range, motion, speed and then the tcp needed for linear: target 9 with motion
  // "arc" reports the index, and speed 2 with linear reports the speed. The target must be an
  // integer, so 1.0 and true are both refused. The huge target is the largest unsigned 64-bit
  // value; read as signed it would print as -1.
  const Change cases[] = {
      {"not an object", "/motions/0", "[]", "motion 1: not an object"},
      {"name", "/motions/0/name", nullptr, "motion 1: name must be a non-empty string"},
      {"sync_real", "/motions/0/sync_real", "0", "motion 1: sync_real must be a boolean"},
      {"entries empty", "/motions/0/entries", "[]", "motion 1: entries must be a non-empty list"},
      {"entries missing", "/motions/0/entries", nullptr, "motion 1: entries must be a non-empty list"},
      {"leading wait", "/motions/0/entries/0", R"({"type": "wait", "seconds": 1})",
       "motion 1: segment 1: must be a move (an action cannot lead a motion)"},
      {"leading vacuum", "/motions/0/entries/0", R"({"type": "vacuum", "state": "on"})",
       "motion 1: segment 1: must be a move (an action cannot lead a motion)"},
      {"leading non-object", "/motions/0/entries/0", "3", "motion 1: segment 1: not an object"},
      {"later entry", "/motions/0/entries/2", "null", "motion 1: segment 3: not an object"},
      {"wait ends", "/motions/0/entries/1/seconds", "600.0", nullptr},
      {"wait long", "/motions/0/entries/1/seconds", "600.5",
       "motion 1: segment 2: wait seconds 600.5 out of range [0, 600.0]"},
      {"wait text", "/motions/0/entries/1/seconds", R"("5")",
       "motion 1: segment 2: wait seconds 5 out of range [0, 600.0]"},
      {"wait missing", "/motions/0/entries/1/seconds", nullptr,
       "motion 1: segment 2: wait seconds None out of range [0, 600.0]"},
      {"gripper", "/motions/0/entries/1", R"({"type": "gripper", "angle_deg": 111})",
       "motion 1: segment 2: gripper angle_deg 111 out of range [0.0, 110.0]"},
      {"gripper ok", "/motions/0/entries/1", R"({"type": "gripper", "angle_deg": 110})", nullptr},
      {"vacuum", "/motions/0/entries/1", R"({"type": "vacuum", "state": "maybe"})",
       "motion 1: segment 2: invalid vacuum state: maybe"},
      {"vacuum missing", "/motions/0/entries/1", R"({"type": "vacuum"})",
       "motion 1: segment 2: invalid vacuum state: None"},
      {"unknown type", "/motions/0/entries/2/type", R"("jump")",
       "motion 1: segment 3: unknown entry type: jump"},
      {"type number", "/motions/0/entries/2/type", "4", "motion 1: segment 3: unknown entry type: 4"},
      {"type null is a move", "/motions/0/entries/2/type", "null", nullptr},
      {"target boolean", "/motions/0/entries/0/target", "true",
       "motion 1: segment 1: target must be an integer index"},
      {"target float", "/motions/0/entries/0/target", "1.0",
       "motion 1: segment 1: target must be an integer index"},
      {"target missing", "/motions/0/entries/0/target", nullptr,
       "motion 1: segment 1: target must be an integer index"},
      {"target past the end", "/motions/0/entries/2/target", "2",
       "motion 1: segment 3: target index 2 out of range [0, 1]"},
      {"target negative", "/motions/0/entries/2/target", "-1",
       "motion 1: segment 3: target index -1 out of range [0, 1]"},
      {"target huge", "/motions/0/entries/2/target", "18446744073709551615",
       "motion 1: segment 3: target index 18446744073709551615 out of range [0, 1]"},
      {"range before motion", "/motions/0/entries/2", R"({"target": 9, "motion": "arc"})",
       "motion 1: segment 3: target index 9 out of range [0, 1]"},
      {"motion", "/motions/0/entries/2/motion", R"("arc")", "motion 1: segment 3: invalid motion: arc"},
      {"motion missing", "/motions/0/entries/2/motion", nullptr, "motion 1: segment 3: invalid motion: None"},
      {"speed low", "/motions/0/entries/2/speed", "0.04",
       "motion 1: segment 3: speed 0.04 out of range [0.05, 1.0]"},
      {"speed end", "/motions/0/entries/2/speed", "0.05", nullptr},
      {"speed boolean", "/motions/0/entries/2/speed", "true",
       "motion 1: segment 3: speed True out of range [0.05, 1.0]"},
      {"speed before linear rule", "/motions/0/entries/2", R"({"target": 1, "motion": "linear", "speed": 2})",
       "motion 1: segment 3: speed 2 out of range [0.05, 1.0]"},
      {"linear needs tcp", "/motions/0/entries/2/motion", R"("linear")",
       "motion 1: segment 3: linear motion requires target 'B' to have a tcp pose"},
      {"second motion", "/motions/1", R"({"name": "n", "sync_real": true, "entries": [{}]})",
       "motion 2: segment 1: target must be an integer index"},
  };
  expect_cases(cases);

  // With no targets at all the range reads from 0 to -1.
  Json doc = base_scene();
  // The upper end of the range is the target count minus one. It has to print as -1 here, where
  // unsigned arithmetic would wrap to a huge number.
  doc["targets"] = Json::array();
  EXPECT_EQ(validate_scene(doc).value_or(""), "motion 1: segment 1: target index 0 out of range [0, -1]");
}

TEST(ValidateScene, GripperToolTeachesAndPose) {
  // One complete teach with two points of six comma-separated values, used as the valid example
  // and as the first of two teaches below.
  const std::string teach = R"({"name": "t", "hz": 50.0, "speed": 1.0, "sync_real": false,
      "points": ["180.00,90.00,83.00,30.00,110.00,30.00", "181.00,90.00,83.00,30.00,110.00,30.00"]})";
  // The joined texts are named variables because the table stores bare pointers from c_str();
  // temporaries would be gone before expect_cases reads them.
  const std::string one_teach = "[" + teach + "]";
  const std::string two_teaches = "[" + teach + R"(, {"name": "u"}])";
  // Loaded must be a real boolean, so 1 is refused. Tool members may each be null, and a partial
  // tool such as one with just a kind gets as far as the check of that kind. Tool lengths reach
  // 500 inclusive and allow two keys, gripper and suction. The second teach has a name but no hz,
  // so its error carries the number 2. The valid pose puts joints 2 to 6 at their upper ends.
  const Change cases[] = {
      {"gripper ok", "/gripper", R"({"loaded": true, "angle_deg": 0})", nullptr},
      {"gripper list", "/gripper", "[]", "gripper must be an object"},
      {"gripper loaded", "/gripper", R"({"loaded": 1, "angle_deg": 0})", "gripper.loaded must be a boolean"},
      {"gripper angle", "/gripper", R"({"loaded": false, "angle_deg": 110.5})",
       "gripper.angle_deg 110.5 out of range [0.0, 110.0]"},
      {"gripper angle missing", "/gripper", R"({"loaded": false})",
       "gripper.angle_deg None out of range [0.0, 110.0]"},
      {"tool ok", "/tool",
       R"({"kind": "suction", "angle_deg": 45, "vacuum": "on", "tcp_z_mm": {"gripper": 120, "suction": 500}})",
       nullptr},
      {"tool nulls", "/tool", R"({"kind": null, "angle_deg": null, "vacuum": null, "tcp_z_mm": null})",
       nullptr},
      {"tool text", "/tool", R"("gripper")", "tool must be an object"},
      {"tool kind", "/tool", R"({"kind": "laser"})", "unknown tool kind: laser"},
      {"tool angle", "/tool", R"({"angle_deg": -1})", "tool.angle_deg -1 out of range [0.0, 110.0]"},
      {"tool vacuum", "/tool", R"({"vacuum": true})", "invalid tool.vacuum: True"},
      {"tcp_z list", "/tool", R"({"tcp_z_mm": []})", "tool.tcp_z_mm must be an object"},
      {"tcp_z key", "/tool", R"({"tcp_z_mm": {"gripper": 1, "laser": 5}})",
       "unknown tool.tcp_z_mm key: laser"},
      {"tcp_z type", "/tool", R"({"tcp_z_mm": {"gripper": "5"}})", "tool.tcp_z_mm.gripper must be a number"},
      {"tcp_z boolean", "/tool", R"({"tcp_z_mm": {"suction": false}})",
       "tool.tcp_z_mm.suction must be a number"},
      {"tcp_z range", "/tool", R"({"tcp_z_mm": {"suction": 500.5}})",
       "tool.tcp_z_mm.suction 500.5 out of range [0, 500]"},
      {"teach ok", "/teaches", one_teach.c_str(), nullptr},
      {"teach 2", "/teaches", two_teaches.c_str(), "teach 2: hz None out of range [1, 500]"},
      {"pose ok", "/pose", R"({"joints_deg": [0, 180, 163, 335, 220, 335]})", nullptr},
      {"pose list", "/pose", "[1]", "pose must be an object"},
      {"pose short", "/pose", R"({"joints_deg": [1, 2]})", "pose.joints_deg must be a list of 6 numbers"},
      {"pose type", "/pose", R"({"joints_deg": [1, "x", 0, 0, 0, 0]})", "pose joint 2 is not a number"},
      {"pose range", "/pose", R"({"joints_deg": [1, 2, 170, 0, 0, 0]})",
       "pose joint 3 = 170 out of range [0, 163]"},
  };
  expect_cases(cases);

  // Order: gripper, tool, teaches, pose.
  Json doc = base_scene();
  // Breaks all four optional members at once, in the reverse of the order they are checked, so the
  // reporting order cannot come from the order of insertion.
  doc["pose"] = "x";
  doc["teaches"] = 1;
  doc["tool"] = 1;
  doc["gripper"] = 1;
  const std::pair<const char*, const char*> order[] = {{"gripper", "gripper must be an object"},
                                                       {"tool", "tool must be an object"},
                                                       {"teaches", "teaches must be a list"},
                                                       {"pose", "pose must be an object"}};
  // Each round expects the error of the first member still broken, then erases it to uncover the
  // next: gripper goes, and tool is reported.
  for (const auto& [key, error] : order) {
    EXPECT_EQ(validate_scene(doc).value_or(""), error);
    doc.erase(key);
  }
  // With all four gone the scene is valid again, which shows that none of them is required.
  EXPECT_FALSE(validate_scene(doc));
}

TEST(ValidateScene, ElementValidatorsHaveNoPrefix) {
  // Called directly, the element validators leave out "target 1: " or "motion 1: "; validate_scene
  // puts that in front. The segment number stays, because validate_motion itself walks the
  // entries.
  EXPECT_EQ(validate_target(Json(1)).value_or(""), "not an object");
  EXPECT_EQ(validate_motion(Json::parse(R"({"name": "m", "sync_real": true, "entries": [{"target": 0,
                "motion": "linear", "speed": 1}]})"),
                            Json::parse(R"([{"name": "Z"}])"))
                .value_or(""),
            "segment 1: linear motion requires target 'Z' to have a tcp pose");
  // Targets that are not a list give no target to index.
  EXPECT_EQ(
      validate_motion(Json::parse(R"({"name": "m", "sync_real": true, "entries": [{"target": 0}]})"), Json())
          .value_or(""),
      "segment 1: target index 0 out of range [0, -1]");
  // This validator does give the full member path, since the tool length texts have no numbered
  // element to be prefixed with.
  EXPECT_EQ(validate_tcp_z(Json::parse(R"({"gripper": -0.5})")).value_or(""),
            "tool.tcp_z_mm.gripper -0.5 out of range [0, 500]");
  EXPECT_FALSE(validate_pose(Json::parse(R"({"joints_deg": [0, 0, 0, 0, 0, 0]})")));
}

TEST(ValidateScene, NumbersThatAreNotFiniteAreNeverInRange) {
  // The values are placed in memory, as JSON text has no form for them. A NaN compares false with
  // both ends of a range, so the checks must ask whether a value is inside, not whether it is
  // outside.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Json doc = base_scene();
  doc["targets"][0]["joints_deg"][0] = nan;
  EXPECT_EQ(validate_scene(doc).value_or(""), "target 1: joint 1 = nan out of range [0, 340]");
  doc = base_scene();
  doc["motions"][0]["entries"][2]["speed"] = nan;
  EXPECT_EQ(validate_scene(doc).value_or(""), "motion 1: segment 3: speed nan out of range [0.05, 1.0]");
  doc = base_scene();
  doc["motions"][0]["entries"][1]["seconds"] = inf;
  EXPECT_EQ(validate_scene(doc).value_or(""),
            "motion 1: segment 2: wait seconds inf out of range [0, 600.0]");
  // The nested braces make an object with one member, because the inner list is a pair that starts
  // with a string.
  EXPECT_EQ(validate_tcp_z(Json{{"suction", -inf}}).value_or(""),
            "tool.tcp_z_mm.suction -inf out of range [0, 500]");
  // Only the sixth joint is NaN; the five zeros before it are in range, so the error has to name
  // joint 6.
  EXPECT_EQ(validate_pose(Json{{"joints_deg", {0, 0, 0, 0, 0, nan}}}).value_or(""),
            "pose joint 6 = nan out of range [0, 335]");
}

// --- loading ------------------------------------------------------------------

TEST(FromJson, ParseFaultsAndNonObjects) {
  // Text that breaks off is reported through the error member and not by an exception, and the
  // result tests false.
  const Loaded bad = from_json("{\"format\": ");
  EXPECT_FALSE(bad);
  EXPECT_THAT(bad.error, StartsWith("JSON parse error: "));
  EXPECT_THAT(from_json("").error, StartsWith("JSON parse error: "));
  // The byte FF cannot occur in UTF-8, so it is refused while parsing and never reaches
  // validation.
  EXPECT_THAT(from_json("{\"name\": \"\xff\"}").error, StartsWith("JSON parse error: "));
  // Valid JSON of the wrong kind gets the validator's text, without the parse error prefix.
  EXPECT_EQ(from_json("[]").error, "not a JSON object");
  EXPECT_EQ(from_json("7").error, "not a JSON object");
}

TEST(FromJson, DeepNestingIsRefusedNotFollowed) {
  Json doc = base_scene();
  // 200 nested lists inside the scene object make 201 levels, under the limit of 256, so the scene
  // must survive both writing and reading.
  doc["extra"] = Json::parse(std::string(200, '[') + std::string(200, ']'));
  EXPECT_TRUE(from_json(to_json(doc)));

  // The brackets are balanced, so depth is the one reason for the parser to refuse this text.
  // Following 100,000 levels by recursion could exhaust the stack, hence a reported error at a
  // fixed limit.
  const std::string deep =
      R"({"format": "quorvel1-robot", "extra": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(from_json(deep).error, "JSON parse error: nested deeper than 256 levels");
}

TEST(FromJson, PoseIsPulledIntoTheJointRanges) {
  Json doc = base_scene();
  // Covers both ends: -3 rises to 0, 170 drops to 163, 220.25 to 220 and 1e9 to 335. The 90.5 and
  // the 335 that sits on its limit stay as they are, and so does the camera member.
  doc["pose"] = Json::parse(R"({"joints_deg": [-3, 90.5, 170, 335, 220.25, 1e9], "camera": 1})");
  const Loaded loaded = from_json(to_json(doc));
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ((*loaded.document)["pose"],
            Json::parse(R"({"joints_deg": [0, 90.5, 163, 335, 220, 335], "camera": 1})"));
  // Json equality treats 163 and 163.0 as equal, so the kind needs its own check: a clamped joint
  // takes the limit as an integer.
  EXPECT_TRUE((*loaded.document)["pose"]["joints_deg"][2].is_number_integer());

  // Anything but six numbers is left for validation to report.
  doc["pose"] = Json::parse(R"({"joints_deg": [true, 0, 170, 0, 0, 0]})");
  // One boolean turns clamping off for the whole list: 170 in joint 3 is not corrected, and
  // validation stops at joint 1.
  EXPECT_EQ(from_json(to_json(doc)).error, "pose joint 1 is not a number");
  // Five values are not clamped either, so the list length is reported and not the 999.
  doc["pose"] = Json::parse(R"({"joints_deg": [999, 0, 0, 0, 0]})");
  EXPECT_EQ(from_json(to_json(doc)).error, "pose.joints_deg must be a list of 6 numbers");
}

TEST(FromJson, TeachPointsArePulledIntoTheLimits) {
  Json doc = base_scene();
  // The first teach has values beyond the limits in its first and third points. In the second
  // teach all values are in range, but the spacing is irregular, which would show up any
  // rewriting.
  doc["teaches"] = Json::parse(R"([
      {"name": "out", "hz": 50.0, "speed": 1.0, "sync_real": false,
       "points": ["-0.5,90,83,30,110,30", "180.125,90,83,30,110,30", "1,2,3,4,5,999"]},
      {"name": "in", "hz": 50.0, "speed": 1.0, "sync_real": false,
       "points": ["180,90,83,30,110,30", " 1.5, 2,3,4,5,6"]}])");
  const Loaded loaded = from_json(to_json(doc));
  ASSERT_TRUE(loaded) << loaded.error;
  // One value out of range rewrites the whole teach with two decimals, even the point that was in
  // range. There 180.125 becomes 180.12, because it is stored exactly, lies halfway and goes to
  // the even digit.
  EXPECT_EQ((*loaded.document)["teaches"][0]["points"],
            Json::parse(R"(["0.00,90.00,83.00,30.00,110.00,30.00", "180.12,90.00,83.00,30.00,110.00,30.00",
                            "1.00,2.00,3.00,4.00,5.00,335.00"])"));
  // All in range: kept byte for byte.
  EXPECT_EQ((*loaded.document)["teaches"][1]["points"], doc["teaches"][1]["points"]);

  // Points that do not decode stay as they are, and validation names them.
  doc["teaches"][1]["points"][1] = "1,2,3";
  // A point with three values is neither dropped nor padded on load; its original text appears in
  // the error.
  EXPECT_EQ(from_json(to_json(doc)).error, "teach 2: teach point must have 6 values: '1,2,3'");
}

TEST(FromJson, TargetsOutOfRangeAreRefusedNotClamped) {
  Json doc = base_scene();
  // Saved targets differ from the pose and the teach points: one degree too many refuses the scene
  // instead of quietly moving the target.
  doc["targets"][0]["joints_deg"][0] = 341;
  EXPECT_EQ(from_json(to_json(doc)).error, "target 1: joint 1 = 341 out of range [0, 340]");
}

// --- writing ------------------------------------------------------------------

TEST(ToJson, FixtureIsWrittenByteForByte) {
  // Parsed directly instead of through from_json, so no clamping or validation touches the values
  // and the comparison concerns the writer alone.
  const Json doc = Json::parse(fixture_text("scene_rounding.json"));
  EXPECT_EQ(to_json(doc), fixture_text("scene_rounding.qvscene"));
}

TEST(ToJson, RoundingCases) {
  struct Case {
    double value;
    const char* text;
  };
  // Floats are rounded to three decimals from their stored binary value. 0.0625 is stored exactly,
  // so the tie goes to the even digit, 0.062. 1.0005 is stored slightly low and gives 1.0, while
  // 2.0005 is stored slightly high and gives 2.001. A result of zero loses its minus sign, and
  // whole values keep ".0" so they read back as floats. The last value would overflow to infinity
  // if it were scaled by 1000 before rounding.
  const Case cases[] = {
      {0.1234, "0.123"}, {0.0625, "0.062"}, {1.0005, "1.0"},
      {2.0005, "2.001"}, {0.0005, "0.001"}, {2.675, "2.675"},
      {-0.0001, "0.0"},  {-0.0, "0.0"},     {340.0, "340.0"},
      {1e-300, "0.0"},   {-2.5e-4, "0.0"},  {-0.0015, "-0.002"},
      {9.9995, "9.999"}, {1e16, "1e+16"},   {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  // The braces wrap the value in a list of one, which is why the expected text has brackets and an
  // indented line.
  for (const Case& c : cases)
    EXPECT_EQ(to_json(Json{c.value}), std::string("[\n  ") + c.text + "\n]") << c.value;
  // Integers, booleans and null bypass the rounding, so 7 does not turn into 7.0.
  EXPECT_EQ(to_json(Json{7, -7, true, nullptr}), "[\n  7,\n  -7,\n  true,\n  null\n]");
}

TEST(ToJson, RoundTripChangesNothing) {
  const Json original = Json::parse(fixture_text("scene_rounding.json"));
  // The first write may round, so this text and not the fixture is the reference: from here on,
  // reading and writing must change nothing.
  const std::string text = to_json(original);
  const Loaded first = from_json(text);
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(to_json(*first.document), text);
  const Loaded second = from_json(to_json(*first.document));
  ASSERT_TRUE(second);
  // Compares the parsed documents as well, so that a second pass through load and save is shown to
  // lose no member or value.
  EXPECT_EQ(*second.document, *first.document);
  // Key order and kinds survive.
  EXPECT_EQ(first.document->begin().key(), "name");
  // Equality cannot tell 1 from 1.0, so the number kinds are checked separately, one integer and
  // one float.
  EXPECT_TRUE((*first.document)["extra"]["int"].is_number_integer());
  EXPECT_TRUE((*first.document)["targets"][0]["joints_deg"][0].is_number_float());
}

TEST(NewScene, EmptyAndValid) {
  // A new scene has empty targets and motions and has to pass validation without further editing.
  const Json doc = new_scene();
  EXPECT_EQ(doc["format"], "quorvel1-robot");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["name"], "scene");
  EXPECT_EQ(doc["targets"], Json::array());
  EXPECT_EQ(doc["motions"], Json::array());
  const std::string created = doc["created"];
  // The length and the T at index 10 match YYYY-MM-DDTHH:MM:SS; the value itself depends on the
  // clock and is not compared.
  EXPECT_EQ(created.size(), 19u);
  EXPECT_EQ(created[10], 'T');
  EXPECT_FALSE(validate_scene(doc));
  EXPECT_EQ(new_scene("场景")["name"], "场景");
  // Members keep the order in which they were inserted, so format leads the document.
  EXPECT_EQ(std::string(doc.begin().key()), "format");
}

}  // namespace
}  // namespace quorvel::documents::scene_model

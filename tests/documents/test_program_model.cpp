// Program documents: waypoint defaults and validation, program validation,
// waypoint updates and the thinning of teach paths.
#include "documents/program_model.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::documents::program_model {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Row = arm::Joints;

// Exercises the building, checking and editing of waypoints and programs, and the reduction of
// recorded joint paths to fewer rows. Most document tests start from a valid value, change one
// member and compare the full error text, so a reworded message or a reordered check fails here.
// Cases sit in tables that a loop or expect_cases walks, and each case works on a fresh value, so
// no change leaks into the next. The path tests generate rows by formula, which lets the surviving
// rows be worked out by hand.
const Json UPRIGHT = Json::parse("[180, 90, 83, 30, 110, 30]");
const Json POSE = Json::parse(R"({"xyz_mm": [250, 0, 300], "euler_xyz_deg": [180, 0, 90]})");

// Comparing the dump pins the member order and the number form as well as the values: the integer
// 180 in UPRIGHT has to come out as 180.0.
TEST(MakeWaypoint, Defaults) {
  const Json wp = make_waypoint(UPRIGHT);
  EXPECT_EQ(wp.dump(),
            R"({"joints_deg":[180.0,90.0,83.0,30.0,110.0,30.0],"pose":null,"motion":"joint",)"
            R"("speed_ratio":0.3,"step_size_mm":4.0,"vacuum":null,"servo_angle":null,"pause_s":0.0})");
  for (const Json& v : wp["joints_deg"]) EXPECT_TRUE(v.is_number_float());
  EXPECT_FALSE(validate_waypoint(wp));
  EXPECT_EQ(make_waypoint(UPRIGHT, POSE)["pose"], POSE);
}

// Conversion is lenient about kind but strict about content: true becomes 1.0 and " 12.5 " loses
// its blanks, while text that is no finite number throws.
TEST(MakeWaypoint, EveryJointMustConvert) {
  EXPECT_EQ(make_waypoint(Json::parse(R"([true, " 12.5 ", 0, -1, "7", 1e3])"))["joints_deg"],
            Json::parse("[1.0, 12.5, 0.0, -1.0, 7.0, 1000.0]"));
  struct Case {
    const char* joints;
    const char* error;
  };
  // The texts follow Python's spelling, so a JSON null reads None. The text "nan" is refused
  // although it names a float, which keeps a non-finite joint from entering through a string.
  const Case cases[] = {
      {R"([180, "abc", 0, 0, 0, 0])", "could not convert string to float: 'abc'"},
      {R"([180, null, 0, 0, 0, 0])", "could not convert to float: None"},
      {R"([180, [1], 0, 0, 0, 0])", "could not convert to float: [1]"},
      {R"([180, "nan", 0, 0, 0, 0])", "could not convert string to float: 'nan'"},
      {R"({"a": 1})", "joints_deg must be a list of numbers"},
  };
  for (const Case& c : cases) {
    try {
      make_waypoint(Json::parse(c.joints));
      // Reached when the call above did not throw; without it a case that wrongly converts would
      // pass unnoticed.
      ADD_FAILURE() << c.joints << " converted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Any count converts; validation reports it.
  EXPECT_EQ(validate_waypoint(make_waypoint(Json::parse("[1, 2]"))).value_or(""),
            "joints_deg must be a list of 6 numbers");
}

// The key has two forms. With a value it is a JSON pointer such as "/motion"; for a removal it is
// the bare member name "motion".
struct Change {
  const char* name;
  const char* key;
  const char* value;  // nullptr: member removed
  const char* error;  // nullptr: valid
};

// Applies each change to its own copy of base and checks the one problem that validate_waypoint
// returns. The base should be valid unless its own fault is what the cases are about.
void expect_cases(std::span<const Change> cases, const Json& base) {
  for (const Change& c : cases) {
    Json wp = base;
    if (c.value == nullptr) {
      // Erasing takes a top-level member name. A pointer such as "/motion" would match no member,
      // remove nothing and leave the case testing the unchanged base.
      wp.erase(c.key);
    } else {
      // The pointer form reaches nested values too, for example "/joints_deg/4" for the fifth
      // joint.
      wp[Json::json_pointer(c.key)] = Json::parse(c.value);
    }
    const Problem p = validate_waypoint(wp);
    if (c.error) {
      // The "(valid)" fallback makes a missing error show up readably in the failure output
      // instead of dereferencing an empty optional.
      EXPECT_EQ(p.value_or("(valid)"), c.error) << c.name;
    } else {
      EXPECT_FALSE(p) << c.name << ": " << *p;
    }
  }
}

TEST(ValidateWaypoint, EveryRuleInOrder) {
  // Joint numbers in messages count from 1, so index 4 is reported as joint 5. Booleans take part
  // as numbers: a speed of true is 1 and passes, false is 0 and falls below 0.05. Text never does,
  // so "0.5" fails although its digits are in range, and the message shows it without quotes.
  // Range ends are inclusive, as 0.05 for speed and 110 for the servo show.
  const Change cases[] = {
      {"joints missing", "joints_deg", nullptr, "joints_deg must be a list of 6 numbers"},
      {"seven joints", "/joints_deg", "[1, 2, 3, 4, 5, 6, 7]", "joints_deg must be a list of 6 numbers"},
      {"joint text", "/joints_deg/0", R"("180")", "joint 1 is not a number"},
      {"joint null", "/joints_deg/3", "null", "joint 4 is not a number"},
      {"joint true", "/joints_deg/0", "true", nullptr},  // booleans count as 1 and 0
      {"joint above", "/joints_deg/4", "220.5", "joint 5 = 220.5 out of range [0, 220]"},
      {"joint below", "/joints_deg/5", "-0.01", "joint 6 = -0.01 out of range [0, 335]"},
      {"joint before motion", "/motion", R"("arc")", "invalid motion: arc"},
      {"motion missing", "motion", nullptr, "invalid motion: None"},
      {"linear", "/motion", R"("linear")", nullptr},
      {"speed low end", "/speed_ratio", "0.05", nullptr},
      {"speed low", "/speed_ratio", "0.049", "speed_ratio 0.049 out of range [0.05, 1.0]"},
      {"speed high", "/speed_ratio", "1.01", "speed_ratio 1.01 out of range [0.05, 1.0]"},
      {"speed true", "/speed_ratio", "true", nullptr},
      {"speed false", "/speed_ratio", "false", "speed_ratio False out of range [0.05, 1.0]"},
      {"speed text", "/speed_ratio", R"("0.5")", "speed_ratio 0.5 out of range [0.05, 1.0]"},
      {"speed missing", "speed_ratio", nullptr, "speed_ratio None out of range [0.05, 1.0]"},
      {"step zero", "/step_size_mm", "0", "step_size_mm 0 invalid"},
      {"step negative", "/step_size_mm", "-4.0", "step_size_mm -4.0 invalid"},
      {"step tiny", "/step_size_mm", "1e-9", nullptr},
      {"step missing", "step_size_mm", nullptr, "step_size_mm None invalid"},
      {"vacuum on", "/vacuum", R"("on")", nullptr},
      {"vacuum absent", "vacuum", nullptr, nullptr},
      {"vacuum upper", "/vacuum", R"("ON")", "invalid vacuum: ON"},
      {"vacuum empty", "/vacuum", R"("")", "invalid vacuum: "},
      {"servo ends", "/servo_angle", "110", nullptr},
      {"servo zero", "/servo_angle", "0.0", nullptr},
      {"servo above", "/servo_angle", "110.5", "servo_angle 110.5 out of range [0, 110]"},
      {"servo text", "/servo_angle", R"("90")", "servo_angle 90 out of range [0, 110]"},
      {"pause missing", "pause_s", nullptr, "pause_s None invalid"},
      {"pause negative", "/pause_s", "-0.1", "pause_s -0.1 invalid"},
      {"pause long", "/pause_s", "3600", nullptr},
      {"pose list", "/pose", "[1, 2, 3]", "pose must have xyz_mm[3] and euler_xyz_deg[3]"},
      {"pose short", "/pose/xyz_mm", "[1, 2]", "pose must have xyz_mm[3] and euler_xyz_deg[3]"},
      {"pose members unchecked", "/pose/euler_xyz_deg", R"(["a", "b", "c"])", nullptr},
      {"pose absent", "pose", nullptr, nullptr},
  };
  // The base carries a pose, which the plain "linear" case needs to be valid and the
  // "/pose/xyz_mm" cases need as something to alter.
  expect_cases(cases, make_waypoint(UPRIGHT, POSE));

  // These cases run on a base that is already linear and has a null pose. A pose that is present
  // but malformed gets the shape message, not the one about a missing pose.
  const Change linear[] = {
      {"linear without pose", "/motion", R"("linear")", "linear waypoint requires a pose"},
      {"pose message first", "/pose", R"({"xyz_mm": [1, 2], "euler_xyz_deg": [0, 0, 0]})",
       "pose must have xyz_mm[3] and euler_xyz_deg[3]"},
  };
  Json base = make_waypoint(UPRIGHT);
  base["motion"] = "linear";
  expect_cases(linear, base);
  // A value that is not an object is reported through the first rule, as if its joints were
  // missing.
  EXPECT_EQ(validate_waypoint(Json::array()).value_or(""), "joints_deg must be a list of 6 numbers");
}

// JSON text cannot hold NaN or infinity, so the values are set in memory. Comparisons with NaN are
// false, so a check written as "below the minimum or above the maximum" would let it pass.
TEST(ValidateWaypoint, NumbersThatAreNotFiniteFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, const char*> cases[] = {
      {"speed_ratio", "speed_ratio nan out of range [0.05, 1.0]"},
      {"step_size_mm", "step_size_mm nan invalid"},
      {"servo_angle", "servo_angle nan out of range [0, 110]"},
      {"pause_s", "pause_s nan invalid"},
  };
  for (const auto& [key, error] : cases) {
    Json wp = make_waypoint(UPRIGHT);
    wp[key] = nan;
    EXPECT_EQ(validate_waypoint(wp).value_or(""), error);
  }
  Json wp = make_waypoint(UPRIGHT);
  // Positive infinity is greater than zero, so a sign check alone would accept it here and for the
  // pause below.
  wp["step_size_mm"] = inf;
  EXPECT_EQ(validate_waypoint(wp).value_or(""), "step_size_mm inf invalid");
  wp = make_waypoint(UPRIGHT);
  wp["pause_s"] = inf;
  EXPECT_EQ(validate_waypoint(wp).value_or(""), "pause_s inf invalid");
  wp = make_waypoint(UPRIGHT);
  wp["joints_deg"][1] = nan;
  EXPECT_EQ(validate_waypoint(wp).value_or(""), "joint 2 = nan out of range [0, 180]");
}

TEST(ValidateProgram, DocumentThenWaypoints) {
  // Two waypoints let the cases below show that an error names the right one.
  Json good = new_program("motion");
  good["waypoints"].push_back(make_waypoint(UPRIGHT));
  good["waypoints"].push_back(make_waypoint(UPRIGHT, POSE));
  EXPECT_FALSE(validate_program(good));

  struct Case {
    const char* pointer;
    const char* value;
    const char* error;
  };
  // An empty pointer replaces the whole document. Version 1.0 equals 1 and passes, but true is
  // refused although it would count as 1 in a waypoint's numbers. Waypoints are numbered from 1,
  // so a fault under "/waypoints/1" is prefixed "waypoint 2: ".
  const Case cases[] = {
      {"", "[]", "not a JSON object"},
      {"/format", R"("quorvel1-robot")", "unknown format: quorvel1-robot"},
      {"/version", "2", "unsupported version: 2"},
      {"/version", "1.0", nullptr},
      {"/version", "true", "unsupported version: True"},
      {"/waypoints", "{}", "waypoints must be a list"},
      {"/waypoints/1/motion", R"("jump")", "waypoint 2: invalid motion: jump"},
      {"/waypoints/0/joints_deg/2", "164", "waypoint 1: joint 3 = 164 out of range [0, 163]"},
  };
  for (const Case& c : cases) {
    Json doc = good;
    doc[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    const Problem p = validate_program(doc);
    if (c.error) {
      EXPECT_EQ(p.value_or("(valid)"), c.error) << c.pointer << " = " << c.value;
    } else {
      EXPECT_FALSE(p) << c.pointer << " = " << c.value << ": " << *p;
    }
  }
}

TEST(Program, NewTextAndBack) {
  Json doc = new_program();
  EXPECT_EQ(doc["name"], "program");
  // The format member comes first because the Json type keeps insertion order; a sorting map would
  // put "created" in front.
  EXPECT_EQ(doc.begin().key(), "format");
  // 19 characters is the length of YYYY-MM-DDTHH:MM:SS, with no fraction or zone.
  EXPECT_EQ(std::string(doc["created"]).size(), 19u);
  doc["name"] = "运行";
  doc["waypoints"].push_back(make_waypoint(Json::parse("[180.12345, 90, 83, 30, 110, 30]")));
  const std::string text = to_json(doc);
  EXPECT_THAT(text,
              StartsWith("{\n  \"format\": \"quorvel1-program\",\n  \"version\": 1,\n  \"name\": \"运行\","));
  EXPECT_NE(text.find("180.12345"), std::string::npos);  // never rounded
  EXPECT_NE(text.back(), '\n');
  const Loaded back = from_json(text);
  ASSERT_TRUE(back) << back.error;
  // Equality of the whole document shows that loading neither rounds joints nor drops or adds
  // members.
  EXPECT_EQ(*back.document, doc);

  EXPECT_THAT(from_json("{").error, StartsWith("JSON parse error: "));
  EXPECT_EQ(from_json(R"({"format": "quorvel1-program", "version": 1, "waypoints": [{}]})").error,
            "waypoint 1: joints_deg must be a list of 6 numbers");
}

TEST(NormalizeWaypointUpdate, FieldsReplaceAndConvert) {
  const Json wp = make_waypoint(UPRIGHT, POSE);
  // Mixes numbers, numeric text, a boolean, an empty string and two members that must not get
  // through: joints_deg and the unknown "other".
  const Json fields = Json::parse(R"({"motion": "linear", "speed_ratio": 1, "step_size_mm": "2.5",
      "vacuum": "", "servo_angle": 45.9, "pause_s": true, "joints_deg": [0, 0, 0, 0, 0, 0], "other": 1})");
  const Json out = normalize_waypoint_update(wp, fields);
  // Joints and pose still come from the original waypoint. The empty vacuum text turns into null,
  // 45.9 is cut to the integer 45, and the other numbers become floats.
  EXPECT_EQ(out.dump(), R"({"joints_deg":[180.0,90.0,83.0,30.0,110.0,30.0],"pose":)" + POSE.dump() +
                            R"(,"motion":"linear","speed_ratio":1.0,"step_size_mm":2.5,"vacuum":null,)"
                            R"("servo_angle":45,"pause_s":1.0})");
  EXPECT_TRUE(out["speed_ratio"].is_number_float());
  EXPECT_TRUE(out["servo_angle"].is_number_integer());
  EXPECT_EQ(wp["motion"], "joint");  // the original is untouched

  struct Case {
    const char* fields;
    const char* key;
    const char* value;
  };
  // The servo angle is cut toward zero: -3.7 gives -3, where rounding down would give -4. That
  // result lies outside [0, 110], so the update converts but does not check ranges; validation
  // remains a separate step. An empty update leaves the default pause of 0.0.
  const Case cases[] = {
      {R"({"servo_angle": -3.7})", "servo_angle", "-3"},
      {R"({"servo_angle": ""})", "servo_angle", "null"},
      {R"({"servo_angle": 90})", "servo_angle", "90"},
      {R"({"vacuum": "on"})", "vacuum", R"("on")"},
      {R"({})", "pause_s", "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_waypoint_update(wp, Json::parse(c.fields))[c.key], Json::parse(c.value)) << c.fields;
  }
  // What cannot be converted throws, unlike validation, which returns a problem. Null is no way to
  // reset the pause, and a waypoint that is not an object is refused even when there is nothing to
  // change.
  EXPECT_THROW(normalize_waypoint_update(wp, Json::parse(R"({"speed_ratio": "fast"})")),
               std::invalid_argument);
  EXPECT_THROW(normalize_waypoint_update(wp, Json::parse(R"({"pause_s": null})")), std::invalid_argument);
  EXPECT_THROW(normalize_waypoint_update(Json::array(), Json::object()), std::invalid_argument);
}

// --- teach path thinning --------------------------------------------------------

// Joint 1 rises by 10 degrees a row while joint 2 alternates between 0 and 5.
Json zigzag(std::size_t n) {
  Json rows = Json::array();
  // Four rows give joints 1 and 2 as (0,0), (10,5), (20,0), (30,5), so each inner row is a corner.
  for (std::size_t k = 0; k < n; ++k) rows.push_back({10.0 * k, k % 2 ? 5.0 : 0.0, 0, 0, 0, 0});
  return rows;
}

// Runs work on a thread with a 256 KiB stack and waits for it.
void run_on_small_stack(std::function<void()> work) {
  // A failed ASSERT returns from this helper alone and the caller carries on, so callers must
  // check the result of the work themselves.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the work itself travels through the void pointer. An exception leaving this body would end the
  // process.
  const auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  // Joining before the return keeps work, and whatever it refers to, alive while the thread runs,
  // and makes its writes visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Reduces rows to their first joint, which is enough to tell which input rows survived when that
// joint differs between them.
std::vector<double> joint1(const std::vector<Row>& rows) {
  std::vector<double> out;
  for (const Row& r : rows) out.push_back(r[0]);
  return out;
}

TEST(DownsampleTeachPath, ThinsWithinTheTolerance) {
  Json line = Json::array();
  for (int k = 0; k < 1000; ++k) line.push_back({0.1 * k, 0.2 * k, 90, 30, 110, 30});
  // The expected last row repeats the expression 0.1 * 999 instead of writing 99.9, because the
  // comparison is exact and the two doubles may differ.
  EXPECT_THAT(downsample_teach_path(line),
              ElementsAre(Row{0, 0, 90, 30, 110, 30}, Row{0.1 * 999, 0.2 * 999, 90, 30, 110, 30}));
  // An alternation of 5 degrees exceeds the default tolerance, so no row goes.
  EXPECT_EQ(downsample_teach_path(zigzag(10)).size(), 10u);

  // A bend of 3 degrees survives a tolerance of 2 and vanishes under one of 4.
  const Json bend = Json::parse("[[0,0,0,0,0,0],[10,3,0,0,0,0],[20,0,0,0,0,0]]");
  EXPECT_EQ(downsample_teach_path(bend, 2.0).size(), 3u);
  EXPECT_EQ(downsample_teach_path(bend, 4.0).size(), 2u);
  // A point beyond an end counts its distance to that end.
  const Json back = Json::parse("[[0,0,0,0,0,0],[-3,0,0,0,0,0],[10,0,0,0,0,0]]");
  // The row at -3 lies on the extended line through 0 and 10, so its distance to that line is 0.
  // Measured to the nearer end it is 3, which keeps it.
  EXPECT_EQ(downsample_teach_path(back).size(), 3u);
  // A closed loop: the span's length is zero, distances count from its start.
  const Json loop = Json::parse("[[0,0,0,0,0,0],[1,0,0,0,0,0],[5,0,0,0,0,0],[0,0,0,0,0,0]]");
  // The row at 5 is farthest from the start and splits the loop. The row at 1 then lies on the
  // span from 0 to 5 and is dropped, leaving 0, 5, 0.
  EXPECT_THAT(joint1(downsample_teach_path(loop)), ElementsAre(0, 5, 0));
}

TEST(DownsampleTeachPath, RowsThatAreNotSixValuesAreLeftOut) {
  // Null, three values, text and seven values are skipped without an error, and the rows around
  // them still count.
  const Json rows = Json::parse(R"([null, [0,0,0,0,0,0], [1,2,3], "x", [9,0,0,0,0,0], [1,1,1,1,1,1,1]])");
  EXPECT_THAT(joint1(downsample_teach_path(rows)), ElementsAre(0, 9));
  EXPECT_TRUE(downsample_teach_path(Json::array()).empty());
  EXPECT_TRUE(downsample_teach_path(Json()).empty());
  EXPECT_THAT(joint1(downsample_teach_path(Json::parse("[[true,0,0,0,0,0]]"))), ElementsAre(1));
  // A row with six entries is not skipped, so an entry that cannot be converted throws instead of
  // vanishing.
  EXPECT_THROW(downsample_teach_path(Json::parse(R"([["a",0,0,0,0,0]])")), std::invalid_argument);
}

TEST(DownsampleTeachPath, AtMostMaxPointsEndingWithTheLastRow) {
  // The corners survive the tolerance, so the cap alone thins here: 500 rows over 200 places is a
  // step of 2.5. Place 198 takes row 495, joint 4950. Place 199 would take row 497 but is given
  // the last row, 499, so the path still ends where the recording did.
  const std::vector<Row> rows = downsample_teach_path(zigzag(500));
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()[0], 0);
  EXPECT_EQ(rows[1][0], 20);  // position floor(1 x 2.5) = 2
  EXPECT_EQ(rows[2][0], 50);  // position 5
  EXPECT_EQ(rows[198][0], 4950);
  EXPECT_EQ(rows.back()[0], 4990);  // the last row, not position 497
  // Fewer than the cap: nothing dropped; a cap of 3 over 7 rows.
  EXPECT_EQ(downsample_teach_path(zigzag(200)).size(), 200u);
  // The step is 7/3, so place 1 takes row floor(2.33) = 2, joint 20, and the final place takes row
  // 6, joint 60.
  EXPECT_THAT(joint1(downsample_teach_path(zigzag(7), 2.0, 3)), ElementsAre(0, 20, 60));
}

TEST(DownsampleTeachPath, LongPathsNeedNoRecursion) {
  // A realistic long recording: 100,000 rows of slow sweeps.
  Json sweep = Json::array();
  for (int k = 0; k < 100000; ++k) {
    // Both joints follow slow sines, joint 1 between 110 and 230 and joint 2 between 60 and 120,
    // so all values stay within the joint ranges.
    const double t = k * 0.02;
    sweep.push_back({170 + 60 * std::sin(t / 7), 90 + 30 * std::sin(t / 3), 83, 30, 110, 30});
  }
  const std::vector<Row> thinned = downsample_teach_path(sweep);
  ASSERT_FALSE(thinned.empty());
  EXPECT_LE(thinned.size(), 200u);
  // Exact equality holds because rows are picked from the input, not interpolated.
  EXPECT_EQ(thinned.back()[0], sweep.back()[0].get<double>());

  // The worst case for the splitting: every span splits next to its end, so
  // a recursive form would nest once per row. Joint 1 swings ever wider
  // (3, -6, 9, -12, ...), and the thinning runs on a thread with a small
  // stack that such nesting would overflow.
  Json swing = Json::array();
  // 256 KiB shared by 6000 nested calls would leave under 44 bytes for each, too little for a
  // stack frame doing this work.
  const int n = 6000;
  for (int k = 0; k < n; ++k) swing.push_back({(k % 2 ? -3 : 3) * (k + 1), 0, 0, 0, 0, 0});
  std::vector<Row> kept;
  run_on_small_stack([&] { kept = downsample_teach_path(swing); });
  // Stops the test here if the thread did not run or returned fewer rows, since the indexing below
  // relies on the size.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[0][0], 3);
  // The step is 6000/200 = 30, and row 30 is even, so its value is +3 x 31 = 93. The last row,
  // 5999, is odd and gives -3 x 6000.
  EXPECT_EQ(kept[1][0], 3 * 31);  // all rows kept, then every 30th
  EXPECT_EQ(kept.back()[0], -3 * n);
}

}  // namespace
}  // namespace quorvel::documents::program_model

// The bridge's plain rules: tool keys, the workspace cache, linear path
// cleaning, toasts, the save-as suffix and the capped scene file read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json_values.h"
#include "documents/scene_model.h"
#include "workspace/bridge_logic.h"

namespace quorvel::workspace {
namespace {

// A key is a length held to 0..500 and rounded to tenths, with a tie going to the even digit:
// "85.25" times ten is 852.5, which becomes 852 and so 85.2, where rounding half up would give
// 85.3. Values that yield no number share the key 0 with negative lengths.
TEST(ToolKey, NumbersTextsAndJunkMapToClampedTenths) {
  struct Case {
    const char* name;
    Json value;
    double key;
  } cases[] = {
      {"plain", 120.0, 120.0},      {"rounds to tenths", 120.04, 120.0},
      {"rounds up", 120.06, 120.1}, {"text", "85.25", 85.2},
      {"missing", nullptr, 0.0},    {"empty text", "", 0.0},
      {"junk", "long", 0.0},        {"negative", -5.0, 0.0},
      {"above 500", 900.0, 500.0},  {"object", Json::object(), 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(tool_key(c.value), c.key) << c.name;
}

// Has the members store() needs to accept an answer, so a test can spoil one at a time; tool_z
// becomes the key the answer is filed under.
Json workspace_answer(double tool_z) {
  return {{"req_id", 1},         {"ok", true},         {"tool_z_mm", tool_z}, {"profile_mm", {1, 2}},
          {"az_start_deg", -90}, {"az_span_deg", 180}, {"az_dir", 1}};
}

TEST(WorkspaceCache, KeepsTheEightMostRecentlyUsed) {
  WorkspaceCache cache;
  // Keys 0, 10 and so on to 70 fill the cache to its limit of eight, so the next new key has to
  // push one out.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cache.store(workspace_answer(10.0 * i)));
  ASSERT_TRUE(cache.take(0.0));  // the oldest becomes the newest
  ASSERT_TRUE(cache.store(workspace_answer(200.0)));
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_TRUE(cache.contains(0.0));
  EXPECT_FALSE(cache.contains(10.0));  // now the least recently used: dropped
  const auto hit = cache.take(200.0);
  ASSERT_TRUE(hit);
  // A stored answer can serve later requests, so a hit carries neither the number of the request
  // that filled it nor the length it is keyed by.
  EXPECT_FALSE(hit->contains("tool_z_mm"));
  EXPECT_FALSE(hit->contains("req_id"));
  EXPECT_EQ((*hit)["az_span_deg"], 180);
}

TEST(WorkspaceCache, RefusesFailedOrIncompleteAnswers) {
  WorkspaceCache cache;
  Json failed = workspace_answer(50);
  failed["ok"] = false;
  Json partial = workspace_answer(50);
  // "ok" stays true here, so the refusal comes from the absent member alone.
  partial.erase("az_dir");
  EXPECT_FALSE(cache.store(failed));
  EXPECT_FALSE(cache.store(partial));
  EXPECT_FALSE(cache.store(Json::array()));
  EXPECT_EQ(cache.size(), 0u);
}

// One bad path rejects the whole set: in "five values" path "2" is good and still nothing is kept.
// The limits belong to the range, so 163 for the third joint and 220 for the fifth pass, while 341
// for the first does not.
TEST(LinearPaths, AllOrNothing) {
  const Json point = {10, 20, 30, 40, 50, 60};
  struct Case {
    const char* name;
    Json value;
    bool kept;
  } cases[] = {
      {"one path", {{"1", {point, point}}}, true},
      {"bounds included", {{"0", {{0, 180, 163, 335, 220, 335}}}}, true},
      {"missing", nullptr, false},
      {"empty", Json::object(), false},
      {"five values", {{"1", {{1, 2, 3, 4, 5}}}, {"2", {point}}}, false},
      {"text value", {{"1", {{"10", 20, 30, 40, 50, 60}}}}, false},
      {"out of range", {{"1", {{341, 20, 30, 40, 50, 60}}}}, false},
      {"empty path", {{"1", Json::array()}}, false},
      {"key not whole", {{"1.5", {point}}}, false},
      {"key text", {{"first", {point}}}, false},
      {"a list", Json::array({point}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_linear_paths(c.value).has_value(), c.kept) << c.name;
  // Keys are rewritten as plain whole numbers, so "+3" comes out as "3".
  const auto cleaned = clean_linear_paths({{"+3", {point}}});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (Json{{"3", {point}}}));
}

TEST(Messages, ToastPartsOnlyWhenGiven) {
  EXPECT_EQ(toast_message("info", "hi"), (Json{{"level", "info"}, {"message", "hi"}}));
  // An empty id counts as none, but a sticky value of false, as in the next call, counts as given
  // and stays in the message.
  EXPECT_EQ(toast_message("info", "hi", std::string()).contains("id"), false);
  EXPECT_EQ(toast_message("progress", "up", std::string("t1"), false, Json{{"done", 1}, {"total", 2}},
                          std::string("line")),
            (Json{{"level", "progress"},
                  {"message", "up"},
                  {"id", "t1"},
                  {"sticky", false},
                  {"progress", {{"done", 1}, {"total", 2}}},
                  {"sub", "line"}}));
  // A dismissal is itself a toast with an empty text; the id to close travels in "dismiss", not in
  // "id".
  EXPECT_EQ(toast_dismissal("t1"), (Json{{"level", "info"}, {"message", ""}, {"dismiss", "t1"}}));
}

// The suffix is compared without regard to case, and a foreign ending is kept with the scene
// suffix added after it. The stem loses just its last ending.
TEST(SceneFiles, SuffixAndStemRules) {
  EXPECT_EQ(with_scene_suffix("/d/scene.QVSCENE"), "/d/scene.QVSCENE");
  EXPECT_EQ(with_scene_suffix("/d/plan"), "/d/plan.qvscene");
  EXPECT_EQ(with_scene_suffix("/d/plan.json"), "/d/plan.json.qvscene");
  EXPECT_EQ(file_stem("/d/a.b.qvscene"), "a.b");
  EXPECT_EQ(scene_name_or_default(Json{{"name", ""}}), "scene");
  EXPECT_EQ(scene_name_or_default(nullptr), "scene");
  EXPECT_EQ(scene_name_or_default(Json{{"name", "cell"}}), "cell");
}

TEST(SceneFiles, ReadsOnlyRegularFilesUpToTheCap) {
  const auto dir = std::filesystem::temp_directory_path() / ("bridge_read_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "a.qvscene";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the reads below.
  std::ofstream(file) << "{\"targets\": []}";
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(read_scene_file(file).text.value_or(""), "{\"targets\": []}");
  // The file has 15 bytes, so a cap of 4 refuses it as a whole; no shortened text comes back.
  const auto small_cap = read_scene_file(file, 4);
  EXPECT_FALSE(small_cap.text);
  EXPECT_NE(small_cap.error.find("larger"), std::string::npos);
  const auto from_fifo = read_scene_file(fifo);  // would block forever if opened
  EXPECT_FALSE(from_fifo.text);
  EXPECT_NE(from_fifo.error.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_scene_file(dir).text);
  EXPECT_FALSE(read_scene_file(dir / "missing").text);
  std::filesystem::remove_all(dir);
}

TEST(Requests, ParseOnlyObjects) {
  // An empty body is a request without members, whereas valid JSON of another kind, such as [1],
  // is refused like broken text.
  EXPECT_EQ(parse_request(""), Json::object());
  EXPECT_FALSE(parse_request("{bad"));
  EXPECT_FALSE(parse_request("[1]"));
  EXPECT_FALSE(parse_request("\"text\""));
  EXPECT_EQ(parse_request("{\"a\":1}"), (Json{{"a", 1}}));
  EXPECT_EQ(number_of(Json("3.5"), NumberPolicy::page), 3.5);
  // The text must be a number to its last character, so a valid beginning is not enough.
  EXPECT_FALSE(number_of(Json("3.5x"), NumberPolicy::page));
  EXPECT_FALSE(number_of(Json::array(), NumberPolicy::page));
}

// The position comes from the reader's own text, as the scene reader gives it.
TEST(JsonErrorPosition, LineAndColumnOfTheReadersText) {
  struct Case {
    const char* name;
    std::string error;
    // Line and column, both counted from 1: in the first case "oops" follows two blanks on the
    // third line, hence 3 and 3.
    std::optional<std::pair<long long, long long>> at;
  } cases[] = {
      {"a scene reader's syntax error", documents::scene_model::from_json("{\n\"a\": 1,\n  oops}").error,
       std::make_pair(3LL, 3LL)},
      {"plain text", documents::scene_model::from_json("hello").error, std::make_pair(1LL, 1LL)},
      {"a validation error", documents::scene_model::from_json("{\"targets\": 5}").error, std::nullopt},
      {"no column", "parse error at line 4: bad", std::nullopt},
      {"no digits", "parse error at line x, column 2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = json_error_position(c.error);
    ASSERT_EQ(c.at.has_value(), at.has_value()) << c.error;
    if (at) {
      EXPECT_EQ(*c.at, std::make_pair(at->line, at->column)) << c.error;
    }
  }
}

// Poses compared as positions and rotations: the same orientation written
// with other Euler angles agrees.
TEST(AlignTargetPoses, PosesTheirJointsDoNotGiveYieldAndAreNamed) {
  const Json given = {{"xyz_mm", {302, 0, 410}}, {"euler_xyz_deg", {180, 0, 90}}};
  // Takes the solver's place: it returns `given` whatever the joints are, except for the text "no
  // solver", for which it has no pose.
  const JointsPose pose_of = [&](const Json& joints) -> std::optional<Json> {
    if (joints == Json("no solver")) return std::nullopt;
    return given;
  };
  const auto target = [](const char* name, const Json& tcp,
                         const Json& joints = Json::array({1, 2, 3, 4, 5, 6})) {
    return Json{{"name", name}, {"joints_deg", joints}, {"tcp", tcp}};
  };
  // Turning 180 about x and then 90 about z is the same rotation as 180 about y and then -90 about
  // z, so that case must not count as moved although its numbers differ. A pose with two
  // coordinates cannot agree and is replaced.
  struct Case {
    const char* name;
    Json tcp;
    bool moved;
  } cases[] = {
      {"the same pose", given, false},
      {"0.9 mm off", {{"xyz_mm", {302.9, 0, 410}}, {"euler_xyz_deg", {180, 0, 90}}}, false},
      {"the same turn in other angles", {{"xyz_mm", {302, 0, 410}}, {"euler_xyz_deg", {0, 180, -90}}}, false},
      {"the same turn past 180", {{"xyz_mm", {302, 0, 410}}, {"euler_xyz_deg", {-180, 0, 450}}}, false},
      {"2500 mm out", {{"xyz_mm", {2500, 0, 410}}, {"euler_xyz_deg", {180, 0, 90}}}, true},
      {"turned 1 degree", {{"xyz_mm", {302, 0, 410}}, {"euler_xyz_deg", {180, 1, 90}}}, true},
      {"a pose that is none", {{"xyz_mm", {302, 0}}, {"euler_xyz_deg", {180, 0, 90}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = {{"targets", {target("A", c.tcp)}}};
    EXPECT_EQ(align_target_poses(doc, pose_of),
              c.moved ? std::vector<std::string>{"A"} : std::vector<std::string>{});
    // The document is changed in place, and a pose that agrees keeps its own numbers: 302.9 stays
    // 302.9 and is not pulled to 302.
    EXPECT_EQ(doc["targets"][0]["tcp"], c.moved ? given : c.tcp);
  }
  // Left alone: a target without a pose, one whose joints give none, a doc without targets.
  Json doc = {{"targets", {target("none", nullptr), target("x", given, "no solver"), Json(5)}}};
  // The copy shows that an empty list of names also means an untouched document.
  const Json before = doc;
  EXPECT_TRUE(align_target_poses(doc, pose_of).empty());
  EXPECT_EQ(before, doc);
  Json empty = Json::object();
  EXPECT_TRUE(align_target_poses(empty, pose_of).empty());
}

}  // namespace
}  // namespace quorvel::workspace

// The teach executor on a recording controller: segments cut by actions,
// the order of actions and points, the refusals and the statistics.
#include "execution/teach_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/console.h"
#include "common/py_format.h"
#include "tests/execution/fake_controller.h"

namespace quorvel::execution {
namespace {

namespace tm = documents::teach_model;
using testing::FakeController;

// Builds recordings in which joint 1 climbs by 0.1 degrees per row and plays them through the
// teach executor on the recording controller. The first test checks the cutting by
// teach_segments() alone and then the same cut in a full run, where the order of tool calls and
// stream segments shows in the controller's list. The other tests read the progress messages, the
// console lines and the terminal signals. The fixture collects messages and signals across runs,
// so a test with several runs sees them one after another.
tm::Rows ramp(int n) {
  tm::Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back({180 + i * 0.1, 90, 83, 30, 110, 30});
  return rows;
}

struct TeachRun : ::testing::Test {
  std::shared_ptr<can::ManualClock> clock = std::make_shared<can::ManualClock>(true);
  std::shared_ptr<FakeController> arm = std::make_shared<FakeController>(clock);
  std::vector<Json> progress;
  // Not cleared between runs; the test of the refusals relies on finding one entry for each of its
  // three runs.
  std::vector<std::string> ends;
  Outcome run(TeachExecutor& ex) {
    RunCallbacks cb;
    cb.progress = [&](const std::string& t) { progress.push_back(Json::parse(t)); };
    cb.finished_ok = [&] { ends.push_back("finished"); };
    cb.failed = [&](const std::string& e) { ends.push_back("failed: " + e); };
    cb.stopped = [&] { ends.push_back("stopped"); };
    return ex.run(cb);
  }
};

TEST_F(TeachRun, ActionsCutTheRecordingIntoSegmentsThatShareTheirBoundary) {
  // Listed out of order on purpose: the positions are 80, 40, 40, 0 and 119. The cutter is given
  // them sorted, while the executor receives this raw list.
  const Json actions =
      Json::parse(R"([{"type":"vacuum","at":80,"state":"on"},{"type":"wait","at":40,"seconds":0.5},
                                       {"type":"gripper","at":40,"angle_deg":30.7},{"type":"vacuum","at":0,"state":"off"},
                                       {"type":"vacuum","at":119,"state":"off"}])");
  const auto segs = teach_segments(ramp(120), 50, 1.0, tm::sorted_actions(actions));
  // The cuts at 40 and 80 give rows 0 to 40, 40 to 80 and 80 to 119, which is 41, 41 and 40
  // points. The boundary rows belong to both neighbours.
  ASSERT_EQ(3u, segs.size());
  EXPECT_EQ(41u, segs[0].play.points.size());
  EXPECT_EQ(41u, segs[1].play.points.size());
  EXPECT_EQ(40u, segs[2].play.points.size());
  EXPECT_EQ(1u, segs[0].before.size()) << "the action at 0 runs first and cuts nothing";
  EXPECT_EQ(2u, segs[1].before.size()) << "two actions at 40 make one cut";
  EXPECT_EQ(1u, segs[2].after.size());

  // Created before the run so that the lines printed during it can be searched below.
  LineCapture out;
  TeachOptions o;
  o.actions = actions;
  TeachExecutor ex(arm, ramp(120), o);
  EXPECT_EQ(Outcome::finished, run(ex));
  // Joint moves are filtered out, leaving the order of tool calls against segments. The wait at 40
  // makes no call, and the gripper angle 30.7 is cut to 30.
  std::vector<std::string> tools;
  for (const auto& c : arm->calls)
    if (c.rfind("joint", 0) != 0) tools.push_back(c);
  EXPECT_THAT(tools, ::testing::ElementsAre("vacuum off", "segment", "servo 30", "segment", "vacuum on",
                                            "segment", "vacuum off"));
  const Json& done = progress.back();
  EXPECT_EQ("finished", done["state"]);
  // 120 recorded rows plus the two boundary rows that are sent twice.
  EXPECT_EQ(122, done["total"]);
  // 119 intervals of 20 ms make 2.38 s, and the wait adds 0.5 s: 2.88 s in all. The doubled
  // boundary rows add no time.
  EXPECT_NEAR(119 * 0.02 + 0.5, done["planned_s"].get<double>(), 1e-9);
  EXPECT_EQ(20.0, done["dt_ms"]);
  EXPECT_TRUE(out.contains("轨迹加密：120 → 122 点 @ 20.0ms（1.00×）"));
  EXPECT_TRUE(out.contains("示教动作：5 条，切成 3 段，停顿共 0.5s"));
}

TEST_F(TeachRun, TheDensifyLineShowsTheSpeedWithTwoDecimals) {
  // The ramp moves slowly enough for every speed here; each one below 1
  // densifies the recording.
  for (const auto& [speed, shown] : {std::pair{0.5, "0.50"}, {0.333, "0.33"}, {0.257, "0.26"}}) {
    SCOPED_TRACE(shown);
    // Keeps the messages to those of the current speed, so the totals read below cannot come from
    // an earlier pass.
    progress.clear();
    LineCapture out;
    TeachOptions o;
    o.speed = speed;
    TeachExecutor ex(arm, ramp(120), o);
    ASSERT_EQ(Outcome::finished, run(ex));
    const Json& done = progress.back();
    // The point count and the interval are taken from the finished message, so this check pins the
    // wording and the rounded speed, such as 0.257 shown as 0.26, but not how densely the points
    // are placed.
    EXPECT_TRUE(out.contains("轨迹加密：120 → " + done["total"].dump() + " 点 @ " +
                             format_value(done["dt_ms"]) + "ms（" + shown + "×）"))
        << done.dump();
  }
}

TEST_F(TeachRun, RunningMessagesEvery25PointsThenTheStatistics) {
  TeachExecutor ex(arm, ramp(100), {});
  run(ex);
  std::vector<std::string> texts;
  // Joins text and index, for instance "0.5s@25": at 20 ms a point, 25 points take half a second.
  for (const auto& m : progress) texts.push_back(m["message"].get<std::string>() + "@" + m["index"].dump());
  EXPECT_THAT(texts, ::testing::ElementsAre("goto_start@-1", "start@0", "0.5s@25", "1.0s@50", "1.5s@75",
                                            "2.0s@100", "done@100"));
  // Time on the manual clock passes by waiting and not by computing, so no point can fall behind
  // its schedule.
  EXPECT_EQ(0, progress.back()["late_points"]);
}

TEST_F(TeachRun, RefusalsEndTheRunBeforeItStreams) {
  // A single row has no interval to play, so it is refused as too short.
  TeachExecutor short_one(arm, ramp(1), {});
  run(short_one);
  tm::Rows low = ramp(10);
  // Puts one row of joint 1 below zero; the message must name that joint and count one point.
  low[3][0] = -0.5;
  TeachExecutor below(arm, low, {});
  run(below);
  // Set after the first two runs, which would otherwise end as stopped instead of showing their
  // own refusals.
  arm->estop = true;
  TeachExecutor refused(arm, ramp(10), {});
  run(refused);
  ASSERT_EQ(3u, ends.size());
  EXPECT_EQ("failed: teach trajectory too short", ends[0]);
  EXPECT_NE(std::string::npos, ends[1].find("关节1 有 1 点低于下限 0°")) << ends[1];
  EXPECT_EQ("stopped", ends[2]) << "the emergency stop is seen before the move";
}

TEST_F(TeachRun, AStopBetweenPointsEndsTheStream) {
  TeachExecutor ex(arm, ramp(100), {});
  RunCallbacks cb;
  cb.progress = [&](const std::string& t) {
    // The stop is requested from inside the progress callback at the first periodic message, a
    // quarter of the way through the 100 points. The fixture's run() is not used because its
    // callback has no access to the executor.
    if (Json::parse(t)["index"] == 25) ex.request_stop();
  };
  cb.stopped = [&] { ends.push_back("stopped"); };
  cb.finished_ok = [&] { ends.push_back("finished"); };
  EXPECT_EQ(Outcome::stopped, ex.run(cb));
  EXPECT_THAT(ends, ::testing::ElementsAre("stopped"));
}

}  // namespace
}  // namespace quorvel::execution

// The rules of a teaching period and of a play request: the time limit, the
// recording buffer with its live peaks, the processing of a recording and
// the checks of a play request.
#include "execution/teach_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::execution {
namespace {

namespace tm = documents::teach_model;

// Checks the rules around teaching without a controller or a clock: sample times are passed in as
// plain numbers and results come back as values or JSON. HOME is the resting pose from which the
// samples are built, so a test moves just the joints it is about. The tests follow a recording's
// life, from the time limit through the filling buffer with its live peaks to the processed
// result. They end with the request to play it back, where refusals and the speed cap are checked.
constexpr tm::Row HOME = {180, 90, 83, 30, 110, 30};

TEST(TeachLimit, TheAskedDurationIsClampedIntoOneToThreeHundredSeconds) {
  struct Case {
    double asked, duration, limit;
  } cases[] = {
      {0.2, 0.2, 1.0},
      {1000, 1000, 300.0},
      {45.5, 45.5, 45.5},
      {-3, -3, 1.0},
      {std::numeric_limits<double>::quiet_NaN(), 60.0, 60.0},
      {std::numeric_limits<double>::infinity(), 60.0, 60.0},
  };
  // The two functions differ: teach_duration() keeps finite values as asked, even -3 or 1000, and
  // replaces NaN and infinity by 60. teach_limit_s() then holds the result between 1 and 300, so
  // -3 gives 1.
  for (const auto& c : cases) {
    EXPECT_EQ(c.duration, teach_duration(c.asked)) << c.asked;
    EXPECT_EQ(c.limit, teach_limit_s(c.asked)) << c.asked;
  }
}

TEST(TeachBuffer, KeepsTheFirstTwelveThousandSamples) {
  TeachBuffer b;
  for (std::size_t i = 0; i < TEACH_MAX_SAMPLES; ++i) ASSERT_TRUE(b.add(i * 0.005, HOME)) << i;
  EXPECT_TRUE(b.full());
  // The refused sample carries a far later time, so the checks below would show it if it had
  // replaced the last one or been appended.
  EXPECT_FALSE(b.add(1e6, HOME));
  EXPECT_EQ(TEACH_MAX_SAMPLES, b.size());
  EXPECT_DOUBLE_EQ((TEACH_MAX_SAMPLES - 1) * 0.005, b.samples().back().t);
}

TEST(TeachBuffer, LivePeaksSpanFiveSamplesInMotorRpmWithTheMargin) {
  // Joint 1 turns at 10 deg/s (ratio 25): 10 / 360 x 60 x 25 x 1.2 = 50 rpm.
  // Joint 5 turns at 300 deg/s (ratio 4): 300 / 6 x 4 x 1.2 = 240 rpm, over 200.
  TeachBuffer b;
  // Six samples 0.01 s apart: the last lies five steps, or 0.05 s, after the first, and that is
  // when a speed first appears.
  for (int i = 0; i <= 5; ++i) {
    tm::Row q = HOME;
    q[0] += 10 * 0.01 * i;
    // Joint 5 turns backwards, which checks that the peak uses the size of the speed and not its
    // sign.
    q[4] -= 300 * 0.01 * i;
    b.add(0.01 * i, q);
    if (i < 5) {
      EXPECT_EQ(0.0, b.peak_rpm()[0]) << "five samples span nothing yet";
    }
  }
  EXPECT_NEAR(50.0, b.peak_rpm()[0], 1e-9);
  EXPECT_NEAR(240.0, b.peak_rpm()[4], 1e-9);
  EXPECT_EQ(0.0, b.peak_rpm()[1]);
  // Joints are numbered from 1 here, so index 4 is reported as 5. Joint 1, at 50 rpm, is not
  // listed.
  EXPECT_EQ(Json::array({5}), b.over_joints());

  // Samples without time between them count nothing; the peak stays.
  const tm::Row last = b.samples().back().q;
  // All ten repeat the last time stamp. After them, looking five samples back spans zero time, so
  // the jump that follows must neither divide by zero nor raise the peak.
  for (int i = 0; i < 10; ++i) b.add(0.05, last);
  b.add(0.05, HOME);  // a jump back within no time at all
  EXPECT_NEAR(240.0, b.peak_rpm()[4], 1e-9);
  // Clearing drops the peaks together with the samples, so the list of fast joints is empty again.
  b.clear();
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(Json::array(), b.over_joints());
}

TEST(TeachState, RemainingTimeIsRoundedAndNeverNegative) {
  // The remaining 12.34 s are shown with one decimal as 12.3.
  EXPECT_EQ(Json::parse(R"({"active":true,"mode":"record","remaining_s":12.3,"count":7,"over_joints":[2]})"),
            teach_state_message(true, "record", 12.34, 7, Json::array({2})));
  // A time already overrun by half a second is reported as 0.0.
  EXPECT_EQ(0.0, teach_state_message(true, "point", -0.5, 0, Json::array())["remaining_s"]);
}

// Samples every 0.01 s from 0 to span, all at HOME unless `move` changes them.
std::vector<tm::Sample> still_samples(double span) {
  std::vector<tm::Sample> out;
  // The tolerance keeps the last sample when k * 0.01 lands slightly above the span: for 3.0, k
  // runs from 0 to 300.
  for (int k = 0; k * 0.01 <= span + 1e-9; ++k) out.push_back({k * 0.01, HOME});
  return out;
}

TEST(ProcessRecording, AStillRecordingKeepsItsWholeSpanAt50Hz) {
  const auto samples = still_samples(3.0);  // 301 samples, nothing trimmed
  const ProcessedRecording r = process_recording(samples, "manual", false);
  const Json& m = r.message;
  EXPECT_EQ(true, m["ok"]);
  EXPECT_EQ("manual", m["reason"]);
  EXPECT_EQ(50.0, m["hz"]);
  ASSERT_EQ(151u, m["points"].size()) << "floor(3.0 / 0.02) + 1";
  // Points leave as text, six joint values with two decimals each.
  EXPECT_EQ("180.00,90.00,83.00,30.00,110.00,30.00", m["points"][0]);
  EXPECT_EQ(3.0, m["duration_s"]);
  EXPECT_EQ(Json::array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}), m["peak_rpm"]);
  // Nothing moves, so the motors set no limit and full speed is allowed.
  EXPECT_EQ(1.0, m["max_safe_speed"]);
  EXPECT_FALSE(m.contains("warning"));
  ASSERT_EQ(2u, r.log.size());
  EXPECT_EQ("log_viz_teach_timing", r.log[0].key);
  EXPECT_EQ(301, r.log[0].values["n"]);
  EXPECT_EQ(3.0, r.log[0].values["raw"]);
  // Compares the whole line, including the raw count of 301 beside the 151 resampled points.
  EXPECT_EQ((LogLine{"log_viz_teach_saved",
                     {{"raw", 301},
                      {"n", 151},
                      {"s", 3.0},
                      {"rpm", Json::array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0})},
                      {"safe", 1.0}}}),
            r.log[1]);
}

TEST(ProcessRecording, ShortRecordingsAreDroppedAndAFullBufferIsReported) {
  struct Case {
    const char* name;
    double span;  // s; < 0: no samples at all
    bool hit_limit;
    bool ok;
    std::size_t points;
  } cases[] = {
      {"fifteen rows", 0.28, false, false, 0}, {"nineteen rows", 0.36, false, false, 0},
      {"twenty rows", 0.38, false, true, 20},  {"no samples", -1, false, false, 0},
      {"full buffer", 1.0, true, true, 51},
  };
  // The shortest recording kept has 20 rows after resampling to 20 ms: 0.36 s gives 18 + 1 = 19
  // and is dropped, 0.38 s gives 19 + 1 = 20 and is kept.
  for (const auto& c : cases) {
    // The negative span stands for a recording without samples.
    const auto samples = c.span < 0 ? std::vector<tm::Sample>{} : still_samples(c.span);
    const ProcessedRecording r = process_recording(samples, "timeout", c.hit_limit);
    EXPECT_EQ(c.ok, r.message["ok"]) << c.name;
    EXPECT_EQ(c.points, r.message["points"].size()) << c.name;
    if (!c.ok) {
      EXPECT_EQ("too_short", r.message["error"]) << c.name;
      EXPECT_EQ(0.0, r.message["duration_s"]) << c.name;
      EXPECT_FALSE(r.message.contains("peak_rpm")) << c.name;
      EXPECT_EQ("log_viz_teach_too_short", r.log.back().key) << c.name;
      EXPECT_EQ(samples.size(), r.log.back().values["raw"]) << c.name;
    }
    // The warning must be present exactly when the limit was hit, so its absence is checked too.
    EXPECT_EQ(c.hit_limit, r.message.contains("warning")) << c.name;
    bool logged_limit = false;
    // Searches the whole log, because the position of this line is not part of the rule.
    for (const auto& line : r.log) logged_limit |= line.key == "log_viz_teach_sample_limit";
    EXPECT_EQ(c.hit_limit, logged_limit) << c.name;
    if (c.hit_limit) {
      EXPECT_EQ("sample_limit", r.message["warning"]);
      EXPECT_EQ(TEACH_MAX_SAMPLES, r.message["max_samples"]);
    }
  }
}

// Rows whose joint 5 (ratio 4) steps 10 degrees per 20 ms: 10 / 0.02 x 1.2
// deg/s = 400 rpm at speed 1, so the motors follow at most speed 0.5.
Json fast_points() {
  // The fifth value alone changes, so joint 5 by itself decides the speed cap.
  return Json::array(
      {"180,90,83,30,100,30", "180,90,83,30,110,30", "180,90,83,30,120,30", "180,90,83,30,130,30"});
}

TEST(PlayRequest, RefusesWhatCouldNotBePlayedSafely) {
  // Two valid points, the fewest that pass, so that each case using them fails on its other field.
  // They also set the action range: the last index is 1.
  const Json two = Json::array({"180,90,83,30,110,30", "181,90,83,30,110,30"});
  struct Case {
    const char* name;
    Json request;
    std::string error;
  } cases[] = {
      {"no points", Json::object(), "teach too short"},
      {"null points", {{"points", nullptr}}, "teach too short"},
      {"one point", {{"points", {"180,90,83,30,110,30"}}}, "teach too short"},
      {"a short point", {{"points", {"1,2,3", "1,2,3"}}}, "teach point must have 6 values: '1,2,3'"},
      {"points not a list", {{"points", "180,90"}}, "teach points must be a list"},
      {"negative hz", {{"points", two}, {"hz", -5}}, "hz -5 out of range [1, 500]"},
      {"tiny hz", {{"points", two}, {"hz", 1e-6}}, "hz 1e-06 out of range [1, 500]"},
      {"hz over 500", {{"points", two}, {"hz", 501}}, "hz 501 out of range [1, 500]"},
      {"hz as text", {{"points", two}, {"hz", "50"}}, "hz 50 out of range [1, 500]"},
      {"hz as boolean", {{"points", two}, {"hz", true}}, "hz True out of range [1, 500]"},
      {"speed over 1", {{"points", two}, {"speed", 2}}, "speed 2 out of range [0.1, 1.0]"},
      {"speed below 0.1", {{"points", two}, {"speed", 0.05}}, "speed 0.05 out of range [0.1, 1.0]"},
      {"negative speed", {{"points", two}, {"speed", -1.0}}, "speed -1.0 out of range [0.1, 1.0]"},
      {"action past the end",
       {{"points", two}, {"actions", {{{"type", "wait"}, {"at", 5}, {"seconds", 1}}}}},
       "action 1: at 5 out of range [0, 1]"},
      {"actions not a list", {{"points", two}, {"actions", "wait"}}, "actions must be a list"},
  };
  for (const auto& c : cases) {
    const PlayCheck r = check_play_request(c.request);
    EXPECT_FALSE(r.plan) << c.name;
    // The full text is compared, including how the bad value is printed: true appears as True and
    // 1e-6 as 1e-06.
    EXPECT_EQ(c.error, r.error) << c.name;
  }
}

TEST(PlayRequest, DefaultsAndTheSpeedCap) {
  struct Case {
    const char* name;
    Json request;
    double hz, speed, cap;
    bool capped, loop;
    std::size_t actions;
  } cases[] = {
      {"defaults", {{"points", fast_points()}}, 50.0, 0.5, 0.5, true, false, 0},
      {"zero hz and speed take the defaults",
       {{"points", fast_points()}, {"hz", 0}, {"speed", 0}},
       50.0,
       0.5,
       0.5,
       true,
       false,
       0},
      {"below the cap", {{"points", fast_points()}, {"speed", 0.3}}, 50.0, 0.3, 0.5, false, false, 0},
      {"exactly the cap", {{"points", fast_points()}, {"speed", 0.5}}, 50.0, 0.5, 0.5, false, false, 0},
      // At 25 Hz the same rows need half the speed: the cap is 1.0.
      {"slower recording",
       {{"points", fast_points()}, {"hz", 25}, {"speed", 1.0}},
       25.0,
       1.0,
       1.0,
       false,
       false,
       0},
      {"looping with actions",
       {{"points", fast_points()},
        {"speed", 0.2},
        {"loop", true},
        {"actions", {{{"type", "vacuum"}, {"at", 3}, {"state", "on"}}}}},
       50.0,
       0.2,
       0.5,
       false,
       true,
       1},
  };
  // The played speed is the asked one held to the cap, and capped tells whether it was lowered.
  // Asking for exactly 0.5 is not a cut. At 25 Hz each row lasts 40 ms, which halves 400 rpm to
  // 200 and raises the cap to 1.0.
  for (const auto& c : cases) {
    const PlayCheck r = check_play_request(c.request);
    // Has to hold before the plan is read below; the error text is printed if it does not.
    ASSERT_TRUE(r.plan) << c.name << ": " << r.error;
    EXPECT_EQ(4u, r.plan->rows.size()) << c.name;
    EXPECT_EQ(c.hz, r.plan->hz) << c.name;
    // Speed and cap come from a calculation, so they get a tolerance, while the rate is passed
    // through and compared exactly.
    EXPECT_NEAR(c.speed, r.plan->speed, 1e-12) << c.name;
    EXPECT_NEAR(c.cap, r.plan->cap, 1e-12) << c.name;
    EXPECT_EQ(c.capped, r.plan->capped) << c.name;
    EXPECT_EQ(c.loop, r.plan->loop) << c.name;
    EXPECT_EQ(c.actions, r.plan->actions.size()) << c.name;
  }
}

TEST(Fixed2, ShowsTwoDecimals) {
  EXPECT_EQ("1.00", fixed2(1.0));
  EXPECT_EQ("0.42", fixed2(0.42));
  // The third decimal is rounded and not cut: 12.3456 gives 12.35.
  EXPECT_EQ("12.35", fixed2(12.3456));
}

}  // namespace
}  // namespace quorvel::execution

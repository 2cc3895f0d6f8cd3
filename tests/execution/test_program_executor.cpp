// The program executor on a recording controller and a clock that moves only
// by the executor's own sleeps.
#include "execution/program_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/execution/fake_controller.h"

namespace quorvel::execution {
namespace {

using ::testing::ElementsAre;
using testing::FakeController;

// What a run reported, in order: the progress texts' state/index/message and
// the terminal signal.
struct Recorded {
  // Kept as parsed JSON so tests can also check fields that summary() leaves out, such as eta_s
  // and cycle.
  std::vector<Json> progress;
  // A list and not a single value, so a run that signalled its end twice would be noticed.
  std::vector<std::string> ends;  // "finished", "failed: ...", "stopped"
  Outcome outcome{};
  // Joins three fields of each message into one string: state running, index 0 and message joint
  // give "running 0 joint". The typed get calls throw if a field has another type, which fails the
  // test.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& m : progress)
      out.push_back(m["state"].get<std::string>() + " " + std::to_string(m["index"].get<long long>()) + " " +
                    m["message"].get<std::string>());
    return out;
  }
};

// Holds the clock and the controller that the tests share. Several tests replace arm to get an
// empty call list and a plan count of 0; the new one sits on the same clock, so time runs on from
// the earlier run.
class ProgramRun : public ::testing::Test {
 protected:
  std::shared_ptr<can::ManualClock> clock = std::make_shared<can::ManualClock>(true);
  std::shared_ptr<FakeController> arm = std::make_shared<FakeController>(clock);

  // The callbacks refer to the local r, so they are valid just until this function returns;
  // ex.run() has to be finished with them by then.
  Recorded run(ProgramExecutor& ex) {
    Recorded r;
    RunCallbacks cb;
    cb.progress = [&](const std::string& t) { r.progress.push_back(Json::parse(t)); };
    cb.finished_ok = [&] { r.ends.push_back("finished"); };
    cb.failed = [&](const std::string& e) { r.ends.push_back("failed: " + e); };
    cb.stopped = [&] { r.ends.push_back("stopped"); };
    r.outcome = ex.run(cb);
    return r;
  }
  // Uses the controller that arm points to at the moment of the call, so replace arm first. Tests
  // that stop a run build their own executor and use the other overload, because they need a
  // handle for request_stop().
  Recorded run(const Json& program, ProgramOptions o = {}) {
    ProgramExecutor ex(arm, program, std::move(o));
    return run(ex);
  }
  // Joint 1 is the one that varies, because the recorded call shows that joint alone: 100 and 120
  // tell two waypoints apart.
  static Json joint(double j1, Json extra = Json::object()) {
    Json wp = {{"motion", "joint"}, {"joints_deg", {j1, 90, 83, 30, 110, 30}}, {"speed_ratio", 0.5}};
    for (auto& [k, v] : extra.items()) wp[k] = v;
    return wp;
  }
  // The step size of 5 is what later appears in the recorded "ik xyz 5".
  static Json linear(Json extra = Json::object()) {
    Json wp = {{"motion", "linear"},
               {"joints_deg", {180, 90, 83, 30, 110, 30}},
               {"pose", {{"xyz_mm", {300, 0, 400}}, {"euler_xyz_deg", {0, 0, 0}}}},
               {"step_size_mm", 5}};
    // Merged last, so an extra replaces a default of the same name: passing pose as null removes
    // the pose set above.
    for (auto& [k, v] : extra.items()) wp[k] = v;
    return wp;
  }
  static Json program(Json waypoints) { return {{"format", "quorvel1-program"}, {"waypoints", waypoints}}; }
  // The rows are all equal, since the tests look at how many steps go into each batch and not at
  // where they lead.
  static std::vector<valdris::Joints6> rows(int n) {
    return std::vector<valdris::Joints6>(n, {180, 90, 83, 30, 110, 30});
  }
};

TEST_F(ProgramRun, AJointProgramReportsItsStepsThenFinishes) {
  arm->move_time = 1.234;
  const Recorded r = run(program({joint(100)}));
  EXPECT_THAT(r.summary(),
              ElementsAre("running -1 start", "running 0 joint", "running -1 goto_start", "finished 1 done"));
  // The message rounds 1.234 to 1.23, while the wait checked below must cover the unrounded time.
  EXPECT_EQ(1.23, r.progress[2]["eta_s"]);
  EXPECT_EQ(1, r.progress[2]["cycle"]);
  EXPECT_THAT(r.ends, ElementsAre("finished"));
  EXPECT_THAT(arm->calls, ElementsAre("joint 100 @0.5"));
  EXPECT_GE(clock->seconds(), 1.234) << "the move time is waited out";
}

TEST_F(ProgramRun, ToolStepsFollowTheMoveAndAFailingOneFailsTheRun) {
  // 45.9 arrives as "servo 45": the angle is cut and not rounded. The pause makes no controller
  // call, so it is absent from the list.
  Recorded r = run(program({joint(100, {{"vacuum", "on"}, {"servo_angle", 45.9}, {"pause_s", 0.5}})}));
  EXPECT_THAT(arm->calls, ElementsAre("joint 100 @0.5", "vacuum on", "servo 45"));
  EXPECT_THAT(r.ends, ElementsAre("finished"));

  arm->calls.clear();
  // The second waypoint, at joint 120, is there to show that it is not reached after this throw.
  arm->throw_on["vacuum off"] = "tool controller silent";
  r = run(program({joint(100, {{"vacuum", "off"}}), joint(120)}));
  EXPECT_THAT(r.ends, ElementsAre("failed: waypoint 1: vacuum off failed: tool controller silent"));
  EXPECT_THAT(arm->calls, ElementsAre("joint 100 @0.5", "vacuum off"))
      << "nothing after the failed tool step";
  EXPECT_EQ("running", r.progress.back()["state"]) << "no finished message";
}

TEST_F(ProgramRun, FailuresNameTheWaypoint) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    Json waypoints;
    std::string end;
  } cases[] = {
      {"refused joint move", [&] { arm->estop = true; }, Json::array({joint(100)}), "stopped"},
      {"no pose", [] {}, Json::array({joint(100), linear({{"pose", nullptr}})}),
       "failed: waypoint 2: linear waypoint has no pose"},
      {"no line", [&] { arm->no_linear_path = true; }, Json::array({linear()}),
       "failed: waypoint 1: no full linear IK solution"},
      {"missing joints", [] {}, Json::array({Json{{"motion", "joint"}}}), ""},
  };
  // Each case gets a fresh controller, so flags set by one do not leak into the next.
  for (auto& c : cases) {
    arm = std::make_shared<FakeController>(clock);
    // The set-up lambdas reach arm through the fixture when they are called, so they change the
    // controller made just above and not the one in place when the table was built.
    c.set_up();
    const Recorded r = run(program(c.waypoints));
    // Exactly one terminal signal is required, which also makes the ends[0] below valid.
    ASSERT_EQ(1u, r.ends.size()) << c.name;
    // An empty expectation means that the wording is left open; rfind with position 0 then tests
    // for the prefix "failed: ".
    if (c.end.empty())
      EXPECT_EQ(0u, r.ends[0].rfind("failed: ", 0)) << c.name << ": " << r.ends[0];
    else
      EXPECT_EQ(c.end, r.ends[0]) << c.name;
  }
  // Refused without the emergency stop: the joint move's own failure.
  arm = std::make_shared<FakeController>(clock);
  // The controller answers a negative time here as it does under an emergency stop; with estop
  // clear the run must end as failed and not as stopped.
  arm->move_time = -1;
  EXPECT_THAT(run(program({joint(100)})).ends,
              ElementsAre("failed: waypoint 1: joint move rejected (range/estop)"));
}

TEST_F(ProgramRun, ALinearWaypointIsPlannedFirstThenRunInBatchesOfTen) {
  ProgramOptions o;
  // Keyed by the 0-based waypoint index. With this path at hand no "ik" call is made, and 25 rows
  // go out as 10 + 10 + 5.
  o.linear_paths[0] = rows(25);
  Recorded r = run(program({linear()}), o);
  EXPECT_THAT(arm->calls, ElementsAre("batch 10", "batch 10", "batch 5"));
  EXPECT_THAT(r.summary(), ElementsAre("running -1 start", "running 0 linear", "finished 1 done"))
      << "no goto_start";

  // Without a precomputed path the controller solves the line, in "xyz".
  arm = std::make_shared<FakeController>(clock);
  // Three rows are fewer than a full batch, so they go out as one "batch 3".
  arm->linear_path = rows(3);
  r = run(program({linear()}));
  EXPECT_THAT(arm->calls, ElementsAre("ik xyz 5", "batch 3"));

  // A refused 7th plan fails before any step moved.
  arm = std::make_shared<FakeController>(clock);
  // Index 6 is the seventh of the 25 plans. Seven plans asked and an empty call list together show
  // that planning ends at the refusal and comes entirely before motion.
  arm->refuse_plan_at = 6;
  r = run(program({linear()}), o);
  EXPECT_THAT(r.ends, ElementsAre("failed: waypoint 1: linear step time calc failed (range/estop)"));
  EXPECT_TRUE(arm->calls.empty());
  EXPECT_EQ(7, arm->plans_asked());

  // The emergency stop during the second batch keeps the third from going out.
  arm = std::make_shared<FakeController>(clock);
  // The hook takes a raw pointer, because a shared pointer stored inside the controller it points
  // to would keep that controller alive for good.
  arm->on_call = [a = arm.get()](const std::string& call) {
    // The call is already listed when the hook runs, so a size of 2 means the second batch. It
    // still counts as sent; the stop shows in the missing "batch 5".
    if (call == "batch 10" && a->calls.size() == 2) a->estop = true;
  };
  r = run(program({linear()}), o);
  EXPECT_THAT(arm->calls, ElementsAre("batch 10", "batch 10"));
  EXPECT_THAT(r.ends, ElementsAre("stopped"));
}

// Time that moves by each sleep, noting the slices and calling a hook after each.
struct SliceClock final : can::Clock {
  Duration t{0};
  std::vector<double> slices;
  // Receives the time after the sleep, since t is advanced before the call.
  std::function<void(double now_s)> after_sleep;
  Duration now() const override { return t; }
  // Returns at once, so a pause of seconds costs no real time and the end time is the exact sum of
  // the slices.
  void sleep_for(Duration span) override {
    t += span;
    slices.push_back(can::duration_to_seconds(span));
    if (after_sleep) after_sleep(seconds());
  }
};

TEST_F(ProgramRun, AStopDuringAPauseEndsTheRunWithinASlice) {
  auto sliced = std::make_shared<SliceClock>();
  arm = std::make_shared<FakeController>(sliced);
  // Built before the hook, which holds a reference to it. The run uses the controller made on the
  // slicing clock, not the fixture's manual one.
  ProgramExecutor ex(arm, program({joint(100, {{"pause_s", 2.5}, {"vacuum", "on"}})}));
  // That is 2.3 s. Unstopped, the pause would last until 1.0 + 2.5 = 3.5 s, so an executor that
  // slept it in one piece would miss the limit below.
  const double stop_at = 1.0 + 1.3;  // the move time, then 1.3 s into the pause
  sliced->after_sleep = [&](double now) {
    if (now >= stop_at) ex.request_stop();
  };
  const Recorded r = run(ex);
  EXPECT_THAT(r.ends, ElementsAre("stopped"));
  EXPECT_LT(sliced->seconds(), stop_at + SLICE_S + 1e-9) << "seen within one slice";
  // Covers the wait for the move as well as the pause: no sleep may be longer than a slice, or a
  // stop could go unseen for longer.
  for (double s : sliced->slices) EXPECT_LE(s, SLICE_S + 1e-12);
  EXPECT_THAT(arm->calls, ElementsAre("joint 100 @0.5", "vacuum on")) << "the pause follows the tool steps";
}

TEST_F(ProgramRun, ALoopMarksEveryPassAndEndsOnlyByStop) {
  ProgramExecutor* running = nullptr;
  ProgramOptions o;
  o.loop = true;
  // With no move time, the slice per pass is what moves the clock, and it keeps the loop from
  // spinning without a wait.
  arm->move_time = 0;  // a pass that takes no time still sleeps a slice
  ProgramExecutor ex(arm, program({joint(100), joint(120)}), o);
  running = &ex;
  int joints = 0;
  arm->on_call = [&](const std::string&) {
    // Two moves per pass put the sixth at the end of the third pass. The stop is set during that
    // move, so "loop 1" and "loop 2" are reported and no "loop 3" follows.
    if (++joints == 6) running->request_stop();
  };
  const Recorded r = run(ex);
  EXPECT_THAT(r.summary(), ElementsAre("running -1 start", "running 0 joint", "running -1 goto_start",
                                       "running 1 joint", "running -1 loop 1", "running 0 joint",
                                       "running -1 goto_start", "running 1 joint", "running -1 loop 2",
                                       "running 0 joint", "running -1 goto_start", "running 1 joint"));
  // Message 6 is the goto_start of the second pass; passes are counted from 1.
  EXPECT_EQ(2, r.progress[6]["cycle"]);
  EXPECT_THAT(r.ends, ElementsAre("stopped"));
  // Two passes were completed before the stop, hence two slices; the small tolerance absorbs
  // rounding.
  EXPECT_GE(clock->seconds(), 2 * SLICE_S - 1e-9) << "a slice per pass";
}

TEST_F(ProgramRun, TheProgramIsCopiedAtConstruction) {
  Json doc = program({joint(100)});
  ProgramExecutor ex(arm, doc);
  // Changes the caller's document after construction. If the executor kept a reference, a "joint
  // 120" call would show up.
  doc["waypoints"].push_back(joint(120));
  run(ex);
  EXPECT_THAT(arm->calls, ElementsAre("joint 100 @0.5"));
}

}  // namespace
}  // namespace quorvel::execution

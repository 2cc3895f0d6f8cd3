// The kinematics worker's jobs without a thread: coalescing on a queue
// driven step by step, request checks, the jobs on the real IK library, the
// page-waypoint conversion, the simulation segments and the progress
// throttle on a scripted clock.
#include "workspace/kinematics_jobs.h"

#include <cmath>
#include <filesystem>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "robot_model/self_collision.h"
#include "tests/ik_solver/real_library.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using robot_model::KinematicsService;
using robot_model::KinematicsServiceOptions;
using ::testing::HasSubstr;

// Joint angles in degrees. The tests use this pose as solver seed, as the start of moves and, in
// the workspace sweep, for the joints that stand still.
constexpr Joints HOME = {180, 90, 83, 30, 110, 30};

// A service without a library: every solver call is "no_dll".
KinematicsService& no_library_service() {
  // Built on the first call and kept until the program ends, so the pointer that
  // no_library_context() puts into a JobContext stays valid. The null is the place of the
  // self-collision model, which the RealJobs fixture fills in.
  static KinematicsService service(
      KinematicsServiceOptions{[] { return std::string("/nonexistent/libmervane.so"); }, {}, nullptr});
  return service;
}

JobContext no_library_context() {
  // The members are the service, a source of joint angles and a clock. The clock stays empty here,
  // while RealJobs passes one that it advances itself.
  return {&no_library_service(), [] { return HOME; }, {}};
}

// What a queue gave out, in the order it was emitted. Answers to dropped jobs are in `results`
// too, next to the computed ones.
struct Drained {
  std::vector<std::pair<std::string, Json>> results;
  std::vector<Json> progress;
};

// Runs the queue to its stop marker on this thread.
Drained drain(JobQueue& queue, const JobRunner& runner) {
  // The marker goes in behind the waiting jobs, so these are answered first and the loop then ends
  // instead of waiting for more work.
  queue.push_stop();
  Drained d;
  // process_next() handles one step per call and returns false at the stop marker. The work is
  // done in the condition, which is why the body is empty.
  while (process_next(
      queue, runner, [&](const std::string& k, const Json& a) { d.results.emplace_back(k, a); },
      [&](const std::string&, const Json& p) { d.progress.push_back(p); })) {
  }
  return d;
}

// A runner that answers {req_id, computed: true} and records what it ran.
struct EchoRunner {
  std::vector<int> ran;
  // The returned function holds a pointer to this object, so the EchoRunner must outlive the drain
  // that calls it. The req_id has to be a whole number, because it is read as an int.
  JobRunner fn() {
    return [this](const Job& job, const std::function<void(const Json&)>&) {
      ran.push_back(job.request["req_id"].get<int>());
      return Json{{"req_id", job.request["req_id"]}, {"computed", true}};
    };
  }
};

// --- coalescing ------------------------------------------------------------

TEST(Coalescing, OlderDragRequestsAreDroppedInQueueOrder) {
  // A waiting ik or fk job gives way to a later one of its own kind unless it asks to be kept. In
  // "keep on the second" job 1 yields to job 2, job 2 stays despite job 3, and job 3 is the last,
  // so 2 and 3 are computed and 1 is dropped.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Json>> submits;
    std::vector<int> computed;
    std::vector<int> dropped;  // in answer order
  };
  const Case cases[] = {
      {"three ik", {{"ik", {{"req_id", 1}}}, {"ik", {{"req_id", 2}}}, {"ik", {{"req_id", 3}}}}, {3}, {1, 2}},
      {"keep on the second",
       {{"ik", {{"req_id", 1}}}, {"ik", {{"req_id", 2}, {"keep", true}}}, {"ik", {{"req_id", 3}}}},
       {2, 3},
       {1}},
      {"ik and fk apart",
       {{"ik", {{"req_id", 1}}}, {"fk", {{"req_id", 2}}}, {"ik", {{"req_id", 3}}}, {"fk", {{"req_id", 4}}}},
       {3, 4},
       {1, 2}},
      {"other kinds never coalesce",
       {{"workspace", {{"req_id", 1}}}, {"workspace", {{"req_id", 2}}}},
       {1, 2},
       {}},
      {"keep false coalesces", {{"fk", {{"req_id", 1}, {"keep", false}}}, {"fk", {{"req_id", 2}}}}, {2}, {1}},
  };
  for (const Case& c : cases) {
    JobQueue queue;
    // The whole list is queued before anything runs, so each job is judged with its successors
    // already in view.
    for (const auto& [kind, req] : c.submits) queue.submit(kind, req);
    EchoRunner runner;
    const Drained d = drain(queue, runner.fn());
    EXPECT_EQ(runner.ran, c.computed) << c.name;
    std::vector<int> dropped;
    for (const auto& [kind, a] : d.results) {
      if (a.value("dropped", false)) {
        // The whole object is compared: a dropped answer carries its req_id and the mark, and no
        // result or error that could be taken for a computed one.
        EXPECT_EQ(a, (Json{{"req_id", a["req_id"]}, {"dropped", true}})) << c.name;
        dropped.push_back(a["req_id"].get<int>());
      }
    }
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Dropping must not swallow an answer, since whoever waits for that req_id would otherwise
    // wait without end.
    EXPECT_EQ(d.results.size(), c.submits.size()) << c.name << ": one result per job";
  }
}

// Coalescing concerns jobs still in the queue. Once job 1 has been taken, a newer ik job no longer
// turns its answer into a dropped one.
TEST(Coalescing, AJobAlreadyTakenIsAnsweredInFull) {
  JobQueue queue;
  queue.submit("ik", {{"req_id", 1}});
  EchoRunner echo;
  // While job 1 computes, job 2 of its kind arrives.
  const JobRunner runner = [&](const Job& job, const std::function<void(const Json&)>& p) {
    // submit() is called from inside the runner, on the same thread. process_next() therefore must
    // not hold a lock that submit() needs while the runner works, or this call would hang.
    if (job.seq == 1) queue.submit("ik", {{"req_id", 2}});
    return echo.fn()(job, p);
  };
  std::vector<Json> answers;
  const Emit keep = [&](const std::string&, const Json& a) { answers.push_back(a); };
  // The empty progress callback is fine here because this runner reports no progress.
  ASSERT_TRUE(process_next(queue, runner, keep, {}));
  ASSERT_TRUE(process_next(queue, runner, keep, {}));
  EXPECT_EQ(echo.ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(answers[0], (Json{{"req_id", 1}, {"computed", true}}));
  queue.push_stop();
  EXPECT_FALSE(process_next(queue, runner, keep, {}));
}

// The service has no library, so a "worker_error" in place of "no_dll" shows that these requests
// are turned down before the solver matters. The message has to name the member at fault.
TEST(WorkerErrors, ExceptionsAndBadRequestsBecomeWorkerErrors) {
  struct Case {
    const char* name;
    std::string kind;
    Json request;
    // The id comes back with its own type, a text as a text, and is null when the request has none
    // or is no object.
    Json req_id;
    std::string message_part;
  };
  const Json seed = Json(std::vector<double>(HOME.begin(), HOME.end()));
  const Case cases[] = {
      {"no req_id", "fk", {{"joints_deg", seed}}, nullptr, "req_id"},
      {"joints of 5", "fk", {{"req_id", 7}, {"joints_deg", {1, 2, 3, 4, 5}}}, 7, "joints_deg"},
      {"no xyz",
       "ik",
       {{"req_id", "a"}, {"euler_xyz_deg", {0, 0, 0}}, {"seed_joints_deg", seed}},
       "a",
       "xyz_mm"},
      {"euler of 2",
       "ik",
       {{"req_id", 1}, {"xyz_mm", {0, 0, 0}}, {"euler_xyz_deg", {0, 0}}, {"seed_joints_deg", seed}},
       1,
       "euler_xyz_deg"},
      {"seed of 7",
       "ik",
       {{"req_id", 1},
        {"xyz_mm", {0, 0, 0}},
        {"euler_xyz_deg", {0, 0, 0}},
        {"seed_joints_deg", {1, 2, 3, 4, 5, 6, 7}}},
       1,
       "seed_joints_deg"},
      {"a text in xyz",
       "ik",
       {{"req_id", 1}, {"xyz_mm", {0, "x", 0}}, {"euler_xyz_deg", {0, 0, 0}}, {"seed_joints_deg", seed}},
       1,
       "xyz_mm"},
      {"infinite joint", "fk", {{"req_id", 2}, {"joints_deg", {1, 2, 3, 4, 5, INFINITY}}}, 2, "finite"},
      {"no from joints",
       "linear_path",
       {{"req_id", 3}, {"xyz_mm", {0, 0, 0}}, {"euler_xyz_deg", {0, 0, 0}}},
       3,
       "from_joints_deg"},
      {"unknown kind", "teleport", {{"req_id", 4}}, 4, "teleport"},
      {"not an object", "fk", Json::array({1}), nullptr, "object"},
  };
  for (const Case& c : cases) {
    JobQueue queue;
    queue.submit(c.kind, c.request);
    const auto ctx = no_library_context();
    const Drained d = drain(
        queue, [&](const Job& j, const std::function<void(const Json&)>& p) { return run_job(j, ctx, p); });
    // A bad request still yields exactly one answer, so it can be matched to its sender like a
    // good one.
    ASSERT_EQ(d.results.size(), 1u) << c.name;
    const Json& a = d.results[0].second;
    EXPECT_EQ(a["req_id"], c.req_id) << c.name;
    EXPECT_EQ(a["ok"], false) << c.name;
    EXPECT_EQ(a["error"], "worker_error") << c.name;
    EXPECT_THAT(a["message"].get<std::string>(), HasSubstr(c.message_part)) << c.name;
  }
  // A runner that throws something else is a worker error too.
  JobQueue queue;
  queue.submit("ik", {{"req_id", 9}});
  // This runner stands for a fault inside a job. process_next() has to catch it, put the
  // exception's text into the message and keep the req_id.
  const Drained d = drain(queue, [](const Job&, const std::function<void(const Json&)>&) -> Json {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(d.results[0].second,
            (Json{{"req_id", 9}, {"ok", false}, {"error", "worker_error"}, {"message", "boom"}}));
}

TEST(NoLibrary, JobsAnswerNoDll) {
  const auto ctx = no_library_context();
  const Json seed = Json(std::vector<double>(HOME.begin(), HOME.end()));
  // Calls run_job() without a queue. The 1 is the job's sequence number and the false its keep
  // flag; neither is what this test is about.
  auto run = [&](std::string kind, Json req) {
    return run_job({std::move(kind), 1, std::move(req), false}, ctx);
  };
  // Members without a value are present as null and not left out. Comparing whole objects fixes
  // the set of members as well as their values.
  EXPECT_EQ(
      run("ik",
          {{"req_id", 1}, {"xyz_mm", {0, 0, 0}}, {"euler_xyz_deg", {0, 0, 0}}, {"seed_joints_deg", seed}}),
      (Json{{"req_id", 1},
            {"ok", false},
            {"joints_deg", nullptr},
            {"tcp", nullptr},
            {"error", "no_dll"},
            {"collision_links", nullptr}}));
  EXPECT_EQ(run("fk", {{"req_id", 1}, {"joints_deg", seed}}), (Json{{"req_id", 1},
                                                                    {"ok", false},
                                                                    {"tcp", nullptr},
                                                                    {"error", "no_dll"},
                                                                    {"collision_links", nullptr}}));
  // The short form is enough: the workspace cache refuses an answer whose "ok" is false, so
  // nothing of it is stored.
  EXPECT_EQ(run("workspace", {{"req_id", 1}}), (Json{{"req_id", 1}, {"ok", false}}));
  // The seed is null. The context's joints and the first waypoint are both HOME, so the start
  // reported below is HOME by either way.
  const Json sim = run(
      "sim_motion", {{"req_id", 5}, {"waypoints", {{{"joints_deg", seed}}}}, {"seed_joints_deg", nullptr}});
  EXPECT_EQ(sim["ok"], false);
  EXPECT_EQ(sim["error"], "no_dll");
  // An unusable library is not the fault of one waypoint, so no index is given and the message
  // speaks of "this segment" without a number.
  EXPECT_FALSE(sim.contains("fail_index"));
  EXPECT_EQ(sim["message"], "该段：IK 求解库不可用");
  EXPECT_EQ(sim["from_joints_deg"], seed);
}

// --- page waypoints ----------------------------------------------------------

TEST(MotionWaypoints, DefaultsAndErrors) {
  const Json home = Json(std::vector<double>(HOME.begin(), HOME.end()));
  struct Case {
    const char* name;
    Json page;
    std::optional<std::string> error;
    // Members that are not listed are not compared, so each case pins just what it is about. Cases
    // that expect an error leave this null.
    Json expect_members;  // members of the first waypoint to compare
  };
  // A servo angle is rounded to a whole degree with ties to the even one, hence 44.5 to 44 but
  // 45.5 to 46. A step of 0 means the default of 4 mm. Errors count segments from 1, so the second
  // waypoint is "segment 2".
  const Case cases[] = {
      {"defaults",
       Json::array({{{"joints_deg", home}}}),
       std::nullopt,
       {{"motion", "joint"},
        {"speed_ratio", 1.0},
        {"step_size_mm", 4.0},
        {"vacuum", nullptr},
        {"servo_angle", nullptr},
        {"pause_s", 0.0}}},
      {"step 0 is 4, pause kept",
       Json::array({{{"joints_deg", home}, {"step_size_mm", 0}, {"pause_s", 1.5}}}),
       std::nullopt,
       {{"step_size_mm", 4.0}, {"pause_s", 1.5}}},
      {"servo 44.5 to 44",
       Json::array({{{"joints_deg", home}, {"servo_angle", 44.5}}}),
       std::nullopt,
       {{"servo_angle", 44}}},
      {"servo 45.5 to 46",
       Json::array({{{"joints_deg", home}, {"servo_angle", 45.5}}}),
       std::nullopt,
       {{"servo_angle", 46}}},
      {"vacuum other than on/off left out",
       Json::array({{{"joints_deg", home}, {"vacuum", "maybe"}}}),
       std::nullopt,
       {{"vacuum", nullptr}}},
      {"vacuum on",
       Json::array({{{"joints_deg", home}, {"vacuum", "on"}}}),
       std::nullopt,
       {{"vacuum", "on"}}},
      {"speed out of range",
       Json::array({{{"joints_deg", home}}, {{"joints_deg", home}, {"speed_ratio", 2}}}),
       "segment 2: speed_ratio 2.0 out of range [0.05, 1.0]", nullptr},
      {"linear without pose, no solver",
       Json::array({{{"joints_deg", home}}, {{"joints_deg", home}, {"motion", "linear"}}}),
       "segment 2: linear waypoint requires a pose", nullptr},
      {"joints missing", Json::array({{{"motion", "joint"}}}), "segment 1: joints_deg is required", nullptr},
  };
  for (const Case& c : cases) {
    // Without a library the pose of a linear waypoint cannot be worked out from its joints, which
    // is what makes the "no solver" case fail. The other cases need no solver call to succeed or
    // fail.
    const Converted got = motion_waypoints(c.page, no_library_service());
    // The comparison also covers success: a case without an expected error fails if one is
    // reported.
    EXPECT_EQ(got.error, c.error) << c.name;
    if (c.error) continue;
    ASSERT_TRUE(got.waypoints) << c.name;
    const Json& wp = (*got.waypoints)[0];
    for (auto it = c.expect_members.begin(); it != c.expect_members.end(); ++it) {
      EXPECT_EQ(wp[it.key()], it.value()) << c.name << ": " << it.key();
    }
  }
}

// --- failure texts and end joints ---------------------------------------------

TEST(PathFailureText, Table) {
  // Steps count from 0 in the data and from 1 in the text, so step 3 of 20 reads as 4/20. The
  // segment index follows the same rule: index 1 is segment 2.
  const Json step_info = {{"step", 3}, {"total", 20}};
  // Joint numbers count from 0 as well, so 3 and 5 are named J4 and J6 in the text.
  const Json jump = {
      {"step", 7}, {"total", 40}, {"joints", {3, 5}}, {"max_delta_deg", 170.0}, {"wrist_flip", true}};
  struct Case {
    std::string reason;
    std::optional<std::size_t> index;
    Json info;
    const char* lang;
    // Changes the wording for a self-collision from a straight line to a joint move; step and
    // total are written alike in both.
    bool joint_move;
    std::string text;
  };
  // Details that are absent must not break the text: without an index it says "this segment", and
  // without a total it reads 4/?. A reason with no wording of its own, such as too_far, is passed
  // through as it is.
  const Case cases[] = {
      {"no_dll", std::nullopt, nullptr, "zh", false, "该段：IK 求解库不可用"},
      {"no_dll", 0, nullptr, "zh", false, "段 1：IK 求解库不可用"},
      {"no_solution", 1, step_info, "zh", false, "段 2 直线不可达：第 4/20 步 无 IK 解"},
      {"no_solution", 1, {{"step", 3}}, "zh", false, "段 2 直线不可达：第 4/? 步 无 IK 解"},
      {"self_collision", 4, step_info, "zh", false, "段 5 直线不可执行：第 4/20 步 自我干涉"},
      {"self_collision", 4, step_info, "zh", true, "段 5 关节运动不可执行：第 4/20 步 自我干涉"},
      {"too_far", 0, nullptr, "zh", false, "段 1 不可执行：too_far"},
      {"discontinuity", 2, jump, "zh", false,
       "段 3 不可执行：路径中途翻腕\n  第 8/40 步 J4、J6 突跳 "
       "170.0°（每个采样点都在直线上，但两步之间末端会甩出直线）\n"
       "  多为某轴到达行程极限后只剩翻转解，换选解策略无法解决\n  建议：改用关节模式 / 把该段拆成两段 / "
       "调整起始或目标姿态"},
      {"no_dll", std::nullopt, nullptr, "en", false, "This segment: the IK solver library is unavailable"},
      {"no_solution", 1, step_info, "en", false,
       "Segment 2: the straight line cannot be reached: no IK solution at step 4/20"},
      {"self_collision", 4, step_info, "en", false,
       "Segment 5: the straight line cannot be run: self-collision at step 4/20"},
      {"self_collision", 4, step_info, "en", true,
       "Segment 5: the joint move cannot be run: self-collision at step 4/20"},
      {"too_far", 0, nullptr, "en", false, "Segment 1 cannot be run: too_far"},
      {"discontinuity", 2, jump, "en", false,
       "Segment 3 cannot be run: the wrist flips midway\n  J4, J6 jump 170.0° at step 8/40 (every sample "
       "lies on "
       "the line, but between two steps the tool would swing off it)\n  Mostly a joint has reached its "
       "travel "
       "limit and only the flipped solution is left; no other choice of solution helps\n  Try: joint mode "
       "instead / split the segment in two / change the start or target orientation"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe_path_failure(c.reason, c.index, c.info, c.lang, c.joint_move), c.text)
        << c.reason << " " << c.lang;
  // The language and the kind of move are left at their defaults, which give Chinese. The missing
  // angle shows as a question mark, and the missing step drops that part of the sentence.
  EXPECT_THAT(describe_path_failure("discontinuity", 0, {{"joints", {1}}, {"wrist_flip", false}}),
              HasSubstr("路径中途构型突变\n   J2 突跳 ?°"));
}

// The end is decided by position in the list, not by type. A pause moves nothing and is skipped,
// and a list of pauses alone has no end joints, so the result is empty rather than a row of zeros.
TEST(SegmentsEnd, LastJointOrPathRowWhicheverComesLast) {
  const Json joint = {{"type", "joint"}, {"to", {1, 2, 3, 4, 5, 6}}};
  const Json path = {{"type", "path"}, {"points", {{0, 0, 0, 0, 0, 0}, {7, 7, 7, 7, 7, 7}}}};
  const Json pause = {{"type", "pause"}, {"duration_s", 1.0}};
  EXPECT_EQ(segments_end_joints(Json::array({joint, path, pause})), (Joints{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(segments_end_joints(Json::array({path, joint, pause})), (Joints{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(segments_end_joints(Json::array({pause})), std::nullopt);
}

// --- progress throttle -----------------------------------------------------

TEST(ProgressThrottleTest, SixtyMillisecondsOrTwoPercent) {
  double now = 0;
  // The clock reads `now` by reference, so each step sets the time by assigning to it and no real
  // waiting is involved.
  ProgressThrottle throttle([&] { return now; });
  struct Step {
    double t, k;
    bool emitted;
  };
  // Growth is measured from the last emitted value: at 0.020 it is 0.02 from 0.000, although just
  // 0.01 from the refused 0.010. The last row has neither 60 ms nor growth behind it, so it passes
  // only because k is 1; a final report must not get lost.
  const Step steps[] = {
      {0.000, 0.000, true},                         // the first always
      {0.010, 0.010, false},                        // too soon, too small
      {0.020, 0.020, true},                         // grew by 0.02
      {0.050, 0.030, false}, {0.081, 0.031, true},  // 61 ms since the last emitted
      {0.090, 1.000, true},                         // done
      {0.091, 1.000, true},
  };
  for (const Step& s : steps) {
    now = s.t;
    EXPECT_EQ(throttle.admit(s.k), s.emitted) << "t " << s.t << " k " << s.k;
  }
}

// --- jobs on the real library -------------------------------------------------

class RealJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test bodies from running without the library. The members below are
    // already built by then, so their constructors have to cope with its absence.
    if (!testing::real_solver()) GTEST_SKIP() << "libmervane not built";
  }
  Json run(std::string kind, Json req, std::vector<Json>* progress = nullptr) {
    // Goes straight to run_job(), past the queue, so an exception would reach the test itself.
    // Progress is collected when a vector is passed and otherwise ignored.
    return run_job({std::move(kind), 1, std::move(req), false}, ctx_, [&](const Json& p) {
      if (progress) progress->push_back(p);
    });
  }
  Json tcp_of(const Joints& q) { return run("fk", {{"req_id", 0}, {"joints_deg", q}})["tcp"]; }
  // The order of these members matters. The service holds a pointer to the model and the context
  // one to the service; members are built from top to bottom and destroyed in reverse, so each
  // pointer has a live target throughout.
  robot_model::SelfCollisionModel model_{robot_model::SelfCollisionOptions{
      [] { return fs::path(QUORVEL_SOURCE_DIR) / "web"; }, [](std::string_view) {}}};
  KinematicsService service_{KinematicsServiceOptions{{}, {}, &model_}};
  double clock_ = 0;
  // Every reading of the clock moves it on by one millisecond, which makes the progress throttle
  // behave the same on each run, however fast the machine is.
  JobContext ctx_{&service_, [] { return HOME; }, [this] { return clock_ += 0.001; }};
};

// A straight line whose wrist pitch goes 160 -> 190 with the elbow folded:
// link 6 runs into link 2 before the end.
constexpr Joints CLEAR_START = {180, 90, 160, 30, 160, 30};
// Differs from CLEAR_START in the fifth joint alone, by 30 degrees.
constexpr Joints FOLDED = {180, 90, 160, 30, 190, 30};

TEST_F(RealJobs, IkAndFkAnswers) {
  const Json tcp = tcp_of(HOME);
  // Feeds the pose of HOME back into the solver with HOME as seed, so a solution is known to
  // exist. The tool position is compared and not the joints, since several sets of joints can
  // reach one pose.
  const Json a = run("ik", {{"req_id", "r"},
                            {"xyz_mm", tcp["xyz_mm"]},
                            {"euler_xyz_deg", tcp["euler_xyz_deg"]},
                            {"seed_joints_deg", HOME}});
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["error"], nullptr);
  // A success has no "detail" at all, while the failure below is expected to have it as null.
  EXPECT_FALSE(a.contains("detail"));
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(a["tcp"]["xyz_mm"][i].get<double>(), tcp["xyz_mm"][i].get<double>(), 1e-3);
  const Json far =
      run("ik",
          {{"req_id", 1}, {"xyz_mm", {5000, 0, 0}}, {"euler_xyz_deg", {0, 0, 0}}, {"seed_joints_deg", HOME}});
  EXPECT_EQ(far["error"], "no_solution");
  EXPECT_EQ(far["detail"], nullptr);
}

TEST_F(RealJobs, FkWithCollisionCheckStaysOk) {
  Joints colliding{};
  bool found = false;
  // Searches for a colliding pose near the ends of the third and fifth joint's travel instead of
  // fixing one, so the test does not hang on a single set of angles. The second break leaves the
  // outer loop with the pose still in `colliding`.
  for (double j3 : {2.0, 5.0, 10.0, 20.0, 150.0, 155.0, 160.0}) {
    for (double j5 : {5.0, 30.0, 190.0, 215.0}) {
      colliding = {180, 90, j3, 30, j5, 30};
      if (!model_.colliding_links(colliding).empty()) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  ASSERT_TRUE(found);
  const Json a = run("fk", {{"req_id", 1}, {"joints_deg", colliding}, {"check_collision", true}});
  // For fk a collision is information and not a failure: the pose is still given, with the links
  // next to it. Without a collision the links are null, not an empty list.
  EXPECT_EQ(a["ok"], true);
  EXPECT_TRUE(a["tcp"].is_object());
  EXPECT_EQ(a["collision_links"], Json(model_.colliding_links(colliding)));
  EXPECT_EQ(run("fk", {{"req_id", 1}, {"joints_deg", HOME}, {"check_collision", true}})["collision_links"],
            nullptr);
}

TEST_F(RealJobs, LinearPathFailureKeepsItsReason) {
  const Json tcp = tcp_of(HOME);
  // Lowers the tool by 20 mm from HOME with its orientation unchanged, a short line that can be
  // reached. More than one row in the answer shows that the path was sampled and not just its end
  // returned.
  const Json ok = run("linear_path",
                      {{"req_id", 1},
                       {"from_joints_deg", HOME},
                       {"xyz_mm", {tcp["xyz_mm"][0], tcp["xyz_mm"][1], tcp["xyz_mm"][2].get<double>() - 20}},
                       {"euler_xyz_deg", tcp["euler_xyz_deg"]}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_GT(ok["path_joints_deg"].size(), 1u);
  const Json bad = run("linear_path", {{"req_id", 2},
                                       {"from_joints_deg", HOME},
                                       {"xyz_mm", {5000, 0, 0}},
                                       {"euler_xyz_deg", tcp["euler_xyz_deg"]}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "no_solution");
  EXPECT_EQ(bad["path_joints_deg"], nullptr);
  EXPECT_EQ(bad["detail"]["reason"], "no_solution");
  EXPECT_TRUE(bad["detail"].contains("step"));
  EXPECT_TRUE(bad["detail"].contains("total"));

  // A self-collision on the way is a "no_solution" to the page, its own
  // reason and step in the detail.
  const Json folded = tcp_of(FOLDED);
  const auto xyz = folded["xyz_mm"].get<std::vector<double>>();
  const auto euler = folded["euler_xyz_deg"].get<std::vector<double>>();
  // Asks the service directly for the line first, to learn the step and total to expect. The job
  // below must use the same start, goal and 4 mm step, or its numbers could differ.
  const auto line = service_.linear_path_ex(CLEAR_START, xyz, euler, 4.0);
  ASSERT_EQ(line.reason, "self_collision");
  const Json hit = run("linear_path", {{"req_id", 3},
                                       {"from_joints_deg", CLEAR_START},
                                       {"xyz_mm", xyz},
                                       {"euler_xyz_deg", euler},
                                       {"step_size_mm", 4.0}});
  EXPECT_EQ(
      hit,
      (Json{{"req_id", 3},
            {"ok", false},
            {"path_joints_deg", nullptr},
            {"error", "no_solution"},
            {"detail",
             {{"reason", "self_collision"}, {"step", line.info["step"]}, {"total", line.info["total"]}}}}));
}

// The job's profile is checked against a second calculation made here with the solver's forward
// kinematics, point by point and in the same order.
TEST_F(RealJobs, WorkspaceProfileMatchesAnIndependentSweep) {
  const Json a = run("workspace", {{"req_id", 3}, {"tool_z_mm", 900}});
  ASSERT_EQ(a["ok"], true);
  // 900 is above the limit and is brought down to 500, the same bound tool_key() applies, so the
  // sweep below adds 500 mm of tool.
  EXPECT_EQ(a["tool_z_mm"], 500.0);
  EXPECT_EQ(a["az_span_deg"], 340.0);
  // The oracle: the binding's FK straight, with the tool offset along z.
  const auto solver = testing::real_solver();
  auto tip = [&](const Joints& q) {
    const auto p = solver->quorvel_ikfast_fk(q);
    // The solver gives metres, hence the factor 1000. The third column of the rotation is the
    // tool's z axis, along which the 500 mm offset is laid.
    return Eigen::Vector3d(p.position * 1000 + 500 * p.rotation.col(2));
  };
  const Eigen::Vector3d p0 = tip(HOME);
  const double az0 = std::atan2(p0.y(), p0.x());
  Joints q1 = HOME;
  // A turn of the first joint by 10 degrees shows whether the azimuth grows or shrinks with it.
  // Taking the remainder brings the difference into half a turn either way, so a jump across the
  // 180 degree line cannot flip the sign.
  q1[0] += 10;
  const Eigen::Vector3d p1 = tip(q1);
  double diff = std::remainder(std::atan2(p1.y(), p1.x()) - az0, 2 * std::numbers::pi);
  const double dir = diff > 0 ? 1.0 : -1.0;
  EXPECT_EQ(a["az_dir"], dir);
  // HOME has the first joint at 180, so going back 180 degrees against the direction of turning
  // gives the azimuth at joint angle 0. The start is not wrapped into a fixed range here, and the
  // comparison expects the same of the job.
  EXPECT_NEAR(a["az_start_deg"].get<double>(), az0 * 180 / std::numbers::pi - dir * 180, 1e-9);
  Json expected = Json::array();
  int samples = 0;
  // Joints 2, 3 and 5 run through their ranges while 1, 4 and 6 stay at HOME. Dividing by the
  // count less one puts both limits into the grid: i = 39 gives exactly 180. That makes 40 * 36 *
  // 5 = 7200 samples.
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 36; ++j)
      for (int k = 0; k < 5; ++k) {
        ++samples;
        Joints q = HOME;
        q[1] = 180.0 * i / 39;
        q[2] = 163.0 * j / 35;
        q[4] = 220.0 * k / 4;
        const Eigen::Vector3d p = tip(q);
        const double rel = std::remainder(std::atan2(p.y(), p.x()) - az0, 2 * std::numbers::pi);
        // A tip more than a quarter turn from the azimuth at HOME lies behind the base. Its
        // distance from the axis would be drawn in front, so such samples are left out.
        if (std::abs(rel) > std::numbers::pi / 2) continue;
        expected.push_back({std::round(std::hypot(p.x(), p.y()) * 10) / 10, std::round(p.z() * 10) / 10});
      }
  EXPECT_EQ(samples, 7200);
  ASSERT_EQ(a["profile_mm"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (int c = 0; c < 2; ++c) {
      // The tolerance is below one tenth, so a value rounded to the neighbouring tenth still
      // fails.
      ASSERT_NEAR(a["profile_mm"][i][c].get<double>(), expected[i][c].get<double>(), 0.051) << "pair " << i;
    }
  }
}

TEST_F(RealJobs, SimulationSegmentsForEveryKindOfWaypoint) {
  const Joints a = {170, 90, 83, 30, 110, 30};
  const Json tcp_a = tcp_of(a);
  Json down = tcp_a;
  down["xyz_mm"][2] = tcp_a["xyz_mm"][2].get<double>() - 20;
  // Covers both kinds of move and the extra actions. The second waypoint's pose lies 20 mm below
  // the one its joints give, so the tests can tell which of the two the line follows.
  const Json page = Json::array({
      {{"joints_deg", a}, {"speed_ratio", 0.5}, {"vacuum", "on"}},
      {{"joints_deg", a}, {"motion", "linear"}, {"pose", down}, {"servo_angle", 30.2}, {"pause_s", 0.5}},
      {{"joints_deg", HOME}, {"vacuum", "off"}, {"pause_s", 0.25}},
  });
  std::vector<Json> progress;
  const Json r =
      run("sim_motion", {{"req_id", 11}, {"waypoints", page}, {"seed_joints_deg", HOME}, {"loop", true}},
          &progress);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& s = r["segments"];
  std::vector<std::string> types;
  for (const Json& seg : s) types.push_back(seg["type"]);
  // Within a waypoint the move comes first, then vacuum or servo, then the pause, so the gripper
  // acts after the arm has arrived. Actions that are not set leave no segment.
  EXPECT_EQ(types, (std::vector<std::string>{"joint", "vacuum", "path", "servo", "pause", "joint", "vacuum",
                                             "pause"}));
  EXPECT_NEAR(s[0]["duration_s"].get<double>(), robot_model::joint_move_duration(HOME, a, 0.5), 1e-12);
  EXPECT_EQ(s[1]["on"], true);
  EXPECT_EQ(s[2]["index"], 1);
  // The two lists belong together row by row, and the last time is the length of the whole
  // segment.
  EXPECT_EQ(s[2]["points"].size(), s[2]["cum_t"].size());
  EXPECT_EQ(s[2]["duration_s"], s[2]["cum_t"].back());
  EXPECT_EQ(s[3]["angle"], 30);
  EXPECT_EQ(s[4]["duration_s"], 0.5);
  // The next move starts where the line really ended, 20 mm down, and not at the joints written in
  // the second waypoint. Otherwise the simulated arm would jump between segments.
  EXPECT_EQ(s[5]["from"], s[2]["points"].back());
  EXPECT_EQ(s[6]["on"], false);
  // Loop: from the last joint target (home) back to the first waypoint.
  EXPECT_NEAR(r["loop_wrap_duration_s"].get<double>(), robot_model::joint_move_duration(HOME, a, 0.5), 1e-12);
  EXPECT_EQ(r["loop_wrap_ramp_s"].size(), 6u);
  EXPECT_EQ(r["from_joints_deg"], Json(HOME));
  // Progress: each waypoint's start is reported; k stays within [0, 1].
  ASSERT_FALSE(progress.empty());
  // The index counts from 0 and the total is the number of waypoints, not of the segments made
  // from them.
  EXPECT_EQ(progress.front()["index"], 0);
  EXPECT_EQ(progress.front()["total"], 3);
  for (const Json& p : progress) {
    EXPECT_GE(p["k"].get<double>(), 0.0);
    EXPECT_LE(p["k"].get<double>(), 1.0);
  }
}

TEST_F(RealJobs, AFailingLineNamesItsSegment) {
  const Json tcp = tcp_of(HOME);
  const Json folded = tcp_of(FOLDED);
  const auto line = service_.linear_path_ex(CLEAR_START, folded["xyz_mm"].get<std::vector<double>>(),
                                            folded["euler_xyz_deg"].get<std::vector<double>>(), 4.0);
  ASSERT_EQ(line.reason, "self_collision");
  struct Case {
    const char* name;
    Joints from;
    Joints to;
    Json pose;
    std::string error;
    // Empty for the unreachable pose, whose failing step is not worked out beforehand; there the
    // test just checks that message and detail agree.
    std::optional<Json> step_info;  // the line's own step and total, when known beforehand
    std::string text_head;          // the message around "第 k/n 步"
    std::string text_tail;
  };
  const Case cases[] = {
      {"out of reach",
       HOME,
       HOME,
       {{"xyz_mm", {5000, 0, 0}}, {"euler_xyz_deg", tcp["euler_xyz_deg"]}},
       "no_solution",
       std::nullopt,
       "段 2 直线不可达：",
       " 无 IK 解"},
      {"self-collision on the way", CLEAR_START, FOLDED, folded, "self_collision", line.info,
       "段 2 直线不可执行：", " 自我干涉"},
  };
  for (const Case& c : cases) {
    const Json page = Json::array({
        {{"joints_deg", c.from}},
        {{"joints_deg", c.to}, {"motion", "linear"}, {"pose", c.pose}},
    });
    // The first waypoint merely sets the start, so the failing line is the second, index 1 in the
    // answer and "段 2" in the text.
    const Json r = run("sim_motion", {{"req_id", 1}, {"waypoints", page}});
    EXPECT_EQ(r["ok"], false) << c.name;
    // A failure gives no partial list: the segments before the failing one are withheld too.
    EXPECT_EQ(r["segments"], nullptr) << c.name;
    EXPECT_EQ(r["error"], c.error) << c.name;
    EXPECT_EQ(r["fail_index"], 1) << c.name;
    if (c.step_info) {
      EXPECT_EQ(r["detail"], *c.step_info) << c.name;
    }
    // Rebuilds the sentence from the answer's own detail, adding 1 because the step counts from 0
    // there.
    const std::string expected = c.text_head + "第 " + std::to_string(r["detail"]["step"].get<int>() + 1) +
                                 "/" + std::to_string(r["detail"]["total"].get<int>()) + " 步" + c.text_tail;
    EXPECT_EQ(r["message"], expected) << c.name;
  }
}

// The pose of the 3-D tab's jog with the elbow and the wrist bent fully in
// (J3 163, J5 220): links 2 and 6 meet.
constexpr Joints CURLED = {180, 90, 163, 30, 220, 30};
// With the elbow folded and the wrist bent, turning the wrist roll from 120
// to 180 degrees sweeps link 6 through link 2 between two clear poses.
constexpr Joints PASS_FROM = {180, 90, 163, 120, 200, 30};
constexpr Joints PASS_TO = {180, 90, 163, 180, 200, 30};

// The joint move from `from` to `to` at fraction t.
Joints between(const Joints& from, const Joints& to, double t) {
  Joints q{};
  // The six joints advance by the same fraction. From PASS_FROM to PASS_TO only the fourth one
  // changes, so t = 0.5 puts it at 150.
  for (int j = 0; j < 6; ++j) q[j] = from[j] + (to[j] - from[j]) * t;
  return q;
}

// A joint move is tried along the way, not only at its end: the failure
// names the first colliding pose among samples at most 2 degrees apart.
TEST_F(RealJobs, AJointMoveIntoItselfFailsTheSimulation) {
  // The cases below need this pose to collide. Checking it first separates a changed model from a
  // fault in the simulation.
  ASSERT_TRUE(model_.check(CURLED)) << "the model has no collision at the jog's pose";
  const struct {
    const char* name;
    Joints from;
    Joints to;
  } cases[] = {
      {"into the curled pose", HOME, CURLED},
      {"through a collision to a clear pose", PASS_FROM, PASS_TO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json page = Json::array({{{"joints_deg", c.from}}, {{"joints_deg", c.to}, {"speed_ratio", 0.5}}});
    // The seed equals the first waypoint, so the first move covers no distance and the failure has
    // to come from the second one.
    const Json r = run("sim_motion", {{"req_id", 1}, {"waypoints", page}, {"seed_joints_deg", c.from}});
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], "self_collision");
    EXPECT_EQ(r["fail_index"], 1);
    const int step = r["detail"]["step"].get<int>(), total = r["detail"]["total"].get<int>();
    double widest = 0;
    // The joint that travels furthest decides the spacing. Total counts both ends, so there are
    // total - 1 gaps: the 60 degree turn of the second case needs at least 31 samples.
    for (int j = 0; j < 6; ++j) widest = std::max(widest, std::abs(c.to[j] - c.from[j]));
    EXPECT_LE(widest / (total - 1), 2.0) << "samples too far apart";
    const Joints hit = between(c.from, c.to, double(step) / (total - 1));
    EXPECT_TRUE(model_.check(hit));
    EXPECT_EQ(r["detail"]["links"], Json(model_.colliding_links(hit)));
    // A hit at step 0 would mean the start itself collides, and the next check needs a sample
    // before the hit.
    ASSERT_GT(step, 0);
    // The sample just before must be clear, so the reported step is where the arm enters the
    // collision and not a later point inside it.
    EXPECT_FALSE(model_.check(between(c.from, c.to, double(step - 1) / (total - 1)))) << "not the first";
    EXPECT_EQ(r["message"], "段 2 关节运动不可执行：第 " + std::to_string(step + 1) + "/" +
                                std::to_string(total) + " 步 自我干涉")
        << "a joint move is no straight line";
    Json english = {{"req_id", 2}, {"waypoints", page}, {"seed_joints_deg", c.from}, {"lang", "en"}};
    EXPECT_EQ(run("sim_motion", english)["message"],
              "Segment 2: the joint move cannot be run: self-collision at step " + std::to_string(step + 1) +
                  "/" + std::to_string(total));
  }
  // Both ends are clear, so a check of the target pose alone would let the second case through.
  EXPECT_FALSE(model_.check(PASS_FROM));
  EXPECT_FALSE(model_.check(PASS_TO));
}

// A run is tried the same way before it starts: from the arm's angles
// through the waypoints' joint moves; straight lines are left to their own
// check.
TEST_F(RealJobs, ARunsJointMovesAreTriedFromTheArmsAngles) {
  const Json curled = {{"joints_deg", CURLED}, {"motion", "joint"}};
  const Json home = {{"joints_deg", HOME}, {"motion", "joint"}};
  // The simulation supplies the expected sentence, so the check before a run and the preview must
  // report the same move in the same words.
  const Json sim =
      run("sim_motion", {{"req_id", 1}, {"waypoints", Json::array({curled})}, {"seed_joints_deg", HOME}});
  const struct {
    const char* name;
    Json waypoints;
    // Where the arm stands now. If it is unknown, the first move has no start to sample from, and
    // checking begins with the move from the first waypoint to the second.
    std::optional<Joints> start;
    std::optional<std::string> refusal;
  } cases[] = {
      {"from the arm into the curled pose", Json::array({curled}), HOME, sim["message"].get<std::string>()},
      {"arm's angles unknown: the first move is not tried", Json::array({curled}), std::nullopt,
       std::nullopt},
      {"the second move of the run", Json::array({home, curled}), std::nullopt,
       "段 2" + sim["message"].get<std::string>().substr(std::string("段 1").size())},
      {"clear moves", Json::array({home, {{"joints_deg", CLEAR_START}}}), HOME, std::nullopt},
  };
  // In the third case the colliding move again runs from HOME to CURLED, so its step numbers match
  // the simulation's and just the segment number at the front is exchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(joint_moves_refusal(c.waypoints, c.start, service_), c.refusal) << c.name;
  }
  // Around the collision and back through it: only the loop's way back to
  // the first waypoint collides.
  const Json around = Json::array({{{"joints_deg", PASS_FROM}},
                                   {{"joints_deg", Joints{180, 90, 100, 150, 110, 30}}},
                                   {{"joints_deg", PASS_TO}}});
  // Joint 3 is at 100 in the middle waypoint, which opens the elbow while the wrist roll changes.
  // The same list is clear without the loop and refused with it.
  EXPECT_EQ(joint_moves_refusal(around, PASS_FROM, service_, false), std::nullopt);
  const auto back = joint_moves_refusal(around, PASS_FROM, service_, true);
  ASSERT_TRUE(back);
  // The way back leads to the first waypoint, so its collision is charged to segment 1 even though
  // it comes last in time.
  EXPECT_THAT(*back, ::testing::StartsWith("段 1 关节运动不可执行：第 "));
  const auto english = joint_moves_refusal(around, PASS_FROM, service_, true, "en");
  ASSERT_TRUE(english);
  EXPECT_THAT(*english,
              ::testing::StartsWith("Segment 1: the joint move cannot be run: self-collision at step "));
  EXPECT_THAT(*back, ::testing::EndsWith(" 自我干涉"));
}

TEST_F(RealJobs, LinearWaypointWithoutPoseGetsThePoseOfItsJoints) {
  const Joints a = {170, 90, 83, 30, 110, 30};
  // The counterpart to the "no solver" case of the waypoint table: with a library the missing pose
  // is filled in from the waypoint's own joints, so the line ends where those joints put the tool.
  const Converted c = motion_waypoints(
      Json::array({{{"joints_deg", HOME}}, {{"joints_deg", a}, {"motion", "linear"}}}), service_);
  ASSERT_TRUE(c.waypoints) << *c.error;
  EXPECT_EQ((*c.waypoints)[1]["pose"], tcp_of(a));
}

}  // namespace
}  // namespace quorvel::workspace

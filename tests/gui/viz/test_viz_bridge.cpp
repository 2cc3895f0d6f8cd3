// The page bridge's messages: its published surface, every slot with its
// answer, req_id echo, bad requests, worker routing with the workspace
// cache, arm reads, runs, teaching, tools and preferences.
#include <gtest/gtest.h>

#include <QMetaMethod>

#include "foundation/translations.h"
#include "tests/gui/viz/bridge_fakes.h"

namespace quorvel::testing {
namespace {

// Drives the page bridge with JSON text and checks what leaves it: signal payloads, worker jobs,
// calls on the window and the models, and log lines. Apart from the surface check, a test builds a
// BridgeRig, puts its fake window or models into the needed state, calls slots by name and reads
// what was recorded. Worker answers come from no thread here; the tests hand them in through
// on_worker_result and on_worker_progress. methods_of supports the surface check by listing the
// bridge's own methods of one kind and access.
std::vector<std::string> methods_of(QMetaMethod::MethodType type, QMetaMethod::Access access) {
  std::vector<std::string> out;
  const QMetaObject& mo = viz::VizBridge::staticMetaObject;
  // methodOffset() is the index of the first method the bridge itself declares; starting at 0
  // would add the inherited ones, such as destroyed and deleteLater.
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    if (m.methodType() == type && m.access() == access) out.push_back(m.methodSignature().toStdString());
  }
  return out;
}

TEST(VizBridgeSurface, PublishesExactlyThePagesSignalsAndSlots) {
  // The lists are compared in order as well as in content, so moving a declaration in the class
  // fails the test too. Signatures are in Qt's normalised form, where a const QString& parameter
  // reads as QString.
  const std::vector<std::string> signals_expected = {
      "sig_init(QString)",           "sig_state(QString)",         "sig_locale(QString)",
      "sig_ik_result(QString)",      "sig_fk_result(QString)",     "sig_linear_path(QString)",
      "sig_toast(QString)",          "sig_exec_progress(QString)", "sig_sim_program(QString)",
      "sig_calc_progress(QString)",  "sig_teach_state(QString)",   "sig_teach_point(QString)",
      "sig_teach_recorded(QString)", "sig_robot_pose(QString)",    "sig_workspace(QString)",
      "sig_scene_file(QString)",     "sig_scene_saved(QString)",   "sig_scene_where(QString)",
      "sig_gripper(QString)",        "sig_suction(QString)",
  };
  const std::vector<std::string> slots_expected = {
      "ready()",
      "js_log(QString)",
      "solve_ik(QString)",
      "compute_fk(QString)",
      "request_linear_path(QString)",
      "stop_execution()",
      "start_teach(QString)",
      "stop_teach()",
      "record_teach_point()",
      "play_teach(QString)",
      "stop_teach_play()",
      "request_workspace(QString)",
      "read_robot_pose(QString)",
      "export_scene(QString)",
      "save_scene_doc(QString)",
      "import_scene(QString)",
      "open_scene_path(QString)",
      "scene_changed(QString)",
      "close_scene(QString)",
      "check_recovery(QString)",
      "request_gripper(QString)",
      "request_suction(QString)",
      "set_tool_state(QString)",
      "set_gripper_state(QString)",
      "save_gripper_mount(QString)",
      "save_ui_prefs(QString)",
      "move_to(QString)",
      "run_motion(QString)",
      "request_sim_motion(QString)",
  };
  EXPECT_EQ(methods_of(QMetaMethod::Signal, QMetaMethod::Public), signals_expected);
  EXPECT_EQ(methods_of(QMetaMethod::Slot, QMetaMethod::Public), slots_expected);
  EXPECT_TRUE(methods_of(QMetaMethod::Slot, QMetaMethod::Private).empty());
  EXPECT_TRUE(methods_of(QMetaMethod::Slot, QMetaMethod::Protected).empty());
  // The Method kind covers invokable functions that are neither signals nor slots; a page could
  // call those as well, so there must be none.
  EXPECT_TRUE(methods_of(QMetaMethod::Method, QMetaMethod::Public).empty());
  const QMetaObject& mo = viz::VizBridge::staticMetaObject;
  // propertyCount() includes inherited properties and propertyOffset() counts just those, so equal
  // numbers mean the bridge adds none of its own.
  EXPECT_EQ(mo.propertyCount(), mo.propertyOffset());
}

// Each slot once, with the signal it answers on (none: it sends nothing).
TEST(VizBridgeSlots, EverySlotAnswersOnItsSignal) {
  // One rig serves the whole table. Signals and jobs are cleared before each row, while the
  // window's and models' records add up over all rows and are compared after the loop, so the
  // order of the rows matters.
  BridgeRig rig("slots");
  const Json wp = {{"joints_deg", {10, 20, 30, 40, 50, 60}}};
  // A request of nullopt calls a slot that takes no argument. The job column is checked both ways:
  // a named kind must be the single job queued, and an empty one means the worker got nothing.
  struct Case {
    const char* slot;
    std::optional<std::string> request;
    const char* answer;  // "" for none
    const char* job;     // worker job kind, "" for none
  } cases[] = {
      {"ready", std::nullopt, "sig_init", ""},
      {"js_log", "line\nbreak", "", ""},
      {"solve_ik", R"({"req_id":1,"xyz_mm":[200,0,200]})", "", "ik"},
      {"compute_fk", R"({"req_id":2,"joints_deg":[1,2,3,4,5,6]})", "", "fk"},
      {"request_linear_path", R"({"req_id":3})", "", "linear_path"},
      {"stop_execution", std::nullopt, "", ""},
      {"start_teach", R"({"mode":"continuous","duration_s":"12"})", "", ""},
      {"stop_teach", std::nullopt, "", ""},
      {"record_teach_point", std::nullopt, "", ""},
      {"play_teach", R"({"points":[],"hz":50})", "", ""},
      {"stop_teach_play", std::nullopt, "", ""},
      {"request_workspace", R"({"req_id":4,"tool_z_mm":0})", "", "workspace"},
      {"read_robot_pose", R"({"req_id":5})", "sig_robot_pose", ""},
      {"export_scene", R"({"doc":{"name":"x","targets":[]}})", "", ""},
      {"save_scene_doc", R"({"doc":null})", "", ""},
      {"import_scene", R"({"req_id":6})", "sig_scene_file", ""},
      {"open_scene_path", R"({"req_id":7,"path":"/nonexistent/x.qvscene"})", "sig_scene_file", ""},
      {"scene_changed", R"({"doc":{"targets":[]}})", "", ""},
      {"close_scene", R"({"doc":{"targets":[]}})", "sig_scene_where", ""},
      {"check_recovery", R"({"req_id":8})", "sig_scene_file", ""},
      {"request_gripper", R"({"req_id":9})", "sig_gripper", ""},
      {"request_suction", R"({"req_id":10})", "sig_suction", ""},
      {"set_tool_state", R"({"kind":"suction","loaded":true})", "", ""},
      {"set_gripper_state", R"({"loaded":true,"angle_deg":30})", "", ""},
      {"save_gripper_mount", R"({"yaw_deg":90})", "", ""},
      {"save_ui_prefs", R"({"grid":false})", "", ""},
      {"move_to", R"({"joints_deg":[10,20,30,40,50,60]})", "", ""},
      {"run_motion", Json{{"waypoints", {wp}}}.dump(), "", ""},
      {"request_sim_motion", R"({"req_id":11,"waypoints":[]})", "", "sim_motion"},
  };
  for (const auto& c : cases) {
    rig.clear();
    rig.jobs.clear();
    rig.call(c.slot, c.request);
    // The count is a lower bound, so a slot may send its signal more than once.
    if (*c.answer) {
      EXPECT_GE(rig.spies.at(c.answer)->count(), 1) << c.slot;
    }
    if (*c.job) {
      // ASSERT rather than EXPECT, because the next line indexes jobs[0].
      ASSERT_EQ(rig.jobs.size(), 1u) << c.slot;
      EXPECT_EQ(rig.jobs[0].first, c.job) << c.slot;
    } else {
      EXPECT_TRUE(rig.jobs.empty()) << c.slot;
    }
  }
  // What the window and the models were asked on the way.
  EXPECT_EQ(rig.window.calls,
            (std::vector<std::string>{"stop_execution", "start_teach continuous 12.000000",
                                      "stop_teach manual", "record_teach_point",
                                      R"(play_teach {"points":[],"hz":50})", "stop_execution"}));
  // A missing angle is recorded as 0, and set_gripper_state is recorded with the kind gripper
  // although its request names none. The loaded flag prints as 1.
  EXPECT_EQ(rig.models.tool_states, (std::vector<std::string>{"suction 1 0.000000 0.000000 cam",
                                                              "gripper 1 30.000000 0.000000 cam"}));
  EXPECT_EQ(rig.models.saved_yaws, std::vector<double>{90});
  EXPECT_EQ(rig.models.saved_prefs, std::vector<Json>{(Json{{"grid", false}})});
  // move_to and run_motion each start one run on the window; request_sim_motion, with similar
  // input, goes to the worker and adds none.
  ASSERT_EQ(rig.window.runs.size(), 2u);
  EXPECT_EQ(rig.window.runs[0].source, "move_to");
  EXPECT_EQ(rig.window.runs[1].source, "motion");
  // The text from the page keeps its line break and gains just the [3D] prefix.
  EXPECT_TRUE(rig.logged("[3D] line\nbreak"));
}

TEST(VizBridgeSlots, ReqIdComesBackUnchangedWhateverItIs) {
  // The id is treated as an opaque JSON value: a fraction, an object, an empty list, a boolean or
  // null must come back as it went in, without being turned into a number or text.
  const Json ids[] = {7, 2.5, "abc", Json{{"a", {1, "x"}}}, nullptr, Json::array(), true};
  for (const Json& id : ids) {
    // A fresh rig for each id keeps cached workspaces and earlier replies of one id from standing
    // in for those of the next.
    BridgeRig rig("reqid");
    const std::string req = Json{{"req_id", id}}.dump();
    rig.call("read_robot_pose", req);
    rig.call("request_gripper", req);
    rig.call("request_suction", req);
    rig.call("check_recovery", req);
    rig.call("import_scene", req);
    // Fills the workspace cache for tool length 0. The request below names no length and is
    // answered from this entry, so the page gets a reply without a worker. The stored req_id is 0,
    // which none of the ids equals, so the check on sig_workspace proves that the cached answer
    // takes the new request's id.
    rig.bridge->on_worker_result("workspace", Json{{"req_id", 0},
                                                   {"ok", true},
                                                   {"tool_z_mm", 0},
                                                   {"profile_mm", {}},
                                                   {"az_start_deg", 0},
                                                   {"az_span_deg", 360},
                                                   {"az_dir", 1}}
                                                  .dump());
    rig.call("request_workspace", req);
    for (const char* s : {"sig_robot_pose", "sig_gripper", "sig_suction", "sig_workspace"})
      EXPECT_EQ(rig.last(s)["req_id"], id) << s << " " << id.dump();
    // check_recovery and import_scene both answer on this signal, so every reply is checked and
    // not just the last.
    for (const Json& reply : rig.sent("sig_scene_file")) EXPECT_EQ(reply["req_id"], id) << id.dump();
    rig.call("solve_ik", req);
    // For a worker job the bridge's part is to pass the id on inside the job.
    EXPECT_EQ(rig.jobs.back().second["req_id"], id);
  }
}

TEST(VizBridgeSlots, BadRequestsNeverEndTheProgram) {
  BridgeRig rig("bad");
  // These are the slots that take a text argument; the others have no input that could be
  // malformed.
  const char* with_text[] = {"js_log",          "solve_ik",       "compute_fk",        "request_linear_path",
                             "start_teach",     "play_teach",     "request_workspace", "read_robot_pose",
                             "export_scene",    "save_scene_doc", "import_scene",      "open_scene_path",
                             "scene_changed",   "close_scene",    "check_recovery",    "request_gripper",
                             "request_suction", "set_tool_state", "set_gripper_state", "save_gripper_mount",
                             "save_ui_prefs",   "move_to",        "run_motion",        "request_sim_motion"};
  // Three kinds of bad input: text that does not parse, valid JSON that is not an object, and an
  // empty object that lacks every field.
  for (const char* bad : {"{not json", "[1,2]", "42", "{\"doc\":", "{}"})
    for (const char* slot : with_text) EXPECT_NO_THROW(rig.call(slot, std::string(bad))) << slot;
  EXPECT_TRUE(rig.jobs.size() <= 4u * 5u);  // only "{}" (and nothing malformed) reaches the worker
  // The empty object does parse, yet it brings move_to no joints and run_motion no waypoints, so
  // no run starts.
  EXPECT_TRUE(rig.window.runs.empty());
  EXPECT_TRUE(rig.logged("scene_changed ignored"));
  EXPECT_TRUE(rig.logged("close_scene ignored"));
  EXPECT_TRUE(rig.logged("ui prefs payload invalid"));
  // Answering slots still answer, with an error.
  rig.call("read_robot_pose", "{bad");
  EXPECT_EQ(rig.last("sig_robot_pose")["ok"], false);
  EXPECT_FALSE(rig.last("sig_robot_pose")["error"].is_null());
}

TEST(VizBridgeInit, InitCarriesRobotStateLocaleAndPrefsThenWhere) {
  BridgeRig rig("init");
  rig.window.language = "zh";
  rig.call("ready");
  // A page can report ready more than once, for instance after a reload. The second call sends a
  // full init again but reuses the robot description, hence one build.
  rig.call("ready");
  EXPECT_EQ(rig.models.robot_builds, 1);
  const Json init = rig.last("sig_init");
  EXPECT_EQ(init["robot"]["default_position_deg"], (Json{170, 90, 80, 167, 110, 167}));
  // No state has been pushed yet, so the joints are null rather than zeros that would look like a
  // real pose.
  EXPECT_TRUE(init["state"]["joints_deg"].is_null());
  EXPECT_EQ(init["locale"]["lang"], "zh");
  EXPECT_EQ(init["ui_prefs"], (Json{{"grid", true}}));
  // Without an open scene the page is still told so, with the place "none" and an empty name.
  EXPECT_EQ(rig.last("sig_scene_where"), (Json{{"where", "none"}, {"name", ""}}));
  // Chinese texts unescaped, every viz_ key and only those.
  const QString raw = rig.spies.at("sig_init")->back().at(0).toString();
  EXPECT_TRUE(raw.contains(QString::fromUtf8("保存场景")));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // key starts with viz_.
  for (auto& [key, text] : init["locale"]["strings"].items()) EXPECT_EQ(key.rfind("viz_", 0), 0u);
  EXPECT_EQ(init["locale"]["strings"]["viz_io_close_save"], "保存");
}

TEST(VizBridgeInit, LocaleFollowsTheWindowNotTheArgument) {
  BridgeRig rig("locale");
  rig.window.language = "zh";
  // The argument and the window's language differ on purpose, so the reply shows which of the two
  // was used.
  rig.bridge->push_locale("en");
  const Json m = rig.last("sig_locale");
  EXPECT_EQ(m["lang"], "zh");
  EXPECT_EQ(m["strings"]["viz_io_close_discard"], "不保存");
}

TEST(VizBridgeState, StateMessageFields) {
  BridgeRig rig("state");
  rig.window.running = true;
  rig.window.busy_exec = true;
  rig.window.estop = true;
  // The three arguments are the joints, the tool pose and the motion figures; the remaining fields
  // come from the fake window.
  rig.bridge->push_state(Json{1, 2, 3, 4, 5, 6}, Json{{"xyz_mm", {1, 2, 3}}},
                         Json{{"live", true}, {"read_hz", 50}, {"drops", 0}});
  Json s = rig.last("sig_state");
  EXPECT_EQ(s["joints_deg"], (Json{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s["server_running"], true);
  EXPECT_EQ(s["executing"], true);
  EXPECT_EQ(s["estop"], true);
  EXPECT_EQ(s["motion"]["read_hz"], 50);
  // Read as Unix seconds, 1.6e9 lies in September 2020, so a zero or a time counted from program
  // start would fail.
  EXPECT_GT(s["ts"].get<double>(), 1.6e9);
  rig.window.server = false;  // no server: never emergency-stopped
  rig.bridge->push_state();
  s = rig.last("sig_state");
  EXPECT_EQ(s["estop"], false);
  // A push without arguments sends explicit nulls. The joints of the earlier push are not
  // remembered or repeated.
  EXPECT_TRUE(s["joints_deg"].is_null() && s["tcp"].is_null() && s["motion"].is_null());
}

TEST(VizBridgeWorker, ResultsRouteByKindAndFeedTheCache) {
  BridgeRig rig("route");
  rig.bridge->on_worker_result("ik", R"({"req_id":1,"ok":true})");
  rig.bridge->on_worker_result("fk", R"({"req_id":2})");
  rig.bridge->on_worker_result("linear_path", R"({"req_id":3})");
  rig.bridge->on_worker_result("sim_motion", R"({"req_id":4})");
  rig.bridge->on_worker_result("mystery", R"({"req_id":5})");
  // An answer that cannot be parsed must not throw while the cache looks at it, and still goes on
  // to the page word for word.
  rig.bridge->on_worker_result("workspace", "not json at all");
  rig.bridge->on_worker_progress("sim_motion", R"({"done":1})");
  // Progress is passed on for sim_motion but not for ik, which is why sig_calc_progress counts 1
  // after two calls.
  rig.bridge->on_worker_progress("ik", R"({"done":1})");
  EXPECT_EQ(rig.spies.at("sig_ik_result")->count(), 1);
  EXPECT_EQ(rig.spies.at("sig_fk_result")->count(), 1);
  EXPECT_EQ(rig.spies.at("sig_linear_path")->count(), 1);
  EXPECT_EQ(rig.spies.at("sig_sim_program")->count(), 1);
  EXPECT_EQ(rig.spies.at("sig_calc_progress")->count(), 1);
  EXPECT_EQ(rig.spies.at("sig_workspace")->back().at(0).toString(), "not json at all");
  // Four results with a signal of their own, the unparsed workspace text and one progress message
  // make 6. The unknown kind "mystery" and the ik progress send nothing.
  EXPECT_EQ(rig.total_sent(), 6);
}

TEST(VizBridgeWorker, WorkspaceCacheAnswersRepeatsWithoutTheWorker) {
  BridgeRig rig("cache");
  // Builds a worker answer in which only the tool length varies; the req_id "w" differs from those
  // of the requests, so a reply shows whose id it carries.
  auto answer = [](double z) {
    return Json{{"req_id", "w"},       {"ok", true},         {"tool_z_mm", z}, {"profile_mm", {1}},
                {"az_start_deg", -90}, {"az_span_deg", 180}, {"az_dir", -1}}
        .dump();
  };
  // The cache is empty, so this first request has to become a job.
  rig.call("request_workspace", R"({"req_id":1,"tool_z_mm":120.04})");
  ASSERT_EQ(rig.jobs.size(), 1u);
  rig.bridge->on_worker_result("workspace", answer(120.04));
  EXPECT_TRUE(rig.last("sig_workspace").contains("tool_z_mm"));  // the worker's own answer
  // 120.0 finds the entry stored for 120.04, so the cache key is coarser than the exact length and
  // a tiny change of tool does not start a new calculation.
  rig.call("request_workspace", R"({"req_id":2,"tool_z_mm":120.0})");
  EXPECT_EQ(rig.jobs.size(), 1u);  // shared entry
  const Json cached = rig.last("sig_workspace");
  // A cached reply is put together anew: it has the request's req_id 2 in place of "w" and leaves
  // out tool_z_mm, while the profile and the azimuth fields are those the worker sent.
  EXPECT_EQ(cached, (Json{{"req_id", 2},
                          {"ok", true},
                          {"profile_mm", {1}},
                          {"az_start_deg", -90},
                          {"az_span_deg", 180},
                          {"az_dir", -1}}));
  // Results enter the cache even when no request asked for them. Lengths 1 to 8 are eight new
  // entries, and after them 120 is gone, so the request below becomes the second job.
  for (int i = 1; i <= 8; ++i) rig.bridge->on_worker_result("workspace", answer(i));
  rig.call("request_workspace", R"({"req_id":3,"tool_z_mm":120})");
  EXPECT_EQ(rig.jobs.size(), 2u);  // pushed out by eight newer lengths
}

TEST(VizBridgeWorker, AfterShutdownNothingIsQueued) {
  BridgeRig rig("shutdown");
  // Shutdown both stops the worker and lets go of it. Slots can still be called by the page
  // afterwards, so they have to cope with having no worker.
  rig.bridge->shutdown();
  EXPECT_TRUE(rig.worker_stopped);
  EXPECT_FALSE(rig.bridge->has_worker());
  rig.call("solve_ik", R"({"req_id":1})");
  rig.call("request_workspace", R"({"req_id":1})");
  EXPECT_TRUE(rig.jobs.empty());
}

TEST(VizBridgeArm, ReadRobotPoseOutcomes) {
  using Angles = std::optional<std::vector<std::optional<double>>>;
  // A null error marks the row that succeeds. reads counts how often the arm was asked: 0 where
  // the bridge refuses because the arm is busy or not ready, and 1 where the failure shows only in
  // the reading itself.
  struct Case {
    const char* name;
    bool exec, teach, server, ready;
    Angles angles;
    std::string throws;
    Json error;
    int reads;
  } cases[] = {
      {"ok", false, false, true, true, std::vector<std::optional<double>>{1, 2, 3, 4, 5, 6}, "", nullptr, 1},
      {"executing", true, false, true, true, std::nullopt, "", "busy", 0},
      {"teaching", false, true, true, true, std::nullopt, "", "busy", 0},
      {"no server", false, false, false, true, std::nullopt, "", "not_ready", 0},
      {"not ready", false, false, true, false, std::nullopt, "", "not_ready", 0},
      {"no result", false, false, true, true, std::nullopt, "", "read_failed", 1},
      {"missing angle", false, false, true, true,
       std::vector<std::optional<double>>{1, 2, std::nullopt, 4, 5, 6}, "", "read_failed", 1},
      {"exception", false, false, true, true, std::nullopt, "bus off", "bus off", 1},
  };
  for (const auto& c : cases) {
    BridgeRig rig("pose");
    rig.window.busy_exec = c.exec;
    rig.window.busy_teach = c.teach;
    rig.window.server = c.server;
    rig.window.ready = c.ready;
    rig.window.angles = c.angles;
    rig.window.read_throws = c.throws;
    rig.call("read_robot_pose", R"({"req_id":"p"})");
    const Json a = rig.last("sig_robot_pose");
    // The error is a fixed word for the known refusals, but for an exception it is the exception's
    // own text, here "bus off".
    EXPECT_EQ(a["error"], c.error) << c.name;
    EXPECT_EQ(a["ok"], c.error.is_null()) << c.name;
    EXPECT_EQ(rig.window.reads, c.reads) << c.name;
    // Json() is null. One missing angle voids the whole pose: the row with a gap at the third
    // joint must not send the other five values.
    EXPECT_EQ(a["joints_deg"], (c.error.is_null() ? Json{1, 2, 3, 4, 5, 6} : Json())) << c.name;
  }
}

TEST(VizBridgeArm, SimMotionSeedsFromTheArmWhenAsked) {
  BridgeRig rig("sim");
  // With use_robot_pose set, the arm's angles 10 to 60 replace the page's zeros as the seed. The
  // number 1 for loop becomes true, and the absent waypoints become an empty list, so the worker
  // gets each field in a settled form.
  rig.call("request_sim_motion",
           R"({"req_id":1,"from_joints_deg":[0,0,0,0,0,0],"use_robot_pose":true,"loop":1})");
  EXPECT_EQ(rig.jobs.back().second, (Json{{"req_id", 1},
                                          {"waypoints", Json::array()},
                                          {"seed_joints_deg", {10, 20, 30, 40, 50, 60}},
                                          {"loop", true},
                                          {"lang", "en"}}))
      << "the failure text follows the page's language";
  rig.window.language = "zh";
  // A failed read does not cancel the simulation: it is logged, and the seed falls back to the
  // joints that the page sent.
  rig.window.read_throws = "timeout";
  rig.call("request_sim_motion", R"({"req_id":2,"from_joints_deg":[1,1,1,1,1,1],"use_robot_pose":true})");
  EXPECT_EQ(rig.jobs.back().second["seed_joints_deg"], (Json{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(rig.jobs.back().second["lang"], "zh");
  EXPECT_TRUE(rig.logged("read robot angles failed: timeout"));
  // The exception is removed first, so that in the last request the arm's missing readiness alone
  // causes the fallback.
  rig.window.read_throws.clear();
  rig.window.ready = false;
  rig.call("request_sim_motion", R"({"req_id":3,"from_joints_deg":[2,2,2,2,2,2],"use_robot_pose":true})");
  EXPECT_EQ(rig.jobs.back().second["seed_joints_deg"], (Json{2, 2, 2, 2, 2, 2}));
}

TEST(VizBridgeRuns, MoveToRoundsServoFiltersVacuumAndRefusesBadValues) {
  // The two half values together pin down the rounding of servo_angle: 2.5 gives 2 and 3.5 gives
  // 4, which is rounding half to even. Rounding half up would give 3 and 4, and cutting off would
  // give 2 and 3.
  struct Case {
    const char* name;
    Json request;
    bool runs;
    // The expected fields of the waypoint that reaches the window, where null means not set. Rows
    // that are refused leave them empty, as the loop never reads them.
    Json servo, vacuum, speed;
  } cases[] = {
      {"defaults", {{"joints_deg", {10, 20, 30, 40, 50, 60}}}, true, nullptr, nullptr, 0.3},
      {"2.5 to 2", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"servo_angle", 2.5}}, true, 2, nullptr, 0.3},
      {"3.5 to 4", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"servo_angle", 3.5}}, true, 4, nullptr, 0.3},
      {"vacuum on",
       {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"vacuum", "on"}, {"speed_ratio", 0.5}},
       true,
       nullptr,
       "on",
       0.5},
      {"vacuum yes", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"vacuum", "yes"}}, true, nullptr, nullptr, 0.3},
      {"servo 300", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"servo_angle", 300}}, false, {}, {}, {}},
      {"speed 7", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"speed_ratio", 7}}, false, {}, {}, {}},
      {"speed text", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"speed_ratio", "fast"}}, false, {}, {}, {}},
      {"servo text", {{"joints_deg", {1, 2, 3, 4, 5, 6}}, {"servo_angle", "wide"}}, false, {}, {}, {}},
      {"no joints", Json::object(), false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    BridgeRig rig("move");
    rig.call("move_to", c.request.dump());
    // The run count is asserted before runs[0] is used below.
    ASSERT_EQ(rig.window.runs.size(), c.runs ? 1u : 0u) << c.name;
    if (!c.runs) {
      // Out-of-range or wrongly typed values are refused with an error toast, not clamped: a speed
      // of 7 does not become the highest speed.
      EXPECT_EQ(rig.last("sig_toast")["level"], "error") << c.name;
      continue;
    }
    const auto& run = rig.window.runs[0];
    EXPECT_EQ(run.source, "move_to");
    EXPECT_EQ(run.program["name"], "move_to");
    // A single target travels as a program whose first waypoint holds it, the same shape that
    // run_motion hands over.
    const Json& wp = run.program["waypoints"][0];
    EXPECT_EQ(wp["servo_angle"], c.servo) << c.name;
    // An unknown word such as "yes" turns into null and the move still runs, unlike a bad servo
    // angle or speed.
    EXPECT_EQ(wp["vacuum"], c.vacuum) << c.name;
    // Without a speed_ratio in the request the waypoint gets 0.3.
    EXPECT_EQ(wp["speed_ratio"], c.speed) << c.name;
  }
}

TEST(VizBridgeRuns, RunMotionErrorsEmptyListsAndLinearPaths) {
  BridgeRig rig("motion");
  const Json wp = {{"joints_deg", {10, 20, 30, 40, 50, 60}}};
  // The list holds one waypoint that is an empty object, so it has something to run but no joints
  // to run to.
  rig.call("run_motion", Json{{"waypoints", {Json::object()}}}.dump());
  EXPECT_EQ(rig.last("sig_toast"), (Json{{"level", "error"}, {"message", "waypoint without joints"}}));
  // Drops the toast above, so that total_sent() below counts just what the two empty requests
  // send.
  rig.clear();
  // An empty list and a missing one are treated alike: no run starts and the page gets no message,
  // not even an error.
  rig.call("run_motion", R"({"waypoints":[]})");
  rig.call("run_motion", "{}");
  EXPECT_TRUE(rig.window.runs.empty());
  EXPECT_EQ(rig.total_sent(), 0);
  // The path for segment "1" has a point with five numbers where six joints are needed. The motion
  // still runs, but without any linear paths; the next call has six numbers and keeps them.
  rig.call(
      "run_motion",
      Json{{"waypoints", {wp, wp}}, {"loop", true}, {"linear_paths", {{"1", {{1, 2, 3, 4, 5}}}}}}.dump());
  rig.call("run_motion",
           Json{{"waypoints", {wp, wp}}, {"linear_paths", {{"1", {{1, 2, 3, 4, 5, 6}}}}}}.dump());
  ASSERT_EQ(rig.window.runs.size(), 2u);
  EXPECT_TRUE(rig.window.runs[0].loop);
  // linear_paths is left unset here, which differs from being present and empty.
  EXPECT_FALSE(rig.window.runs[0].linear_paths);
  EXPECT_EQ(rig.window.runs[0].program["name"], "motion");
  EXPECT_EQ(rig.window.runs[1].linear_paths, (Json{{"1", {{1, 2, 3, 4, 5, 6}}}}));
}

// A run whose joint moves from the arm's present angles would drive the arm
// into itself is refused with the simulation's text before anything runs.
TEST(VizBridgeRuns, ARunIntoSelfCollisionIsRefusedBeforeItStarts) {
  // For run_motion this object is put into a waypoint list; for move_to the same object is the
  // whole request.
  const Json wp = {{"joints_deg", {180, 90, 163, 30, 220, 30}}};
  const std::string text = "段 1 直线不可执行：第 40/57 步 自我干涉";
  const struct {
    const char* name;
    const char* slot;
    Json request;
    bool loop;
  } cases[] = {
      {"motion", "run_motion", Json{{"waypoints", {wp}}}, false},
      {"motion in a loop", "run_motion", Json{{"waypoints", {wp}}, {"loop", true}}, true},
      {"move to a target", "move_to", wp, false},
  };
  for (const auto& c : cases) {
    BridgeRig rig("collision");
    // While this text is set, the fake models report a collision with it, and the bridge has to
    // show it to the user unchanged.
    rig.models.collision_refusal = text;
    rig.call(c.slot, c.request.dump());
    EXPECT_TRUE(rig.window.runs.empty()) << c.name;
    EXPECT_EQ(rig.last("sig_toast"), (Json{{"level", "error"}, {"message", text}})) << c.name;
    // One request must lead to exactly one check, whose arguments are compared below.
    ASSERT_EQ(rig.models.collision_starts.size(), 1u) << c.name;
    // The check starts from the angles read from the arm, 10 to 60, and not from the waypoint,
    // because the first joint move begins where the arm stands.
    EXPECT_EQ(rig.models.collision_starts[0], (std::vector<double>{10, 20, 30, 40, 50, 60})) << c.name;
    EXPECT_EQ(rig.models.collision_loops, std::vector<bool>{c.loop}) << c.name;
    EXPECT_EQ(rig.models.collision_langs, std::vector<std::string>{"en"}) << c.name;
    // The same request now goes through, which shows that the refusal alone had held it back.
    rig.models.collision_refusal.reset();
    rig.call(c.slot, c.request.dump());
    EXPECT_EQ(rig.window.runs.size(), 1u) << c.name;
  }
}

TEST(VizBridgeTools, DescriptionsAreBuiltOnceAndFailuresAnswered) {
  BridgeRig rig("tools");
  rig.call("request_gripper", R"({"req_id":1})");
  rig.call("request_gripper", R"({"req_id":2})");
  // The second request is answered from the first build, but with its own req_id.
  EXPECT_EQ(rig.models.gripper_builds, 1);
  EXPECT_EQ(rig.last("sig_gripper"), (Json{{"req_id", 2},
                                           {"ok", true},
                                           {"desc", {{"kind", "gripper"}}},
                                           {"error", nullptr},
                                           {"mount_yaw_deg", 15.0}}));
  // A new rig is needed for the failure: the first one already keeps a description, so a failing
  // build would never be reached there.
  BridgeRig failing("tools_fail");
  failing.models.gripper_fails = true;
  failing.call("request_gripper", R"({"req_id":1})");
  // A failed build still answers with the same set of fields: desc is null, error carries the
  // exception's text and the yaw falls to 0.0.
  EXPECT_EQ(failing.last("sig_gripper"), (Json{{"req_id", 1},
                                               {"ok", false},
                                               {"desc", nullptr},
                                               {"error", "gripper file missing"},
                                               {"mount_yaw_deg", 0.0}}));
  EXPECT_TRUE(failing.logged("gripper load failed: gripper file missing"));
  EXPECT_FALSE(rig.last("sig_suction").contains("mount_yaw_deg"));
}

TEST(VizBridgeTools, MountAndPrefsFailuresAreReported) {
  BridgeRig rig("mount");
  // The angle arrives as text and is accepted as the number 45.
  rig.call("save_gripper_mount", R"({"yaw_deg":"45"})");
  EXPECT_TRUE(rig.logged("gripper mount yaw saved: 45"));
  rig.models.mount_save_fails = true;
  rig.call("save_gripper_mount", R"({"yaw_deg":90})");
  ASSERT_FALSE(rig.prompter.asked.empty());
  // The message is a translated lead followed by the failure's own text.
  EXPECT_EQ(rig.prompter.asked.back().text.toStdString(), "Failed to save mount angle: disk full");
  // In contrast to the mount angle, whose failed save is shown in a box, the test expects a failed
  // save of the preferences in the log.
  rig.models.prefs_save_fails = true;
  rig.call("save_ui_prefs", R"({"grid":true})");
  EXPECT_TRUE(rig.logged("ui prefs save failed: read-only"));
}

TEST(VizBridgeToasts, ToastAndDismissal) {
  BridgeRig rig("toast");
  rig.bridge->toast("info", "wait", "cloud-login-wait", true);
  // A sticky toast stays until it is dismissed, so it needs an id by which it can be named again.
  rig.bridge->toast_dismiss("cloud-login-wait");
  const auto all = rig.sent("sig_toast");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0],
            (Json{{"level", "info"}, {"message", "wait"}, {"id", "cloud-login-wait"}, {"sticky", true}}));
  // The dismissal uses the same signal as the toast and names the id in its dismiss field, so both
  // reach the page in the order they were sent.
  EXPECT_EQ(all[1]["dismiss"], "cloud-login-wait");
}

}  // namespace
}  // namespace quorvel::testing

// The page bridge on the real program's parts: a main window on the
// simulated arm, the real kinematics worker on the IK library, the model
// files of the asset folder, the gripper mount and UI preference files, the
// scene documents, and recording run actions in place of the window's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QSignalSpy>
#include <cmath>
#include <fstream>

#include "gui/viz/bridge.h"
#include "gui/viz/bridge_adapters.h"
#include "gui/viz/bridge_assembly.h"
#include "gui/viz/tab_bridge.h"
#include "robot_model/kinematics_service.h"
#include "robot_model/self_collision.h"
#include "tests/gui/viz/bridge_fakes.h"
#include "tests/gui/window_fixture.h"
#include "tests/ik_solver/real_library.h"

namespace quorvel::viz {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPrompter;

// Joint angles in degrees that the tests use as forward kinematics input, as the expected inverse
// kinematics answer and as the pose the simulated arm should report. The request strings below
// spell the same six numbers out, so change them together.
constexpr arm::Joints HOME = {180, 90, 83, 30, 110, 30};

// Reads the first argument of one emission as JSON. A negative index counts from the end, so with
// three emissions -1 gives entry 2, the newest. The spy must already hold the emission asked for.
Json parsed(const QSignalSpy& spy, int i = -1) {
  const int at = i < 0 ? spy.count() + i : i;
  return Json::parse(spy.at(at).at(0).toString().toStdString());
}

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

// The window's run and teach actions, recorded.
struct RecordingRuns : gui::RunActions {
  // Raised by a test to make the bridge see a run or a teach session in progress; nothing here
  // sets them on its own.
  bool busy_exec = false, busy_teach = false;
  gui::RunPage* page = nullptr;
  // Keeps the history beside the current page, so a test can tell one attach and one detach from
  // repeated calls.
  std::vector<gui::RunPage*> pages_set;
  std::vector<testing::FakeWindow::Run> runs;
  std::vector<std::string> calls;

  void set_page(gui::RunPage* p) override {
    page = p;
    pages_set.push_back(p);
  }
  bool executing() const override { return busy_exec; }
  bool teaching() const override { return busy_teach; }
  void execute_program(const Json& program, bool loop, const std::string& source,
                       const std::optional<Json>& paths) override {
    runs.push_back({program, loop, source, paths});
  }
  // The request is recorded as compact text, so the expected string also fixes the order of its
  // keys.
  void play_teach(const Json& r) override { calls.push_back("play_teach " + r.dump()); }
  void stop_execution() override { calls.push_back("stop_execution"); }
  void start_teach(const std::string& mode, double d) override {
    // The duration is cut to a whole number to keep the expected text simple; 12.0 is recorded as
    // "start_teach record 12".
    calls.push_back("start_teach " + mode + " " + std::to_string(static_cast<int>(d)));
  }
  void record_teach_point() override { calls.push_back("record_teach_point"); }
  void stop_teach(const std::string& reason) override { calls.push_back("stop_teach " + reason); }
  void teach_tick() override {}
  void notify_motion(const gui::JointList&, double) override {}
};

// Fixture that puts the assembled bridges on a fresh window for each test. SetUp makes only the
// window; a test calls build() itself, so it can change settings or bridge options first.
class BridgeOnTheWindow : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    auto o = options();
    // The window's factory hands over ownership of the recorder and rec keeps a plain pointer to
    // it, so rec may be used only while the window lives.
    o.runs = [this](gui::MotorControlGUI&) {
      auto r = std::make_unique<RecordingRuns>();
      rec = r.get();
      return r;
    };
    make_window(std::move(o));
  }
  void TearDown() override {
    // Deleting the parent widget is what takes the bridges down. A test that has already reset tab
    // to watch the teardown leaves nothing to do here.
    tab.reset();  // the bridges go before the window
    WindowTest::TearDown();
  }

  // Files the tests write go to the temporary folder, while models are read from the source tree.
  // The service and the collision model are passed by address, so a test can look at the same
  // objects the bridge changes.
  RealBridgeOptions bridge_options() {
    RealBridgeOptions o;
    o.models.asset_root = fs::path(QUORVEL_SOURCE_DIR) / "web";
    o.models.gripper_config = dir.path() / "gripper_config.json";
    o.models.ui_prefs = dir.path() / "viz_ui_prefs.json";
    o.models.settings = window->settings();
    o.models.service = &service;
    o.models.collision = &model;
    // The worker's joint source answers HOME whatever the simulated arm is doing, so kinematics
    // tests need no running server.
    o.worker.context = {&service, [] { return HOME; }, {}};
    o.autosave = dir.path() / "viz_autosave.qvscene";
    o.recent_scenes = false;
    o.log = [this](const std::string& line) { logs.push_back(line); };
    // One hour, 3,600,000 ms, so the autosave interval does not run out during a test.
    o.autosave_interval_ms = 3600 * 1000;
    return o;
  }

  // The widget has to exist first because the bridges are assembled under it. A failure to make
  // the cloud link is reported through cloud_error and does not stop the assembly.
  VizBridge& build(RealBridgeOptions o) {
    tab = std::make_unique<QWidget>();
    built = assemble_bridges(*window, tab.get(), cloud_error, std::move(o));
    auto* b = qobject_cast<VizBridge*>(built.bridge);
    EXPECT_NE(b, nullptr);
    return *b;
  }
  VizBridge& build() { return build(bridge_options()); }

  // Declaration order matters: the service holds the model's address, and members are destroyed in
  // reverse, so the service goes before the model it points to.
  robot_model::SelfCollisionModel model{robot_model::SelfCollisionOptions{
      [] { return fs::path(QUORVEL_SOURCE_DIR) / "web"; }, [](std::string_view) {}}};
  robot_model::KinematicsService service{robot_model::KinematicsServiceOptions{{}, {}, &model}};
  RecordingRuns* rec = nullptr;
  std::unique_ptr<QWidget> tab;
  AssembledBridges built;
  std::string cloud_error;
  std::vector<std::string> logs;
};

TEST_F(BridgeOnTheWindow, KinematicsRequestsAreAnsweredByTheRealWorker) {
  if (!testing::real_solver()) GTEST_SKIP() << "libmervane not built";
  VizBridge& b = build();
  // The spies are connected before the first request, so an answer that comes early is still
  // counted.
  QSignalSpy fk(&b, &VizBridge::sig_fk_result), ik(&b, &VizBridge::sig_ik_result),
      line(&b, &VizBridge::sig_linear_path);
  // The three requests use an object, a string and null as req_id, which shows that the id is
  // echoed as it came, whatever its JSON type.
  b.compute_fk(R"({"req_id": {"n": 1}, "joints_deg": [180, 90, 83, 30, 110, 30]})");
  // The count is checked first because wait() sees only emissions made after it starts; for an
  // answer already delivered it would sit out the full ten seconds and fail.
  ASSERT_TRUE(fk.count() == 1 || fk.wait(10000));
  const Json f = parsed(fk);
  EXPECT_EQ(f["req_id"], Json({{"n", 1}}));
  ASSERT_EQ(f["ok"], true) << f.dump();
  const Json tcp = f["tcp"];

  // The pose of the home position, solved from a nearby seed, comes back
  // to the home position.
  Json ik_req = {{"req_id", "ik-7"},
                 {"xyz_mm", tcp["xyz_mm"]},
                 {"euler_xyz_deg", tcp["euler_xyz_deg"]},
                 {"seed_joints_deg", {178, 91, 82, 31, 109, 31}}};
  // An arm like this can often reach one pose with several joint sets. The seed lies one or two
  // degrees from HOME on every joint, so the solution near it is the one to compare.
  b.solve_ik(QString::fromStdString(ik_req.dump()));
  ASSERT_TRUE(ik.count() == 1 || ik.wait(10000));
  const Json a = parsed(ik);
  EXPECT_EQ(a["req_id"], "ik-7");
  ASSERT_EQ(a["ok"], true) << a.dump();
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(a["joints_deg"][j].get<double>(), HOME[j], 1e-3) << j;

  // Out of reach: an answer, not a silence.
  b.request_linear_path(
      R"({"req_id": null, "from_joints_deg": [180, 90, 83, 30, 110, 30], "xyz_mm": [5000, 0, 0], "euler_xyz_deg": [0, 0, 0]})");
  // The target is 5000 mm out along x. The refusal must still arrive as a signal, since a page
  // waiting on its request would otherwise never hear back.
  ASSERT_TRUE(line.count() == 1 || line.wait(10000));
  const Json l = parsed(line);
  EXPECT_EQ(l["req_id"], nullptr);
  EXPECT_EQ(l["ok"], false);
}

TEST_F(BridgeOnTheWindow, RobotPoseOutcomesOnTheSimulatedArm) {
  VizBridge& b = build();
  QSignalSpy pose(&b, &VizBridge::sig_robot_pose);
  // The pose answer is emitted before read_robot_pose returns, so the newest emission can be read
  // at once without waiting.
  const auto ask = [&](int id) {
    b.read_robot_pose(QString::fromStdString(Json{{"req_id", id}}.dump()));
    return parsed(pose);
  };

  // Asked before the server is started, which is what gives "not_ready"; start_resumed() must stay
  // below this.
  const Json no_server = ask(1);
  EXPECT_EQ(no_server["error"], "not_ready");
  EXPECT_EQ(no_server["ok"], false);

  start_resumed();
  const Json ok = ask(2);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["req_id"], 2);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(ok["joints_deg"][j].get<double>(), HOME[j], 0.2) << j;

  // The flags are raised one at a time to show that either alone refuses the read. Both are down
  // again before the last case, which could otherwise be answered "busy" in place of
  // "read_failed".
  rec->busy_exec = true;
  EXPECT_EQ(ask(3)["error"], "busy");
  rec->busy_exec = false;
  rec->busy_teach = true;
  EXPECT_EQ(ask(4)["error"], "busy");
  rec->busy_teach = false;

  // One silent motor fails the whole read: the joints come back null, not as a partial list.
  arm->set_silent(3, true);
  const Json lost = ask(5);
  EXPECT_EQ(lost["error"], "read_failed");
  EXPECT_EQ(lost["joints_deg"], nullptr);
}

TEST_F(BridgeOnTheWindow, RunsAndTeachingReachTheWindowsActions) {
  VizBridge& b = build();
  QSignalSpy toasts(&b, &VizBridge::sig_toast);

  // A single move is turned into a program with one waypoint and goes through the same
  // execute_program action as a longer motion.
  b.move_to(
      R"({"joints_deg": [170, 90, 83, 30, 110, 30], "speed_ratio": 0.5, "servo_angle": 2.5, "vacuum": "on"})");
  ASSERT_EQ(rec->runs.size(), 1u);
  // This reference and wp below point into the runs vector. They are finished with before
  // run_motion adds a second entry, which may move the storage.
  const auto& one = rec->runs[0];
  EXPECT_EQ(one.source, "move_to");
  EXPECT_FALSE(one.loop);
  EXPECT_EQ(one.program["name"], "move_to");
  EXPECT_EQ(one.program["format"], "quorvel1-program");
  ASSERT_EQ(one.program["waypoints"].size(), 1u);
  const Json& wp = one.program["waypoints"][0];
  EXPECT_EQ(wp["joints_deg"], Json::array({170.0, 90.0, 83.0, 30.0, 110.0, 30.0}));
  EXPECT_EQ(wp["speed_ratio"], 0.5);
  // The servo angle is kept as a whole number: 2.5 becomes 2, so halves are not rounded up to 3.
  EXPECT_EQ(wp["servo_angle"], 2);
  EXPECT_EQ(wp["vacuum"], "on");
  // The request names no motion, so this is the default.
  EXPECT_EQ(wp["motion"], "joint");

  // Values the program model refuses move nothing and answer an error.
  struct Bad {
    const char* name;
    const char* request;
  };
  // Each row breaks one rule, and the rest of its request is acceptable or absent. The name is
  // printed on failure to tell the rows apart.
  for (const Bad& c :
       {Bad{"servo beyond its range", R"({"joints_deg": [170, 90, 83, 30, 110, 30], "servo_angle": 300})"},
        Bad{"speed ratio above 1", R"({"joints_deg": [170, 90, 83, 30, 110, 30], "speed_ratio": 7})"},
        Bad{"joint outside its range", R"({"joints_deg": [999, 90, 83, 30, 110, 30]})"},
        Bad{"five joints", R"({"joints_deg": [170, 90, 83, 30, 110]})"}, Bad{"no joints", R"({})"}}) {
    // Counted anew for each row, so exactly one toast per refused request is required; runs stays
    // at the one entry from the accepted move.
    const int before = toasts.count();
    b.move_to(c.request);
    EXPECT_EQ(rec->runs.size(), 1u) << c.name;
    ASSERT_EQ(toasts.count(), before + 1) << c.name;
    EXPECT_EQ(parsed(toasts)["level"], "error") << c.name;
  }

  // The keys of linear_paths are waypoint indexes as text, counted from 0: "1" belongs to the
  // second waypoint, the linear one, and its path ends on that waypoint's joints. The loop value
  // is the number 1, which must be taken as true.
  b.run_motion(R"({"waypoints": [{"joints_deg": [170, 90, 83, 30, 110, 30]},
                                  {"joints_deg": [160, 90, 83, 30, 110, 30], "motion": "linear",
                                   "pose": {"xyz_mm": [1, 2, 3], "euler_xyz_deg": [0, 0, 0]}}],
                   "linear_paths": {"1": [[165, 90, 83, 30, 110, 30], [160, 90, 83, 30, 110, 30]]},
                   "loop": 1})");
  ASSERT_EQ(rec->runs.size(), 2u);
  const auto& motion = rec->runs[1];
  EXPECT_EQ(motion.source, "motion");
  EXPECT_TRUE(motion.loop);
  EXPECT_EQ(motion.program["name"], "motion");
  EXPECT_EQ(motion.program["waypoints"].size(), 2u);
  ASSERT_TRUE(motion.linear_paths.has_value());
  EXPECT_EQ((*motion.linear_paths)["1"].size(), 2u);

  const int before = toasts.count();
  b.run_motion(R"({"waypoints": [{"speed_ratio": 1}]})");
  EXPECT_EQ(rec->runs.size(), 2u);
  ASSERT_EQ(toasts.count(), before + 1);
  // Messages count from 1, unlike the path keys above: the waypoint at index 0 is reported as
  // segment 1.
  EXPECT_EQ(parsed(toasts)["message"], "segment 1: joints_deg is required");

  // The duration is sent as text and has to reach the action as a number.
  b.start_teach(R"({"mode": "record", "duration_s": "12"})");
  b.record_teach_point();
  b.stop_teach();
  b.play_teach(R"({"points": [], "hz": 50})");
  b.stop_teach_play();
  b.stop_execution();
  // Stopping a teach playback and stopping a program end in the same action, hence
  // "stop_execution" twice. The reason "manual" is added by the bridge, as stop_teach() takes no
  // argument.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"start_teach record 12", "record_teach_point",
                                                  "stop_teach manual", "play_teach {\"points\":[],\"hz\":50}",
                                                  "stop_execution", "stop_execution"}));
}

TEST_F(BridgeOnTheWindow, TheRunActionsReportToThePageWhileTheBridgeLives) {
  VizBridge& b = build();
  ASSERT_NE(rec->page, nullptr);
  QSignalSpy progress(&b, &VizBridge::sig_exec_progress), teach_state(&b, &VizBridge::sig_teach_state),
      teach_point(&b, &VizBridge::sig_teach_point), recorded(&b, &VizBridge::sig_teach_recorded),
      toasts(&b, &VizBridge::sig_toast), state(&b, &VizBridge::sig_state);

  // The recorder plays the window's part here: each call on the page it was given has to come out
  // as the matching signal with the payload unchanged.
  rec->page->exec_progress({{"source", "motion"}, {"i", 1}});
  rec->page->teach_state({{"active", true}, {"mode", "point"}});
  rec->page->teach_point({{"ok", true}});
  rec->page->teach_recorded({{"points", Json::array()}});
  rec->page->toast("warn", "no server");
  rec->page->push_state(Json::array({1, 2, 3, 4, 5, 6}), nullptr, {{"live", true}});
  // No signal is checked for this call; it only has to be accepted without a view present.
  rec->page->focus_view();

  EXPECT_EQ(parsed(progress), Json({{"source", "motion"}, {"i", 1}}));
  EXPECT_EQ(parsed(teach_state)["mode"], "point");
  EXPECT_EQ(parsed(teach_point)["ok"], true);
  EXPECT_EQ(parsed(recorded)["points"], Json::array());
  EXPECT_EQ(parsed(toasts), Json({{"level", "warn"}, {"message", "no server"}}));
  const Json s = parsed(state);
  EXPECT_EQ(s["joints_deg"], Json::array({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s["motion"], Json({{"live", true}}));

  // Kept for comparing addresses only. After the reset the object is gone and the pointer must not
  // be followed.
  gui::RunPage* page = rec->page;
  tab.reset();
  EXPECT_EQ(rec->page, nullptr);
  // One attach when the bridge was built and one detach when it went, with nothing in between.
  EXPECT_EQ(rec->pages_set, (std::vector<gui::RunPage*>{page, nullptr}));
}

TEST_F(BridgeOnTheWindow, StatePushCarriesTheWindowsValues) {
  VizBridge& b = build();
  TabBridge* side = tab_bridge_of(built.bridge);
  ASSERT_NE(side, nullptr);
  QSignalSpy state(&b, &VizBridge::sig_state);
  // push_state() emits before it returns, so each call is followed directly by reading the newest
  // emission.
  const auto push = [&] {
    side->push_state();
    return parsed(state);
  };

  const Json idle = push();
  EXPECT_EQ(idle["server_running"], false);
  EXPECT_EQ(idle["estop"], false);
  EXPECT_EQ(idle["executing"], false);
  // With no server there are no joint values, and the page gets null, not zeros or an old pose.
  EXPECT_EQ(idle["joints_deg"], nullptr);
  EXPECT_EQ(idle["motion"], nullptr);
  EXPECT_TRUE(idle["ts"].is_number());

  start_resumed();
  // The executing value comes from the run actions, so raising the recorder's flag is enough and
  // no program has to run.
  rec->busy_exec = true;
  const Json running = push();
  EXPECT_EQ(running["server_running"], true);
  EXPECT_EQ(running["executing"], true);
  EXPECT_EQ(running["estop"], false);

  window->toggle_emergency();
  EXPECT_EQ(push()["estop"], true);
}

TEST_F(BridgeOnTheWindow, ModelsComeFromTheAssetFilesAndTheSettings) {
  // The first and third joints differ from HOME (170 for 180, 80 for 83), so the check on init
  // shows that the saved settings were read and not the arm's usual pose.
  config::save_default_position({170, 90, 80, 30, 110, 30}, window->settings());
  VizBridge& b = build();
  QSignalSpy init(&b, &VizBridge::sig_init), where(&b, &VizBridge::sig_scene_where),
      gripper(&b, &VizBridge::sig_gripper), suction(&b, &VizBridge::sig_suction);

  b.ready();
  ASSERT_EQ(init.count(), 1);
  const Json i = parsed(init);
  EXPECT_EQ(i["robot"]["default_position_deg"], Json::array({170.0, 90.0, 80.0, 30.0, 110.0, 30.0}));
  ASSERT_TRUE(i["robot"]["joints"].is_array());
  EXPECT_EQ(i["robot"]["joints"].size(), 6u);
  EXPECT_EQ(i["state"]["server_running"], false);
  EXPECT_EQ(i["locale"]["lang"], "zh");
  EXPECT_TRUE(i["ui_prefs"].is_object());
  ASSERT_EQ(where.count(), 1);
  // No scene has been opened or saved yet, so the page is told "none" with an empty name.
  EXPECT_EQ(parsed(where), Json({{"where", "none"}, {"name", ""}}));

  b.request_suction(R"({"req_id": 1})");
  const Json s = parsed(suction);
  EXPECT_EQ(s["ok"], true) << s.dump();
  EXPECT_TRUE(s["desc"].is_object());

  // The mount yaw: saved snapped to a quarter turn, read back with the
  // gripper.
  b.save_gripper_mount(R"({"yaw_deg": 100})");
  // 100 lies 10 degrees from 90 and 80 from 180, so it snaps to 90. The file is read directly to
  // prove that the snapped value is what was stored, before the bridge reads it back.
  EXPECT_EQ(read_json(dir.path() / "gripper_config.json")["mount_yaw_deg"], 90.0);
  b.request_gripper(R"({"req_id": "g"})");
  const Json g = parsed(gripper);
  EXPECT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["mount_yaw_deg"], 90.0);
  EXPECT_TRUE(g["desc"].is_object());
  // The good save raised no question, which makes the count of one after the failing save
  // meaningful.
  EXPECT_TRUE(prompter->asked.empty());

  // A file that cannot be written is a warning on the window.
  fs::remove(dir.path() / "gripper_config.json");
  // A directory under the file's own name makes the write fail whatever rights the test runs with,
  // which a read-only file would not do for a privileged user.
  fs::create_directory(dir.path() / "gripper_config.json");
  b.save_gripper_mount(R"({"yaw_deg": 180})");
  ASSERT_EQ(prompter->asked.size(), 1u);
  EXPECT_EQ(prompter->asked[0].title, QString::fromUtf8("导入 / 导出出错"));
  // Only the start of the text is compared; the cause that follows is left open.
  EXPECT_TRUE(prompter->asked[0].text.startsWith(QString::fromUtf8("安装角保存失败：")))
      << prompter->asked[0].text.toStdString();

  // The page's tool reaches the collision model the worker checks against.
  b.set_tool_state(R"({"kind": "suction", "loaded": true, "camera": false})");
  EXPECT_EQ(model.tool_state(), (robot_model::ToolState{"suction", true, 0.0, 0.0, false}));
  // This request names neither the tool nor the camera, yet the kind becomes "gripper" and the
  // last field turns from false back to true, so the earlier suction state is replaced and not
  // merged.
  b.set_gripper_state(R"({"loaded": true, "angle_deg": 30, "mount_yaw_deg": 90})");
  EXPECT_EQ(model.tool_state(), (robot_model::ToolState{"gripper", true, 30.0, 90.0, true}));

  // The page's preferences are written and come back with the next init.
  b.save_ui_prefs(R"({"collapsed": {"targets": true}})");
  // The file must exist right after the save. The second ready() then makes a second init, and
  // parsed() picks that newest one.
  ASSERT_TRUE(fs::exists(dir.path() / "viz_ui_prefs.json"));
  b.ready();
  EXPECT_EQ(parsed(init)["ui_prefs"]["collapsed"]["targets"], true) << parsed(init).dump();
}

// A cloud link that records how it is wired and torn down.
struct FakeCloudLink : cloud_ui::CloudLink {
  // Logged in but bound to no scene, and its blocking save reports failure, so it stands for a
  // link that works without any service behind it.
  struct Cloud : cloud_ui::BridgeCloud {
    bool logged_in() const override { return true; }
    std::optional<std::int64_t> bound_id() const override { return std::nullopt; }
    std::optional<std::string> bound_name() const override { return std::nullopt; }
    void forget() override {}
    void save_doc(const Json&) override {}
    std::pair<bool, std::string> save_doc_blocking(const Json&, bool,
                                                   const std::optional<std::string>&) override {
      return {false, "offline"};
    }
    void prompt_save_new(const Json&) override {}
    void login_then_save() override {}
    void hint_after_local_save() override {}
  };
  struct Handle : gui::CloudHandle {
    bool logged_in() override { return true; }
    void logout() override {}
    std::string base_url() override { return "http://127.0.0.1:1"; }
    std::string username() override { return "ann"; }
    long long uid() override { return 7; }
  };
  // The page object is a child of the parent passed in and is deleted by it; the link only keeps
  // its address.
  FakeCloudLink(VizBridge& b, QObject* parent, bool* bridge_dropped_first)
      : bridge(b), object(new QObject(parent)), dropped_first(bridge_dropped_first) {}
  // Records whether the bridge had already let go of the cloud when the link is destroyed. It
  // reads the bridge, so the bridge must still be alive at this point, and it writes through a
  // pointer to the test's own flag.
  ~FakeCloudLink() override { *dropped_first = bridge.cloud() == nullptr; }
  QObject* page_object() override { return object; }
  // The bridge and the window get separate objects, so the test can check that each received the
  // one meant for it.
  cloud_ui::BridgeCloud& for_bridge() override { return cloud; }
  gui::CloudHandle& for_window() override { return handle; }

  VizBridge& bridge;
  QObject* object;
  bool* dropped_first;
  Cloud cloud;
  Handle handle;
};

TEST_F(BridgeOnTheWindow, AWorkingCloudLinkIsPublishedAndReachesBridgeAndWindow) {
  RealBridgeOptions o = bridge_options();
  FakeCloudLink* link = nullptr;
  bool dropped_first = false;
  // The factory runs inside build(), so capturing the locals by reference is enough to hand the
  // link out to the test.
  o.make_cloud = [&](VizBridge& b, gui::MotorControlGUI& mw, QObject* parent) {
    EXPECT_EQ(&mw, window.get());
    auto l = std::make_unique<FakeCloudLink>(b, parent, &dropped_first);
    link = l.get();
    return l;
  };
  VizBridge& b = build(std::move(o));
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(cloud_error.empty());
  EXPECT_EQ(built.cloud_bridge, link->object);
  EXPECT_EQ(b.cloud(), &link->cloud);
  EXPECT_EQ(tab_bridge_of(built.bridge)->cloud_bridge(), &link->handle);
  EXPECT_TRUE(b.cloud_ready());
  // Done here and not left to TearDown, because the link's destructor writes to dropped_first, a
  // local of this test.
  tab.reset();
  EXPECT_TRUE(dropped_first);
}

TEST_F(BridgeOnTheWindow, ACloudLinkThatCannotBeBuiltLeavesTheBridgeLocal) {
  RealBridgeOptions o = bridge_options();
  // The exception must not leave the assembly: its text ends up in cloud_error, and the bridge is
  // built with null in each place where a cloud would be.
  o.make_cloud = [](VizBridge&, gui::MotorControlGUI&, QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
    throw std::runtime_error("no cloud settings");
  };
  VizBridge& b = build(std::move(o));
  EXPECT_EQ(cloud_error, "no cloud settings");
  EXPECT_EQ(built.cloud_bridge, nullptr);
  EXPECT_EQ(b.cloud(), nullptr);
  EXPECT_EQ(tab_bridge_of(built.bridge)->cloud_bridge(), nullptr);

  // Without the cloud a first save goes to a file without asking where.
  prompter->files.push_back(QString::fromStdString((dir.path() / "first").string()));
  // The answer to the file question is queued before the save, since the prompt is put during this
  // call.
  b.save_scene_doc(
      R"({"doc": {"format": "quorvel1-robot", "version": 1, "name": "x", "targets": [], "motions": []}})");
  ASSERT_EQ(prompter->asked.size(), 1u);
  EXPECT_EQ(prompter->asked[0].kind, "save_file");
  // The chosen name "first" has no extension, and the save adds ".qvscene". The path with the
  // extension is the one the bridge then remembers.
  EXPECT_TRUE(fs::exists(dir.path() / "first.qvscene"));
  EXPECT_EQ(tab_bridge_of(built.bridge)->scene_path(), (dir.path() / "first.qvscene").string());
  EXPECT_FALSE(tab_bridge_of(built.bridge)->scene_is_dirty());
}

// The 3-D side's IK library: the asset folder's rule, and in a development
// run without a library in the source tree, the build's own.
TEST(SolverLibraryPath, FollowsTheAssetFolderRuleAndFallsBackToTheBuildInDevelopment) {
  // The process id keeps test programs running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("quorvel_solver_path_" + std::to_string(::getpid()));
  // res is never created on disk, so the packaged case below proves that the path is given without
  // a check that the library is there.
  const fs::path res = dir / "res", with_lib = dir / "with", without = dir / "without";
  fs::create_directories(with_lib / "ik_solver");
  fs::create_directories(without);
  // One byte is enough: the lookup goes by the file's presence and does not load it. The temporary
  // stream closes at the end of the statement, so the file is complete before the checks.
  std::ofstream(with_lib / "ik_solver" / "libmervane.so") << "x";

  EXPECT_EQ(solver_library_path(workspace::AssetPlaces{std::nullopt, true, res, without}),
            res / "ik_solver" / "libmervane.so")
      << "a packaged program names its own library even when it is missing";
  EXPECT_EQ(solver_library_path(workspace::AssetPlaces{std::nullopt, false, res, with_lib}),
            with_lib / "ik_solver" / "libmervane.so");
  // The fallback can be checked only when this build has made the library; otherwise there is no
  // file to find.
  if (testing::real_solver()) {
    const fs::path built = solver_library_path(workspace::AssetPlaces{std::nullopt, false, res, without});
    EXPECT_TRUE(fs::exists(built)) << built;
    // Only the file name is fixed, since the build folder differs from one machine to another.
    EXPECT_EQ(built.filename(), "libmervane.so");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::viz

// The window's run and teach actions on the real control server and the
// simulated arm (scaled clock): program runs with their progress and the
// locked controls, the stop with its emergency stop and recovery, teach
// playback requests and the speed cap, point and record mode on the limp
// arm, the reasons a teaching period ends, the time limit and the sample
// limit. A recording page stands in for the page bridge.
#include <QAction>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "common/placeholders.h"
#include "gui/runs/run_actions.h"
#include "gui/runs/teach_thread.h"
#include "tests/execution/scripted_server.h"
#include "tests/gui/window_fixture.h"
#include "tests/server/tcp_client.h"

namespace quorvel::testing {
namespace {

using nlohmann::ordered_json;
using Json = ordered_json;

std::string zh(std::string_view key, const Json& named = nullptr) {
  return fill_placeholders(translations::text("zh", key), nullptr, named);
}

struct RecordingPage : gui::RunPage {
  std::vector<Json> progress, states, points, recorded, pushes;
  std::vector<std::pair<std::string, std::string>> toasts;
  int focus = 0;
  void exec_progress(const Json& p) override { progress.push_back(p); }
  void teach_state(const Json& s) override { states.push_back(s); }
  void teach_point(const Json& p) override { points.push_back(p); }
  void teach_recorded(const Json& r) override { recorded.push_back(r); }
  void toast(const std::string& level, const std::string& message) override {
    toasts.emplace_back(level, message);
  }
  void push_state(const Json& joints, const Json& tcp, const Json& motion) override {
    pushes.push_back({{"joints", joints}, {"tcp", tcp}, {"motion", motion}});
  }
  void focus_view() override { ++focus; }
  // The newest live sample pushed, null before the first.
  Json live_joints() const {
    for (auto it = pushes.rbegin(); it != pushes.rend(); ++it)
      if ((*it)["motion"].is_object() && (*it)["motion"].value("live", false)) return (*it)["joints"];
    return nullptr;
  }
};

Json joint_program(std::initializer_list<double> first_joints) {
  Json wps = Json::array();
  for (double j1 : first_joints)
    wps.push_back({{"motion", "joint"}, {"joints_deg", {j1, 90, 83, 30, 110, 30}}, {"speed_ratio", 1.0}});
  return {{"waypoints", wps}};
}

// Joint 5 steps 10 degrees per 20 ms: 400 rpm at speed 1, safe up to 0.5.
Json fast_points() {
  return Json::array(
      {"180,90,83,30,100,30", "180,90,83,30,110,30", "180,90,83,30,120,30", "180,90,83,30,130,30"});
}

class RunActionsTest : public WindowTest {
 protected:
  gui::MotorControlGUI& make_run_window() {
    gui::WindowOptions o = options();
    o.runs = [this](gui::MotorControlGUI& mw) {
      runs::RunActionsOptions ro;
      ro.monotonic_s = [this] { return now_s; };
      if (make_reader) ro.make_reader = make_reader;
      // A manual move lasts its time on the arm's scaled clock.
      ro.manual_move_end_ms = manual_move_end_ms ? manual_move_end_ms : [](double d) {
        return static_cast<int>(d * 1000 / TIME_SCALE) + 100;
      };
      ro.make_teach = [this](std::shared_ptr<valdris::Controller> c, documents::teach_model::Rows rows,
                             execution::TeachOptions to) -> std::unique_ptr<runs::ExecutorThread> {
        played_speeds.push_back(to.speed);
        return std::make_unique<runs::TeachExecutor>(std::move(c), std::move(rows), std::move(to));
      };
      auto r = std::make_unique<runs::WindowRunActions>(mw, std::move(ro));
      run = r.get();
      return r;
    };
    gui::MotorControlGUI& w = make_window(std::move(o));
    run->set_page(&page);
    return w;
  }

  // Waits for the window's own final progress message.
  bool wait_final(int ms = 30000) {
    return QTest::qWaitFor(
        [&] {
          return !run->executing() && !page.progress.empty() && page.progress.back()["index"] == -1 &&
                 page.progress.back()["total"] == 0;
        },
        ms);
  }
  bool wait_live_sample() {
    return QTest::qWaitFor([&] { return !page.live_joints().is_null(); }, 10000);
  }
  void show_3d_tab() {
    window->tabs->setCurrentIndex(1);
    ASSERT_EQ(1, window->tabs->currentIndex());
  }
  bool manual_controls_enabled() const {
    return window->apply_btn->isEnabled() && window->restore_btn->isEnabled() &&
           window->gripper_btn->isEnabled() && window->servo_slider->isEnabled() &&
           window->act_test->isEnabled();
  }

  // The joints of the newest push that carried any, null before the first.
  Json shown_joints() const {
    for (auto it = page.pushes.rbegin(); it != page.pushes.rend(); ++it)
      if ((*it)["joints"].is_array()) return (*it)["joints"];
    return nullptr;
  }
  // Waits (bounded) until the page shows `joint` within `tolerance` of
  // `degrees`; true when it does. `shown`: what it shows last.
  bool page_comes_to(std::size_t joint, double degrees, double tolerance, int ms, Json& shown) const {
    return QTest::qWaitFor(
        [&] {
          shown = shown_joints();
          return shown.is_array() && std::abs(shown[joint].get<double>() - degrees) <= tolerance;
        },
        ms);
  }
  // The arm's joint 1 in degrees (its motor turns 25 degrees per degree).
  double arm_j1() const { return arm->motor(0).position_deg / 25; }

  RecordingPage page;
  runs::WindowRunActions* run = nullptr;
  std::function<int(double)> manual_move_end_ms;  // empty: the arm's scaled move time
  std::function<std::unique_ptr<runs::TeachReader>(gui::MotorControlGUI&)>
      make_reader;  // empty: the real one
  std::vector<double> played_speeds;
};

TEST_F(RunActionsTest, WithoutAServerEveryRequestIsAnsweredAndNothingRuns) {
  make_run_window();
  run->start_teach("point", 30);  // tab 0 is current: nothing at all
  EXPECT_FALSE(run->teaching());
  EXPECT_TRUE(page.toasts.empty());

  run->execute_program(joint_program({190}), false, "move_to", std::nullopt);
  ASSERT_EQ(1u, page.progress.size());
  EXPECT_EQ(Json({{"state", "error"},
                  {"index", -1},
                  {"total", 0},
                  {"message", zh("viz_run_need_server")},
                  {"source", "move_to"}}),
            page.progress[0]);
  run->play_teach({{"points", fast_points()}});
  show_3d_tab();
  run->start_teach("record", 30);
  run->stop_execution();  // no executor: nothing
  run->record_teach_point();
  using T = std::pair<std::string, std::string>;
  EXPECT_EQ((std::vector<T>{{"error", zh("viz_run_need_server")}, {"error", zh("viz_run_need_server")}}),
            page.toasts);
  ASSERT_EQ(1u, page.points.size());
  EXPECT_EQ(Json({{"ok", false}, {"joints_deg", nullptr}, {"tcp", nullptr}, {"error", "not_teaching"}}),
            page.points[0]);
  EXPECT_FALSE(run->executing());
  EXPECT_FALSE(run->teaching());

  // A manual move animates the model only when it takes time.
  page.pushes.clear();
  window->notify_motion({190, 90, 83, 30, 110, 30}, 0.0);
  window->notify_motion({190, 90, 83, 30, 110, 30}, -1.0);
  EXPECT_TRUE(page.pushes.empty());
  window->notify_motion({190, 90, 83, 30, 110, 30}, 1.5);
  ASSERT_EQ(1u, page.pushes.size());
  EXPECT_EQ(Json({{"joints", nullptr},
                  {"tcp", nullptr},
                  {"motion",
                   {{"target_joints_deg", {190.0, 90.0, 83.0, 30.0, 110.0, 30.0}}, {"duration_s", 1.5}}}}),
            page.pushes[0]);
}

TEST_F(RunActionsTest, AProgramRunReportsInOrderLocksTheControlsAndRefusesASecondRequest) {
  make_run_window();
  start_resumed();
  run->execute_program({{"waypoints", Json::array()}}, false, "motion", std::nullopt);
  EXPECT_FALSE(run->executing()) << "no waypoints: nothing happens";
  EXPECT_TRUE(page.progress.empty());

  run->execute_program(joint_program({190, 200}), false, "motion", std::nullopt);
  ASSERT_TRUE(run->executing());
  EXPECT_FALSE(manual_controls_enabled());
  EXPECT_FALSE(window->start_btn->isEnabled());
  EXPECT_FALSE(window->stop_btn->isEnabled());
  EXPECT_TRUE(out.contains("应用关节角度: program (2 waypoints)"));

  // A second request of each kind while the run lasts.
  run->execute_program(joint_program({190}), false, "move_to", std::nullopt);
  EXPECT_EQ(
      Json({{"state", "error"}, {"index", -1}, {"total", 0}, {"message", "busy"}, {"source", "move_to"}}),
      page.progress.back());
  run->play_teach({{"points", fast_points()}});
  show_3d_tab();
  run->start_teach("point", 30);
  using T = std::pair<std::string, std::string>;
  EXPECT_EQ((std::vector<T>{{"warn", "busy_executing"}, {"warn", "busy_executing"}}), page.toasts);
  EXPECT_FALSE(run->teaching());
  page.progress.clear();

  ASSERT_TRUE(wait_final());
  std::vector<std::string> seen;
  for (const auto& m : page.progress) {
    seen.push_back(m["state"].get<std::string>() + " " + m["index"].dump() + "/" + m["total"].dump() + " " +
                   m["message"].get<std::string>());
    EXPECT_EQ("motion", m["source"]);
  }
  EXPECT_EQ((std::vector<std::string>{"running -1/2 start", "running 0/2 joint", "running -1/2 goto_start",
                                      "running 1/2 joint", "finished 2/2 done", "finished -1/0 done"}),
            seen);
  EXPECT_TRUE(out.contains("[3D] 路点 1/2（joint）"));
  EXPECT_TRUE(out.contains("[3D] 路点 2/2（joint）"));
  EXPECT_FALSE(out.contains("路点 3/2")) << "no line for the finished message";
  // The arm got the last waypoint's target (joint 1 turns 25 motor degrees per degree).
  EXPECT_NEAR(200 * 25, arm->motor(0).target_deg, 0.2);
  // The page shows the angles read from the arm at the end, not a target.
  const Json shown = shown_joints();
  ASSERT_TRUE(shown.is_array()) << "no angles reached the page";
  EXPECT_NEAR(arm_j1(), shown[0].get<double>(), 0.05);

  EXPECT_TRUE(manual_controls_enabled());
  EXPECT_FALSE(window->start_btn->isEnabled()) << "the server runs";
  EXPECT_TRUE(window->stop_btn->isEnabled());
  EXPECT_EQ(nullptr, run->executor());
}

TEST_F(RunActionsTest, AStopSetsTheEmergencyStopAndReleasesOnlyTheOneItSet) {
  make_run_window();
  start_resumed();
  struct Case {
    const char* name;
    bool user_stop_first;
    double target;  // joint 1, far from where the arm is
  } cases[] = {{"a normal run", false, 330}, {"a run the user already stopped", true, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.progress.clear();
    page.pushes.clear();
    out.clear();
    run->execute_program(joint_program({c.target}), false, "move_to", std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !page.progress.empty() && page.progress.back()["message"] == "goto_start"; }, 10000));
    if (c.user_stop_first) window->toggle_emergency();
    run->stop_execution();
    EXPECT_TRUE(window->_mute_estop_spam);
    EXPECT_TRUE(window->server().is_emergency_stopped());
    EXPECT_EQ(!c.user_stop_first, out.contains("[3D] 已停止：向真机下发急停，机械臂立即停住"));
    ASSERT_TRUE(wait_final());
    EXPECT_EQ(Json({{"state", "stopped"},
                    {"index", -1},
                    {"total", 0},
                    {"message", "stopped"},
                    {"source", "move_to"}}),
              page.progress.back());
    EXPECT_EQ(c.user_stop_first, window->server().is_emergency_stopped());
    EXPECT_EQ(!c.user_stop_first, out.contains("[3D] 已解除急停；真机停在 ["));
    // The page is given the angles the arm halted at (its model shows them,
    // with their flange pose, as after "Read robot").
    Json halted;
    for (const Json& p : page.pushes)
      if (p["joints"].is_array()) halted = p["joints"];
    ASSERT_TRUE(halted.is_array()) << "no angles reached the page";
    ASSERT_EQ(6u, halted.size()) << halted.dump();
    EXPECT_NEAR(arm->motor(0).position_deg / 25, halted[0].get<double>(), 0.05);
    EXPECT_TRUE(page.pushes.back()["joints"].is_null()) << "the run's end pushes its state after them";
    EXPECT_FALSE(window->_mute_estop_spam);
    EXPECT_FALSE(run->estop_by_stop());
    EXPECT_GT(std::abs(arm->motor(0).position_deg - c.target * 25), 100)
        << "the arm halted short of its target";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !arm->motor(0).moving; }, 5000));
    if (c.user_stop_first)
      EXPECT_EQ(zh("btn_restore"), window->emg_btn->text().toStdString());
    else
      EXPECT_EQ(zh("btn_emg"), window->emg_btn->text().toStdString());
    window->server().set_emergency_stop(false);
  }
}

// An Apply on the control panel: the page animates towards the target and,
// once the move is over or a stop (the window's or a client's) ended it, is
// given the angles read from the arm. A move whose planned end comes before
// the arm's (planned from a start the arm was not at) is followed to rest.
TEST_F(RunActionsTest, AManualMoveEndsWithThePageAtTheArmsAnglesAlsoWhenAStopEndsIt) {
  enum class End { planned, early, client_stop };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"the move runs its time", End::planned},
               {"its planned end comes before the arm's", End::early},
               {"a client stops it", End::client_stop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stopped move is shown at once, never at the end of its time.
    if (c.end == End::client_stop)
      manual_move_end_ms = [](double) { return 3600 * 1000; };
    else if (c.end == End::early)
      manual_move_end_ms = [](double) { return 0; };
    else
      manual_move_end_ms = nullptr;
    make_run_window();
    start_resumed();
    window->watch_emergency();
    window->joint_sliders[0]->setValue(50);
    page.pushes.clear();
    window->apply_joint_angles();
    ASSERT_FALSE(page.pushes.empty());
    EXPECT_EQ(50.0, page.pushes.back()["motion"]["target_joints_deg"][0]);
    EXPECT_TRUE(run->manual_move_pending() || c.end == End::early);
    if (c.end == End::client_stop) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return arm_j1() < 150; }, 10000));
      server::testing::TcpClient client(window->server().listening_port());
      ASSERT_TRUE(client.ask("emergency_stop", 1));
      window->watch_emergency();
      EXPECT_EQ(zh("btn_restore"), window->emg_btn->text().toStdString());
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !run->manual_move_pending(); }, 20000));
    }
    EXPECT_FALSE(run->manual_move_pending());
    Json shown;
    if (c.end == End::early) {
      EXPECT_TRUE(page_comes_to(0, 50, 0.05, 20000, shown))
          << "the page kept a pose of the way: " << shown.dump();
    }
    shown = shown_joints();
    ASSERT_TRUE(shown.is_array()) << "no angles reached the page";
    EXPECT_NEAR(arm_j1(), shown[0].get<double>(), 0.05);
    if (c.end == End::client_stop)
      EXPECT_GT(shown[0].get<double>(), 60) << "the arm halted short of the target";
    else
      EXPECT_NEAR(50, shown[0].get<double>(), 0.05);
    window->server().set_emergency_stop(false);
    window->server().stop();
    window.reset();
  }
}

TEST_F(RunActionsTest, PlaybackRequestsAreCheckedAndTheSpeedIsCappedForTheMotors) {
  make_run_window();
  start_resumed();
  struct Case {
    Json request;
    std::string toast;
  } refused[] = {
      {{{"points", fast_points()}, {"hz", -5}}, "hz -5 out of range [1, 500]"},
      {{{"points", fast_points()}, {"speed", 2}}, "speed 2 out of range [0.1, 1.0]"},
      {{{"points", {"180,90,83,30,110,30"}}}, "teach too short"},
      {{{"points", fast_points()}, {"actions", {{{"type", "jump"}, {"at", 1}}}}},
       "action 1: invalid type 'jump'"},
  };
  for (const auto& c : refused) {
    page.toasts.clear();
    run->play_teach(c.request);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"error", c.toast}}), page.toasts);
    EXPECT_FALSE(run->executing());
  }
  window->server().set_emergency_stop(true);
  page.toasts.clear();
  run->play_teach({{"points", fast_points()}});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"error", "estop"}}), page.toasts);
  window->server().set_emergency_stop(false);
  EXPECT_TRUE(played_speeds.empty());

  page.toasts.clear();
  run->play_teach({{"points", fast_points()}, {"speed", 1.0}, {"loop", false}});
  ASSERT_TRUE(run->executing());
  EXPECT_EQ(std::vector<double>{0.5}, played_speeds);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"warn", zh("viz_teach_speed_capped", {{"speed", "1.00"}, {"cap", "0.50"}})}}),
            page.toasts);
  EXPECT_TRUE(out.contains("[3D] 示教回放：速率 1.00× 超过真机上限 0.50×，按上限执行"));
  EXPECT_TRUE(out.contains("[3D] 示教回放：4 点 @ 0.5×（上限 0.50×）"));
  page.pushes.clear();
  ASSERT_TRUE(wait_final());
  EXPECT_EQ("finished", page.progress.back()["state"]);
  EXPECT_EQ("teach", page.progress.back()["source"]);
  // A playback ends with the page at the arm's angles, where the recording ended.
  // The last point may still be under way when the playback ends: the page
  // follows the arm until it stands at the recording's end.
  Json shown;
  EXPECT_TRUE(page_comes_to(4, 130.0, 1.0, 10000, shown))
      << "the recording's end, not its start: " << shown.dump();
  ASSERT_TRUE(shown.is_array()) << "no angles reached the page";
  EXPECT_NEAR(arm_j1(), shown[0].get<double>(), 0.05);
  EXPECT_TRUE(out.contains("[3D] 示教回放完成：预计 ")) << "the executor's own finished message is logged";
  EXPECT_TRUE(manual_controls_enabled());
}

TEST_F(RunActionsTest, PointModeCapturesPointsFromTheLimpArm) {
  make_run_window();
  start_resumed();
  show_3d_tab();
  run->start_teach("point", 0.2);
  ASSERT_TRUE(run->teaching());
  EXPECT_EQ("point", run->teach_mode());
  EXPECT_EQ(1.0, run->teach_limit()) << "0.2 s is raised to 1 s";
  EXPECT_EQ(now_s + 1.0, run->teach_deadline());
  EXPECT_TRUE(out.contains("[3D] 开始示教：模式 point，时长上限 0.2s"));
  EXPECT_EQ(1, page.focus);
  EXPECT_EQ(gui::TEACH_INTERVAL_MS, window->timer->interval());
  EXPECT_TRUE(window->timer->isActive());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !arm->motor(0).enabled; }, 5000))
      << "free mode releases the drivers";

  run->record_teach_point();
  EXPECT_EQ("no_sample", page.points.back()["error"]) << "nothing read yet";
  ASSERT_TRUE(wait_live_sample());
  now_s += 0.5;
  run->record_teach_point();
  ASSERT_EQ(true, page.points.back()["ok"]);
  EXPECT_NEAR(180.0, page.points.back()["joints_deg"][0].get<double>(), 0.05);
  EXPECT_TRUE(page.points.back()["tcp"].contains("xyz_mm"));
  EXPECT_EQ(now_s + 1.0, run->teach_deadline()) << "a point restarts the time limit";
  EXPECT_TRUE(out.contains("[3D] 记下第 1 个点：["));

  // The user turns joint 1 to 200 degrees by hand.
  ASSERT_TRUE(arm->move_by_hand(0, 200 * 25));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !page.live_joints().is_null() && std::abs(page.live_joints()[0].get<double>() - 200) < 0.05;
      },
      10000));
  run->record_teach_point();
  ASSERT_EQ(true, page.points.back()["ok"]);
  EXPECT_NEAR(200.0, page.points.back()["joints_deg"][0].get<double>(), 0.05);

  ASSERT_FALSE(page.states.empty());
  EXPECT_EQ(true, page.states.front()["active"]);
  EXPECT_EQ("point", page.states.front()["mode"]);
  run->stop_teach("manual");
  EXPECT_FALSE(run->teaching());
  EXPECT_EQ(Json({{"active", false},
                  {"mode", nullptr},
                  {"remaining_s", 0.0},
                  {"count", 2},
                  {"over_joints", Json::array()}}),
            page.states.back());
  EXPECT_EQ((std::pair<std::string, std::string>{"info", "取点结束（手动结束），新增 2 个目标点"}),
            page.toasts.back());
  EXPECT_TRUE(page.recorded.empty()) << "point mode records no path";
  EXPECT_TRUE(QTest::qWaitFor([&] { return arm->motor(0).enabled; }, 5000))
      << "the drivers hold the arm again";
  EXPECT_TRUE(out.contains("[3D] 示教读取线程：读 "));
  EXPECT_FALSE(window->timer->isActive()) << "on the 3-D tab the status refresh rests again";
}

TEST_F(RunActionsTest, RecordModeRecordsTheGuidedPathAndProcessesIt) {
  make_run_window();
  start_resumed();
  show_3d_tab();
  run->start_teach("record", 1000);
  ASSERT_TRUE(run->teaching());
  EXPECT_EQ(300.0, run->teach_limit()) << "1000 s is lowered to 300 s";
  // The window's monotonic clock stands still here: the samples are timed by
  // the reader's reads on the arm's clock, so the recording still has a span.
  double hand = 180;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        hand = std::min(hand + 0.5, 200.0);
        arm->move_by_hand(0, hand * 25);
        return run->buffered() >= 80;
      },
      20000));
  now_s += 0.25;
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.states.size() >= 2; }, 5000));
  EXPECT_EQ("record", page.states.back()["mode"]);
  EXPECT_GT(page.states.back()["count"].get<int>(), 0);
  EXPECT_NEAR(299.75, page.states.back()["remaining_s"].get<double>(), 0.051);

  run->stop_teach("manual");
  ASSERT_EQ(1u, page.recorded.size());
  const Json& rec = page.recorded[0];
  ASSERT_EQ(true, rec["ok"]) << rec.dump();
  EXPECT_GE(rec["points"].size(), 20u);
  EXPECT_EQ("manual", rec["reason"]);
  EXPECT_EQ(50.0, rec["hz"]);
  EXPECT_NEAR((rec["points"].size() - 1) / 50.0, rec["duration_s"].get<double>(), 0.006);
  EXPECT_EQ(6u, rec["peak_rpm"].size());
  EXPECT_GT(rec["peak_rpm"][0].get<double>(), 0.0) << "joint 1 was moved";
  EXPECT_FALSE(rec.contains("warning"));
  EXPECT_TRUE(out.contains("[3D] 示教录制：原始 "));
  EXPECT_TRUE(out.contains("[3D] 示教录到 "));
  EXPECT_EQ(0, page.states.back()["count"]) << "record mode counts no points at the end";
  EXPECT_EQ((std::pair<std::string, std::string>{"info", "示教录制结束（手动结束）"}), page.toasts.back());
}

TEST_F(RunActionsTest, EachReasonEndsTeachingAndAFreeModeThatStaysOnIsReported) {
  make_run_window();
  start_resumed();
  // The log keeps the reason's code; the toast names it in the window's language.
  struct Case {
    const char* reason;
    const char* shown;
    std::function<void()> trigger;
    bool free_mode_fails;
  } cases[] = {
      {"manual", "手动结束", [&] { run->stop_teach("manual"); }, false},
      {"timeout", "时间到",
       [&] {
         now_s += 1.0;  // the limit of 1 s (0.2 asked) has run out
         run->teach_tick();
       },
       false},
      {"tab_changed", "离开了 3D 页", [&] { window->tabs->setCurrentIndex(0); }, false},
      // Under the emergency stop the controller refuses to leave free mode.
      {"estop", "紧急停止",
       [&] {
         window->server().set_emergency_stop(true);
         run->teach_tick();
       },
       true},
      {"close", "程序关闭", [&] { window->close(); }, false},
      {"server_stopped", "服务器已停止", [&] { window->stop_server(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    window->server().set_emergency_stop(false);
    show_3d_tab();
    page.toasts.clear();
    out.clear();
    run->start_teach("point", 0.2);
    ASSERT_TRUE(run->teaching());
    c.trigger();
    EXPECT_FALSE(run->teaching());
    EXPECT_TRUE(out.contains(zh("log_viz_teach_stop", {{"reason", c.reason}, {"n", 0}}))) << c.reason;
    EXPECT_EQ(false, page.states.back()["active"]);
    ASSERT_FALSE(page.toasts.empty());
    if (c.free_mode_fails) {
      EXPECT_EQ("error", page.toasts.back().first);
      EXPECT_EQ(zh("viz_teach_free_off_failed", {{"reason", c.shown}, {"err", zh("err_free_mode_refused")}}),
                page.toasts.back().second);
      EXPECT_TRUE(out.contains(zh("log_status_error", {{"error", zh("err_free_mode_refused")}})));
    } else {
      EXPECT_EQ((std::pair<std::string, std::string>{
                    "info", zh("viz_teach_done", {{"count", 0}, {"reason", c.shown}})}),
                page.toasts.back());
      EXPECT_TRUE(QTest::qWaitFor([&] { return arm->motor(0).enabled; }, 5000));
    }
  }
}

// Lets a reader's reads through one at a time: read n waits until the test
// has let n reads through, and the test, having let one through, waits until
// the reader asks for the next, by which time it has published the sample of
// the one let through. Waits in real time at most 10 s (a reader that hangs).
class ReadGate {
 public:
  // The reader's side, in read n (from 1).
  void pass(int n) {
    std::unique_lock lock(mutex_);
    asking_ = n;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return let_through_ >= n; });
  }
  // The test's side: true when the reader asks for the read after it.
  bool let_one_through() {
    std::unique_lock lock(mutex_);
    ++let_through_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asking_ > let_through_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    let_through_ = std::numeric_limits<int>::max();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asking_ = 0, let_through_ = 0;
};

TEST_F(RunActionsTest, ARecordingThatFillsItsBufferSaysSo) {
  // A reader on a server whose every read takes 5 ms of the reader's clock
  // and gives a new sample; free mode is the real controller's. Each tick
  // lets exactly one read through, so it has exactly one new sample to take.
  auto scripted = std::make_shared<execution::testing::ScriptedServer>();
  scripted->stop_after = std::numeric_limits<int>::max();
  auto gate = std::make_shared<ReadGate>();
  scripted->answer = [gate](int n) {
    gate->pass(n);
    return valdris::Joints6{180, 90, 83, 30, 110, 30};
  };
  make_reader = [scripted](gui::MotorControlGUI&) {
    return std::make_unique<runs::TeachReader>(scripted, nullptr, scripted->clock);
  };
  make_run_window();
  start_resumed();
  show_3d_tab();
  run->start_teach("record", 300);
  auto tick_on_a_new_sample = [&] {
    ASSERT_TRUE(gate->let_one_through());
    run->teach_tick();
  };
  while (run->buffered() < execution::TEACH_MAX_SAMPLES && !HasFatalFailure()) tick_on_a_new_sample();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 10; ++i) tick_on_a_new_sample();
  EXPECT_EQ(execution::TEACH_MAX_SAMPLES, run->buffered());
  const auto limit_toasts =
      std::count(page.toasts.begin(), page.toasts.end(),
                 std::pair<std::string, std::string>{"warn", zh("viz_teach_sample_limit", {{"max", 12000}})});
  EXPECT_EQ(1, limit_toasts);
  EXPECT_TRUE(run->teaching()) << "live state goes on until the time limit";
  const auto pushes = page.pushes.size();
  tick_on_a_new_sample();
  EXPECT_EQ(pushes + 1, page.pushes.size()) << "a full buffer still shows the arm live";
  gate->open();
  run->stop_teach("manual");
  ASSERT_EQ(1u, page.recorded.size());
  EXPECT_EQ(true, page.recorded[0]["ok"]);
  // 12000 readings 5 ms apart span 59.995 s: floor(59.995 / 0.02) + 1 = 3000 rows.
  EXPECT_EQ(59.98, page.recorded[0]["duration_s"]);
  EXPECT_EQ("sample_limit", page.recorded[0]["warning"]);
  EXPECT_TRUE(out.contains(zh("log_viz_teach_sample_limit", {{"max", 12000}})));
}

}  // namespace
}  // namespace quorvel::testing

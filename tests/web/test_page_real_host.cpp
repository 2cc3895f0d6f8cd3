// The workspace page on the program's own host: the main window on the
// simulated arm's control server, its 3-D tab with the real page bridge, the
// real kinematics worker on the IK library, the model files of the asset
// folder and the window's run and teach actions. The tests drive the page
// through its test hook (window.__vizTest) and its file menu hook, and check
// what the real host answered on the page, on the arm and on disk.
// Runs under Xvfb with OpenGL (run_page_test.sh).
#include <QApplication>
#include <QScreen>
#include <QTabWidget>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest/QTest>

#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "common/placeholders.h"
#include "gui/runs/run_actions.h"
#include "tests/gui/window_fixture.h"
#include "tests/ik_solver/real_library.h"
#include "tests/server/tcp_client.h"
#include "tests/web/page_rig.h"
#include "tests/web/real_host.h"

namespace quorvel::web_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json HOME = {180, 90, 83, 30, 110, 30};

// The largest difference between two joint lists, in degrees.
double joint_gap(const json& a, const json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return 1e9;
  double gap = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    gap = std::max(gap, std::abs(a[i].get<double>() - b[i].get<double>()));
  return gap;
}

class RealHostPage : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    viz::clear_console();
    if (!testing::real_solver()) GTEST_FAIL() << "the IK library was not built";
    prepare();
    gui::WindowOptions o = options();
    parts = add_real_tab(o, kinematics, dir.path(), &provider);
    o.runs = [this](gui::MotorControlGUI& mw) {
      auto r = std::make_unique<runs::WindowRunActions>(mw);
      run = r.get();
      return r;
    };
    make_window(std::move(o));
    window->resize(1400, 900);
    window->show();
    emit window->_viz_preloaded();  // the window's own step once its first paint is done
    ASSERT_TRUE(parts->tab) << "the 3-D tab was not built";
    window->tabs->setCurrentIndex(1);
    page = parts->tab->page;
    ASSERT_TRUE(wait("window.__vizTest && window.__vizTest.app.meshesReady === true", 60000))
        << "the arm's meshes never arrived";
  }
  void TearDown() override {
    if (page) {
      for (const std::string& line : console_errors()) ADD_FAILURE() << "page console: " << line;
    }
    WindowTest::TearDown();
  }

  // Files and answers the tab finds when it comes up.
  virtual void prepare() {}

  json js(const std::string& expression) { return page_js(*page, expression); }
  bool wait(const std::string& expression, int ms = 20000) {
    return page_wait_js(*page, expression, std::chrono::milliseconds(ms));
  }
  // The newest payload of a signal that reached the page.
  json last(const std::string& signal) { return js("window.__vizTest.last(" + json(signal).dump() + ")"); }
  // Calls a slot of the real bridge from the page.
  void call(const std::string& slot, const json& payload) {
    ASSERT_EQ(js("window.__vizTest.call('bridge', " + json(slot).dump() + ", " + payload.dump() + ")"), true)
        << slot;
  }
  // Waits for an answer carrying `req_id` on `signal` and returns it.
  json answer(const std::string& signal, const json& req_id, int ms = 20000) {
    const std::string probe =
        "(window.__vizTest.messages.filter(m => m.signal === " + json(signal).dump() +
        " && m.payload && JSON.stringify(m.payload.req_id) === " + json(req_id.dump()).dump() +
        ").pop() || {}).payload";
    if (!wait(probe, ms)) return nullptr;
    return js(probe);
  }
  void click(const std::string& selector) {
    ASSERT_EQ(js("(function(){ const b = document.querySelector(" + json(selector).dump() +
                 "); if (!b) return false; b.click(); return true; })()"),
              true)
        << "nothing to click at " << selector;
  }
  std::string text_of(const std::string& selector) {
    const json v = js("(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  QImage shot(const std::string& name) { return page_screenshot(*parts->tab->view, "real_host_" + name); }
  std::vector<std::string> console_errors() {
    std::vector<std::string> errors;
    for (const std::string& line : viz::console_lines()) {
      if (line.find("error") != std::string::npos || line.find("Error") != std::string::npos)
        errors.push_back(line);
    }
    return errors;
  }
  // The arm's pose by the real worker.
  json fk(const json& joints, const std::string& id) {
    call("compute_fk", {{"req_id", id}, {"joints_deg", joints}});
    const json a = answer("sig_fk_result", id);
    EXPECT_TRUE(a.is_object() && a["ok"] == true) << "fk " << a.dump();
    return a.is_object() ? a["tcp"] : json();
  }
  // The arm's joints as the controller reads them, asked from the page.
  json arm_joints(const std::string& name) {
    const std::string id = name + "-" + std::to_string(++asks);
    call("read_robot_pose", {{"req_id", id}});
    const json a = answer("sig_robot_pose", id);
    EXPECT_TRUE(a.is_object() && a["ok"] == true) << "robot pose " << a.dump();
    return a.is_object() ? a["joints_deg"] : json();
  }
  // Waits for the run's final progress message after `from` messages.
  json final_progress(std::size_t from, int ms = 60000) {
    const std::string finals =
        "window.__vizTest.messages.slice(" + std::to_string(from) +
        ").filter(m => m.signal === 'sig_exec_progress' && m.payload.state !== 'running')";
    if (!wait(finals + ".length > 0", ms)) return nullptr;
    return js(finals + "[0].payload");
  }
  // Renames the scene's first target as the page's own edit would.
  void rename_first_target(const std::string& name) {
    js("(function(){ const a = window.__vizTest.app; a.doc.targets[0].name = " + json(name).dump() +
       "; a.changed(); return true; })()");
  }
  // Targets A and B at these joints (with their poses from the worker) and
  // the page's motion M1 from A to B, made through the page's own controls.
  void motion_from_to(const json& a, const json& b) {
    const json tcp_a = fk(a, "fk-a"), tcp_b = fk(b, "fk-b");
    js("(function(){ const p = window.__vizTest.app; p.doc.targets.push({name: 'A', joints_deg: " + a.dump() +
       ", tcp: " + tcp_a.dump() + "}, {name: 'B', joints_deg: " + b.dump() + ", tcp: " + tcp_b.dump() +
       "}); p.changed(); return true; })()");
    click("[data-section=motions] .section-tools button");
    ASSERT_TRUE(wait("document.querySelectorAll('.motion').length === 1"));
    click(".motion .row.add button");
    ASSERT_TRUE(wait("document.querySelectorAll('.motion .entry').length === 2"));
    // The choice is pressed first, as a person does: it lists the targets then.
    ASSERT_EQ(js("(function(){ const s = document.querySelector(\".motion .entry[data-entry='1'] select\");"
                 " s.dispatchEvent(new MouseEvent('mousedown')); s.value = '1'; s.dispatchEvent(new "
                 "Event('change'));"
                 " return true; })()"),
              true);
    ASSERT_TRUE(wait("window.__vizTest.app.doc.motions[0].entries[1].target === 1"));
  }
  std::size_t message_count() { return js("window.__vizTest.messages.length").get<std::size_t>(); }
  std::string text(const std::string& lang, const std::string& key) {
    return locale_message(lang)["strings"][key].get<std::string>();
  }

  RealKinematics kinematics{fs::path(QUORVEL_WEB_DIR)};
  std::shared_ptr<RealTabProvider> provider;
  int asks = 0;
  std::shared_ptr<viz::VizParts> parts;
  runs::WindowRunActions* run = nullptr;
  QWebEnginePage* page = nullptr;
};

TEST_F(RealHostPage, TheArmFromTheModelFilesIsDrawnWithWebGL) {
  const json gl = js("window.__vizGL");
  ASSERT_TRUE(gl.is_object());
  EXPECT_EQ(gl["ok"], true) << gl.dump();
  EXPECT_FALSE(gl["renderer"].get<std::string>().empty());
  // The robot came from the model files through the real bridge.
  const json init = last("sig_init");
  ASSERT_TRUE(init.is_object());
  EXPECT_EQ(init["robot"]["joints"].size(), 6u);
  EXPECT_EQ(init["robot"]["default_position_deg"], HOME);
  EXPECT_EQ(js("window.__vizTest.app.model.joints()"), HOME);
  const QImage img = shot("arm");
  EXPECT_GT(count_arm_pixels(img), 3000) << "the arm's orange links hardly show";
}

TEST_F(RealHostPage, ATargetsPoseIsSolvedByTheWorkerAndComesBackThroughTheForwardKinematics) {
  // The page's own flow: a target at the arm's pose, its pose from the worker.
  const std::size_t before = js("document.querySelectorAll('.target').length").get<std::size_t>();
  click("[data-section=targets] .section-tools button:last-child");
  ASSERT_TRUE(wait("document.querySelectorAll('.target').length === " + std::to_string(before + 1)));
  const json home_tcp = js("window.__vizTest.app.doc.targets[0].tcp");
  ASSERT_TRUE(home_tcp.is_object()) << home_tcp.dump();
  EXPECT_EQ(home_tcp, fk(HOME, "fk-home"));

  // A pose moved 40 mm along X is solved near the seed, and the answer's
  // joints put the flange back on that pose.
  json goal = home_tcp;
  goal["xyz_mm"][0] = goal["xyz_mm"][0].get<double>() + 40;
  call("solve_ik", {{"req_id", "ik-1"},
                    {"xyz_mm", goal["xyz_mm"]},
                    {"euler_xyz_deg", goal["euler_xyz_deg"]},
                    {"seed_joints_deg", HOME},
                    {"check_collision", true}});
  const json ik = answer("sig_ik_result", "ik-1");
  ASSERT_TRUE(ik.is_object());
  ASSERT_EQ(ik["ok"], true) << ik.dump();
  EXPECT_LT(joint_gap(ik["joints_deg"], HOME), 30.0) << "the answer left the seed's branch";
  const json back = fk(ik["joints_deg"], "fk-back");
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(back["xyz_mm"][i].get<double>(), goal["xyz_mm"][i].get<double>(), 0.05) << i;

  // Far out of reach: an answer with the error, shown on the page's target.
  call("solve_ik", {{"req_id", "ik-far"},
                    {"xyz_mm", {5000, 0, 0}},
                    {"euler_xyz_deg", {0, 0, 0}},
                    {"seed_joints_deg", HOME}});
  const json far = answer("sig_ik_result", "ik-far");
  ASSERT_TRUE(far.is_object());
  EXPECT_EQ(far["ok"], false);
  EXPECT_TRUE(far["error"].is_string()) << far.dump();
}

TEST_F(RealHostPage, AMotionIsSimulatedByTheWorkerThenRunOnTheArmWithItsProgress) {
  start_resumed();
  const json there = {200, 80, 95, 30, 100, 30};
  ASSERT_NO_FATAL_FAILURE(motion_from_to(HOME, there));

  // The simulation: the worker's program reaches the page and the drawn arm
  // ends on the last target.
  click(".motion .row button:nth-of-type(2)");
  ASSERT_TRUE(wait("window.__vizTest.last('sig_sim_program') !== null", 30000)) << "no simulation answer";
  const json sim = last("sig_sim_program");
  ASSERT_EQ(sim["ok"], true) << sim.dump();
  EXPECT_EQ(sim["req_id"], js("window.__vizTest.lastSent('request_sim_motion').req_id"));
  ASSERT_TRUE(wait("window.__vizTest.app.model.joints()[0] > 199.9", 30000))
      << "the drawn arm did not follow the simulation";
  ASSERT_TRUE(wait("document.querySelector('.motion .progress').classList.contains('good')"));
  shot("simulated");

  // The run on the simulated arm: its progress reaches the page, the page
  // draws the arm along, and the arm stands on the target when it finishes.
  const std::size_t from = message_count();
  click(".motion .row button.primary");
  const json done = final_progress(from);
  ASSERT_TRUE(done.is_object()) << last("sig_exec_progress").dump();
  EXPECT_EQ(done["state"], "finished") << done.dump();
  const json progress = js("window.__vizTest.messages.slice(" + std::to_string(from) +
                           ").filter(m => m.signal === 'sig_exec_progress').map(m => m.payload)");
  ASSERT_GE(progress.size(), 2u) << progress.dump();
  EXPECT_EQ(progress[0]["state"], "running") << progress.dump();
  for (const json& p : progress) EXPECT_EQ(p["source"], "motion") << p.dump();
  EXPECT_LT(joint_gap(arm_joints("pose-run"), there), 0.5);
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[0] - 200) < 0.5"));
  ASSERT_TRUE(wait("document.querySelector('.status-msg').textContent === " +
                   json(text("zh", "viz_state_idle")).dump()));
}

TEST_F(RealHostPage, TheWindowsMovesAndTheBridgesMoveToDriveTheArmAndTheDrawing) {
  start_resumed();
  const QImage upright = shot("before_move");
  // The window's own joint controls: the state message names the move and
  // the page animates the drawn arm to it.
  const json bent = {180, 60, 120, 30, 60, 30};
  for (int i = 0; i < 6; ++i) window->joint_sliders[i]->setValue(bent[i].get<int>());
  window->apply_joint_angles();
  ASSERT_TRUE(
      wait("window.__vizTest.messages.some(m => m.signal === 'sig_state' && m.payload.motion &&"
           " JSON.stringify(m.payload.motion.target_joints_deg) === " +
           json(bent.dump()).dump() + ")"))
      << last("sig_state").dump();
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[1] - 60) < 0.5"))
      << js("window.__vizTest.app.model.joints()");
  const QImage moved = shot("after_move");
  EXPECT_GT(count_changed_pixels(upright, moved), 2000) << "the drawn arm did not move";
  EXPECT_GT(count_arm_pixels(moved), 2000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return joint_gap(arm_joints("pose-bent"), bent) < 0.5; }, 20000));

  // A move asked by the page runs on the arm with its progress.
  const std::size_t from = message_count();
  call("move_to", {{"joints_deg", HOME}, {"speed_ratio", 1.0}});
  const json done = final_progress(from);
  ASSERT_TRUE(done.is_object()) << last("sig_exec_progress").dump() << last("sig_toast").dump();
  EXPECT_EQ(done["state"], "finished") << done.dump();
  EXPECT_EQ(done["source"], "move_to") << done.dump();
  EXPECT_LT(joint_gap(arm_joints("pose-home"), HOME), 0.5);
  // A move the arm cannot make is refused with a message and moves nothing.
  const std::size_t toasts =
      js("window.__vizTest.messages.filter(m => m.signal === 'sig_toast').length").get<std::size_t>();
  call("move_to", {{"joints_deg", {999, 90, 83, 30, 110, 30}}});
  ASSERT_TRUE(wait("window.__vizTest.messages.filter(m => m.signal === 'sig_toast').length > " +
                   std::to_string(toasts)));
  EXPECT_EQ(last("sig_toast")["level"], "error") << last("sig_toast").dump();
  EXPECT_LT(joint_gap(arm_joints("pose-still"), HOME), 0.5);
}

TEST_F(RealHostPage, TeachingOnTheLimpArmRecordsAPathThatPlaysBack) {
  start_resumed();
  // A point taken from the limp arm becomes a target.
  call("start_teach", {{"mode", "point"}, {"duration_s", 30}});
  ASSERT_TRUE(wait("(window.__vizTest.last('sig_teach_state') || {}).active === true"));
  ASSERT_TRUE(arm->move_by_hand(0, 185 * 25));
  // The live samples of the limp arm draw it where the hand put it.
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[0] - 185) < 0.5"))
      << last("sig_state").dump();
  const std::size_t targets = js("window.__vizTest.app.doc.targets.length").get<std::size_t>();
  js("window.__vizTest.call('bridge', 'record_teach_point') && true");
  ASSERT_TRUE(wait("window.__vizTest.last('sig_teach_point') !== null"));
  ASSERT_EQ(last("sig_teach_point")["ok"], true) << last("sig_teach_point").dump();
  ASSERT_TRUE(wait("window.__vizTest.app.doc.targets.length === " + std::to_string(targets + 1)));
  js("window.__vizTest.call('bridge', 'stop_teach') && true");
  ASSERT_TRUE(wait("(window.__vizTest.last('sig_teach_state') || {}).active === false"));

  // A recording of the arm turned by hand.
  call("start_teach", {{"mode", "record"}, {"duration_s", 30}});
  ASSERT_TRUE(wait("(window.__vizTest.last('sig_teach_state') || {}).mode === 'record'"));
  for (double hand = 185; hand <= 200; hand += 0.25) {
    arm->move_by_hand(0, hand * 25);
    QTest::qWait(8);
  }
  QTest::qWait(300);
  js("window.__vizTest.call('bridge', 'stop_teach') && true");
  ASSERT_TRUE(wait("window.__vizTest.last('sig_teach_recorded') !== null"));
  const json rec = last("sig_teach_recorded");
  ASSERT_EQ(rec["ok"], true) << rec.dump();
  EXPECT_GE(rec["points"].size(), 10u);
  ASSERT_TRUE(wait("document.querySelectorAll('.teach').length === 1"));

  // Played back on the arm from the page's own button, from the arm put
  // back at the start.
  std::size_t from = message_count();
  call("move_to", {{"joints_deg", HOME}, {"speed_ratio", 1.0}});
  ASSERT_EQ(final_progress(from)["state"], "finished");
  EXPECT_LT(joint_gap(arm_joints("pose-back"), HOME), 0.5);
  from = message_count();
  click(".teach button.primary");
  const json done = final_progress(from);
  ASSERT_TRUE(done.is_object()) << last("sig_exec_progress").dump() << " " << last("sig_toast").dump();
  EXPECT_EQ(done["state"], "finished") << done.dump();
  EXPECT_EQ(done["source"], "teach") << done.dump();
  EXPECT_TRUE(js("window.__vizTest.messages.slice(" + std::to_string(from) +
                 ").some(m => m.signal === 'sig_exec_progress' && m.payload.state === 'running' && "
                 "m.payload.source === 'teach')"))
      << "no running progress of the playback";
  const json end = arm_joints("pose-played");
  ASSERT_TRUE(end.is_array());
  EXPECT_NEAR(end[0].get<double>(), 200.0, 1.0) << end.dump();
  // The page draws the arm where the playback left it, not at its start.
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[0] - " + end[0].dump() + ") < 0.05"))
      << js("window.__vizTest.app.model.joints()") << " vs " << end.dump();
  shot("after_playback");
}

TEST_F(RealHostPage, SceneFilesGoThroughTheFileMenuAndAHostileNameStaysText) {
  const std::string evil = "<img src=x onerror=\"window.__pwned=1\">";
  const fs::path hostile = dir.path() / (evil + ".qvscene");
  std::ofstream(hostile) << json({{"format", "quorvel1-robot"},
                                  {"version", 1},
                                  {"name", evil},
                                  {"created", "2026-01-01T00:00:00"},
                                  {"targets", {{{"name", evil}, {"joints_deg", HOME}, {"tcp", nullptr}}}},
                                  {"motions", json::array()}})
                                .dump();
  js("window.__vizFileMenu.openPath(" + json(hostile.string()).dump() + ") || true");
  ASSERT_TRUE(wait("document.querySelectorAll('.target').length === 1")) << last("sig_scene_file").dump();
  ASSERT_TRUE(wait("document.querySelector('.where').textContent.includes('onerror')"));
  EXPECT_EQ(js("document.querySelector('.target input.name').value"), evil);
  EXPECT_EQ(js("document.querySelectorAll('img').length"), 0);
  QTest::qWait(300);
  EXPECT_EQ(js("typeof window.__pwned"), "undefined");
  EXPECT_NE(window->windowTitle().toStdString().find(evil), std::string::npos)
      << window->windowTitle().toStdString();
  // The target came without its pose: the page fills it from the host's
  // forward kinematics.
  ASSERT_TRUE(wait("document.querySelector('.target .pose-edit input').value !== ''"));
  EXPECT_EQ(js("window.__vizTest.app.doc.targets[0].tcp"), fk(HOME, "fk-file"));
  shot("hostile_name");

  // Save writes the open file itself, without a dialog.
  const std::size_t asked = prompter->asked.size();
  rename_first_target("P2");
  js("window.__vizFileMenu.save() || true");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::ifstream in(hostile);
        const json d = json::parse(in, nullptr, false);
        return d.is_object() && d["targets"][0]["name"] == "P2";
      },
      10000))
      << "save did not write the open scene";
  EXPECT_EQ(prompter->asked.size(), asked);

  // Export saves under the name the dialog answers, which is then the
  // scene's file.
  rename_first_target("P1");
  const fs::path saved = dir.path() / "saved.qvscene";
  prompter->files.push_back(QString::fromStdString(saved.string()));
  js("window.__vizFileMenu.export() || true");
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(saved); }, 10000)) << "export wrote nothing";
  std::ifstream in(saved);
  const json on_disk = json::parse(in, nullptr, false);
  ASSERT_TRUE(on_disk.is_object());
  EXPECT_EQ(on_disk["format"], "quorvel1-robot");
  EXPECT_EQ(on_disk["targets"][0]["name"], "P1");
  EXPECT_EQ(prompter->asked.size(), asked + 1);
  ASSERT_TRUE(wait("document.querySelector('.where').textContent.endsWith(' · saved')")) << text_of(".where");
  EXPECT_EQ(window->viz_tab().scene_path(), saved.string());

  // Close clears the page and the bridge's scene.
  js("window.__vizFileMenu.close() || true");
  if (wait("document.querySelector('.modal') !== null", 3000)) click(".modal button.primary");
  ASSERT_TRUE(wait("window.__vizTest.app.doc.targets.length === 0"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->viz_tab().scene_path().empty(); }, 10000));

  // Import reads the exported file through the open dialog.
  prompter->files.push_back(QString::fromStdString(saved.string()));
  js("window.__vizFileMenu.import() || true");
  ASSERT_TRUE(wait(
      "window.__vizTest.app.doc.targets.length === 1 && window.__vizTest.app.doc.targets[0].name === 'P1'"))
      << last("sig_scene_file").dump();
}

// A number as the page prints it with one decimal (dom.js fmt).
std::string page_number(double v) {
  const double r = std::round(v * 10) / 10;
  char b[32];
  std::snprintf(b, sizeof b, r == std::trunc(r) ? "%.0f" : "%.1f", r);
  return b;
}

// The position part of the pose line for a tool pose: "x, y, z mm".
std::string pose_line_xyz(const json& tcp) {
  std::string xyz;
  for (int i = 0; i < 3; ++i) xyz += (i ? ", " : "") + page_number(tcp["xyz_mm"][i].get<double>());
  return xyz + " mm";
}

TEST_F(RealHostPage, AFreshStartIsUnchangedUntilSomethingIsMade) {
  // Once the page has sent its first, empty scene, the title, the page and
  // Exit agree that there is nothing to save.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->viz_tab().scene_is_dirty(); }, 10000))
      << window->windowTitle().toStdString();
  EXPECT_FALSE(window->windowTitle().startsWith(QLatin1Char('*'))) << window->windowTitle().toStdString();
  EXPECT_EQ(text_of(".where"), "");
  shot("fresh_start");
  const std::size_t asked = prompter->asked.size();
  EXPECT_TRUE(window->viz_tab().confirm_discard_on_close());
  EXPECT_EQ(prompter->asked.size(), asked) << "Exit asked about a scene with nothing in it";

  // A target made: all three say so.
  click("[data-section=targets] .section-tools button:last-child");
  ASSERT_TRUE(wait("window.__vizTest.app.doc.targets.length === 1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->windowTitle().startsWith(QLatin1Char('*')); }, 10000));
  EXPECT_TRUE(window->viz_tab().scene_is_dirty());
  EXPECT_EQ(text_of(".where"), text("zh", "viz_where_none") + " •");
}

TEST_F(RealHostPage, TheDrawnArmNeverRunsAheadOfTheArmAndShowsWhereAStopLeftIt) {
  start_resumed();
  const json a = {240, 90, 83, 30, 110, 30}, b = {250, 90, 83, 30, 110, 30};
  ASSERT_NO_FATAL_FAILURE(motion_from_to(a, b));
  // Slow moves, so that the arm is still on its way when the page is looked at.
  js("(function(){ const p = window.__vizTest.app; p.doc.motions[0].entries.forEach(e => { e.speed = 0.2; });"
     " p.changed(); return true; })()");
  // Simulated from the first target, the simulation's way to it is empty.
  js("window.__vizTest.app.model.setJoints(" + a.dump() + ") || true");
  click(".motion .row button:nth-of-type(2)");
  ASSERT_TRUE(wait("window.__vizTest.app.model.joints()[0] > 249.9", 30000))
      << last("sig_sim_program").dump();

  const std::string at_end = pose_line_xyz(fk(b, "fk-end"));
  ASSERT_TRUE(wait("document.querySelector('.pose-line').textContent.includes(" + json(at_end).dump() + ")"))
      << text_of(".pose-line") << " vs " << at_end;

  // The run: the arm (at 180) travels to the first target while the drawn
  // arm eases there from the simulation's end instead of being there first.
  // (The page keeps its last 500 messages: the run's are counted from an
  // empty log.)
  js("window.__vizTest.reset() || true");
  const std::size_t from = 0;
  click(".motion .row button.primary");
  ASSERT_TRUE(
      wait("window.__vizTest.messages.some(m => m.signal === 'sig_exec_progress' &&"
           " m.payload.message === 'goto_start')"));
  QTest::qWait(300);  // a few of the page's frames
  const double drawn = js("window.__vizTest.app.model.joints()[0]").get<double>();
  const double real = arm->motor(0).position_deg / 25;
  ASSERT_LT(real, 230) << "the arm is there already: nothing to tell";
  EXPECT_GT(std::abs(drawn - 240), 0.5) << "the drawing jumped to the start with the arm at " << real;
  // One picture of the moving drawing (the rig's pictures wait for a still one).
  QWebEngineView& view = *parts->tab->view;
  view.window()
      ->windowHandle()
      ->screen()
      ->grabWindow(view.winId())
      .save(QUORVEL_WEB_SHOTS "/real_host_run_to_the_start.png");
  std::printf("on the way to the start: the arm at J1 %.1f, the drawing at %.1f\n", real, drawn);
  // The pose line follows the drawing on its way, not only at the end.
  EXPECT_TRUE(
      wait("!document.querySelector('.pose-line').textContent.includes(" + json(at_end).dump() + ")", 3000))
      << text_of(".pose-line");
  EXPECT_GT(std::abs(js("window.__vizTest.app.model.joints()[0]").get<double>() - 240), 0.5)
      << "the drawing reached the start before the pose line moved";

  // A stop on the way: the page shows the angles read from the halted arm
  // and the flange pose of those angles.
  click(".motion .row button:nth-of-type(4)");
  const json done = final_progress(from);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["state"], "stopped") << done.dump();
  const json halted = arm_joints("pose-halted");
  ASSERT_TRUE(halted.is_array());
  EXPECT_LT(halted[0].get<double>(), 239) << "the stop came too late to tell";
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[0] - " + halted[0].dump() + ") < 0.05"))
      << js("window.__vizTest.app.model.joints()");
  const std::string xyz = pose_line_xyz(fk(halted, "fk-halted"));
  ASSERT_TRUE(wait("document.querySelector('.pose-line').textContent.includes(" + json(xyz).dump() + ")"))
      << text_of(".pose-line") << " vs " << xyz;
  shot("after_stop");
}

// An Apply on the control panel stopped by a client: the page draws and
// lists the angles the arm halted at, not the target it never reached.
TEST_F(RealHostPage, AnApplyAClientStopsLeavesTheDrawingWhereTheArmHalted) {
  start_resumed();
  window->joint_sliders[0]->setValue(50);
  window->apply_joint_angles();
  ASSERT_TRUE(QTest::qWaitFor([&] { return arm->motor(0).position_deg / 25 < 150; }, 20000));
  server::testing::TcpClient client(window->server().listening_port());
  ASSERT_TRUE(client.ask("emergency_stop", 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !arm->motor(0).moving; }, 5000));
  const double halted = arm->motor(0).position_deg / 25;
  ASSERT_GT(halted, 60) << "the stop came too late to tell";
  ASSERT_TRUE(wait("Math.abs(window.__vizTest.app.model.joints()[0] - " + json(halted).dump() + ") < 0.05"))
      << js("window.__vizTest.app.model.joints()") << " vs " << halted;
  // The angle the page drew, as read back over the control port, to a tenth
  // of a degree without a trailing zero (a stop on a whole degree shows
  // "149"); rounding the simulated shaft's own angle instead can differ by a
  // tenth, since the read has already rounded it to a hundredth.
  const double drawn = js("window.__vizTest.app.model.joints()[0]").get<double>();
  EXPECT_EQ(text_of(".jog-val"), QString::number(std::round(drawn * 10) / 10).toStdString())
      << "the jog panel lists it";
  EXPECT_EQ(window->emg_btn->text(), window->q_("btn_restore"));
  ASSERT_TRUE(wait("document.querySelector('.badge').classList.contains('badge-estop')"));
  shot("apply_stopped_by_a_client");
  ASSERT_TRUE(client.ask("emergency_stop", 0));
}

// In the English window, a simulation refused for a joint move into the arm
// itself says so in English, in the toast and under the motion.
TEST_F(RealHostPage, ASimulationRefusalIsInThePagesLanguage) {
  window->switch_language("en");
  ASSERT_TRUE(wait("document.documentElement.lang === 'en'"));
  const json curled = {180, 90, 163, 30, 220, 30};
  ASSERT_NO_FATAL_FAILURE(motion_from_to(HOME, curled));
  click(".motion .row button:nth-of-type(2)");
  ASSERT_TRUE(wait("window.__vizTest.last('sig_sim_program') !== null", 30000));
  const json sim = last("sig_sim_program");
  ASSERT_EQ(sim["ok"], false) << sim.dump();
  EXPECT_EQ(sim["error"], "self_collision");
  const std::string message = sim["message"];
  EXPECT_EQ(message.rfind("Segment 2: the joint move cannot be run: self-collision at step ", 0), 0u)
      << message;
  ASSERT_TRUE(wait("document.querySelector('.motion .progress').textContent === " + json(message).dump()))
      << text_of(".motion .progress");
  ASSERT_TRUE(wait("[...document.querySelectorAll('.toast')].some(t => t.textContent.includes(" +
                   json(message).dump() + "))"));
  shot("simulation_refused_en");
}

// A scene whose stored pose its joints do not give opens at the pose of its
// joints, and says which targets disagreed.
TEST_F(RealHostPage, AStoredPoseTheJointsDoNotGiveOpensAtThePoseOfTheJoints) {
  window->switch_language("en");
  ASSERT_TRUE(wait("document.documentElement.lang === 'en'"));
  const json given = fk(HOME, "fk-home");
  json wrong = given;
  wrong["xyz_mm"][0] = 2500;
  const json doc = {{"format", "quorvel1-robot"},
                    {"version", 1},
                    {"name", "poses"},
                    {"created", "2026-01-01T00:00:00"},
                    {"targets",
                     {{{"name", "far"}, {"joints_deg", HOME}, {"tcp", wrong}},
                      {{"name", "right"}, {"joints_deg", HOME}, {"tcp", given}}}},
                    {"motions", json::array()}};
  const fs::path file = dir.path() / "poses.qvscene";
  std::ofstream(file) << doc.dump();
  js("window.__vizFileMenu.openPath(" + json(file.string()).dump() + ") || true");
  ASSERT_TRUE(wait("window.__vizTest.app.doc.targets.length === 2")) << last("sig_scene_file").dump();
  EXPECT_EQ(js("window.__vizTest.app.doc.targets[0].tcp"), given);
  EXPECT_EQ(js("Number(document.querySelector('.target .pose-field input').value)"),
            std::round(given["xyz_mm"][0].get<double>() * 1000) / 1000)
      << "the field shows what the joints give";
  const std::string told = fill_placeholders(text("en", "viz_io_pose_fixed"), {{"names", "far"}, {"n", 1}});
  ASSERT_TRUE(wait("[...document.querySelectorAll('.toast')].some(t => t.textContent.includes(" +
                   json(told).dump() + "))"));
  shot("stored_pose_yields_to_the_joints");
}

// An autosave left by a crash is offered when the page comes up.
class RecoveringPage : public RealHostPage {
 protected:
  void prepare() override {
    const json doc = {{"format", "quorvel1-robot"},
                      {"version", 1},
                      {"name", "left over"},
                      {"created", "2026-01-01T00:00:00"},
                      {"targets",
                       {{{"name", "T1"}, {"joints_deg", HOME}, {"tcp", nullptr}},
                        {{"name", "T2"}, {"joints_deg", {200, 90, 83, 30, 110, 30}}, {"tcp", nullptr}}}},
                      {"motions", json::array()}};
    std::ofstream(dir.path() / "viz_autosave.qvscene") << doc.dump();
    prompter->buttons.push_back(0);  // yes, recover it
  }
};

TEST_F(RecoveringPage, TheRecoveredSceneIsShownAndStillUnsaved) {
  ASSERT_TRUE(wait("window.__vizTest.app.doc.targets.length === 2")) << last("sig_scene_file").dump();
  EXPECT_EQ(js("window.__vizTest.app.doc.targets.map(t => t.name)"), json({"T1", "T2"}));
  ASSERT_EQ(prompter->asked.size(), 1u);
  EXPECT_EQ(prompter->asked[0].kind, "ask");
  ASSERT_TRUE(wait("window.__vizTest.app.dirty === true"));
  EXPECT_TRUE(window->viz_tab().scene_is_dirty());
}

TEST_F(RealHostPage, TheWindowsLanguageSwitchReachesThePage) {
  EXPECT_EQ(text_of("[data-section=targets] .section-title"), text("zh", "viz_targets_title"));
  window->switch_language("en");
  ASSERT_TRUE(wait("document.documentElement.lang === 'en'"));
  EXPECT_EQ(text_of("[data-section=targets] .section-title"), text("en", "viz_targets_title"));
  EXPECT_EQ(text_of("[data-section=motions] .section-tools button"), text("en", "viz_motion_add"));
  window->switch_language("zh");
  ASSERT_TRUE(wait("document.documentElement.lang === 'zh'"));
  EXPECT_EQ(text_of("[data-section=targets] .section-title"), text("zh", "viz_targets_title"));
}

}  // namespace
}  // namespace quorvel::web_test

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return quorvel::testing::run_cases_and_end_app(argc, argv);
}

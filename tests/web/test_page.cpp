// The workspace page in the real web engine: WebGL probe and hooks, the arm
// drawn from the init message and following the arm's state, targets with
// their inverse kinematics round trip, motions simulated and run, teaching,
// the scene flows of the file menu, texts shown as text, the locale switch.
#include <QApplication>
#include <QtTest/QTest>

#include <functional>

#include <gtest/gtest.h>

#include "common/placeholders.h"
#include "tests/web/fixture_assets.h"
#include "tests/web/page_rig.h"

namespace quorvel::web_test {
namespace {

using nlohmann::json;

class PageTest : public ::testing::Test {
 protected:
  // A new rig for each test keeps scenes, toasts and recorded calls from leaking between tests.
  // The page is only loaded here; the init message is left to init(), so a test can look at the
  // page before it or choose the language.
  void SetUp() override {
    rig = std::make_unique<PageRig>();
    rig->load();
  }
  // Makes a quiet console part of every test: a script error fails the test even when its own
  // checks pass. ADD_FAILURE does not stop the loop, so all error lines are reported, and rfind
  // with position 0 matches the prefix only.
  void TearDown() override {
    for (const std::string& line : rig->console) {
      if (line.rfind("error: ", 0) == 0) ADD_FAILURE() << "page console: " << line;
    }
  }
  // Sends the init message and waits until the arm's meshes are drawn.
  void init(const std::string& lang = "zh") {
    // The wait matters for the callers that take pictures or read the model right after.
    // ASSERT_TRUE leaves init() alone when it fails; the test body goes on with the failure
    // recorded.
    rig->emit_signal("sig_init", rig->init_message(lang));
    ASSERT_TRUE(rig->wait_js("window.__vizTest.app.meshesReady === true"));
  }
  // Answers the page's last call of `slot` with `answer` plus its req_id.
  json answer_last(const std::string& slot, std::size_t after, const std::string& signal, json answer) {
    const SlotCall* call = rig->wait_call(slot, after);
    EXPECT_NE(call, nullptr) << "the page did not call " << slot;
    if (!call) return nullptr;
    EXPECT_TRUE(call->request.contains("req_id")) << slot << " without req_id";
    answer["req_id"] = call->request["req_id"];
    const json request = call->request;
    rig->emit_signal(signal, answer);
    return request;
  }
  // The first call of `slot` after `after` whose request satisfies `pred`.
  const SlotCall* wait_call_if(const std::string& slot, std::size_t after,
                               const std::function<bool(const json&)>& pred) {
    // At least five seconds in all, 500 rounds of 10 ms. Each round scans again from `after`,
    // since new calls are appended while qWait runs the event loop. The pointer handed back lies
    // inside the calls vector, so a later call can invalidate it; copy what is needed beyond the
    // next wait or signal.
    for (int round = 0; round < 500; ++round) {
      for (std::size_t i = after; i < rig->bridge.calls.size(); ++i) {
        // The slot is compared first, so a predicate may index fields such as xyz_mm that requests
        // of other slots do not have.
        if (rig->bridge.calls[i].slot == slot && pred(rig->bridge.calls[i].request))
          return &rig->bridge.calls[i];
      }
      QTest::qWait(10);
    }
    // Null tells the caller that nothing matched in time. ASSERT macros work only in functions
    // returning void, so the check is the caller's, before it reads the request.
    return nullptr;
  }
  void click(const std::string& selector) {
    // dump() turns the selector into a quoted and escaped script literal, so selectors with quotes
    // in them, such as [data-index='0'], pass unharmed. The script returns false for a missing
    // element instead of throwing, which gives the failure its readable message.
    ASSERT_EQ(rig->js("(function(){ const b = document.querySelector(" + json(selector).dump() +
                      "); if (!b) return false; b.click(); return true; })()"),
              true)
        << "nothing to click at " << selector;
  }
  // Sets an input's or select's value as a person does (pressed first) and
  // fires its change event.
  void set_value(const std::string& selector, const std::string& value) {
    // Assigning value from a script fires no event, so change is dispatched by hand; it does not
    // bubble and reaches listeners on the element itself. The mousedown goes before the assignment
    // because a select takes only a value it has an option for, and the entries' target lists are
    // filled on demand. With several matches the first element is set.
    ASSERT_EQ(rig->js("(function(){ const e = document.querySelector(" + json(selector).dump() +
                      "); if (!e) return false; e.dispatchEvent(new MouseEvent('mousedown')); e.value = " +
                      json(value).dump() + "; e.dispatchEvent(new Event('change')); return true; })()"),
              true)
        << "no input at " << selector;
  }
  // A missing element reads as an empty string, so a check for empty text cannot tell the two
  // apart. textContent leaves out tags: markup that was parsed would lose its brackets here, while
  // markup shown as text keeps them.
  std::string text_of(const std::string& selector) {
    const json v = rig->js("(document.querySelector(" + json(selector).dump() + ") || {}).textContent || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // Expected texts come from the same locale messages the tests send to the page, so rewording a
  // translation does not break a test, while a page showing the wrong key or language does.
  std::string zh(const std::string& key) { return locale_message("zh")["strings"][key].get<std::string>(); }
  std::string en(const std::string& key) { return locale_message("en")["strings"][key].get<std::string>(); }
  // Puts two targets into the scene as the page's own edit would.
  void two_targets() {
    // Later checks rely on these numbers: A has index 0 and X = 0, with the joints the arm has
    // after init, and B has index 1 and the position 150, 40, 520. The push alone only alters the
    // document object; changed() is what tells the page about it.
    rig->js(
        "(function(){ const a = window.__vizTest.app; a.doc.targets.push("
        "{name: 'A', joints_deg: [180, 90, 83, 30, 110, 30], tcp: {xyz_mm: [0, 0, 700], euler_xyz_deg: [0, "
        "0, 0]}},"
        "{name: 'B', joints_deg: [200, 70, 100, 30, 100, 30], tcp: {xyz_mm: [150, 40, 520], euler_xyz_deg: "
        "[180, 0, 90]}});"
        " a.changed(); return true; })()");
  }
  std::unique_ptr<PageRig> rig;
};

// Runs without init(), so what it checks has to be there as soon as the page is loaded, before the
// host has sent anything.
TEST_F(PageTest, ProbeReportsWebGLAndTheHooksExist) {
  const json gl = rig->js("window.__vizGL");
  ASSERT_TRUE(gl.is_object());
  EXPECT_EQ(gl["ok"], true) << gl.dump();
  EXPECT_FALSE(gl["renderer"].get<std::string>().empty());
  // The view's drawing buffer is opaque, so the engine composes it over the
  // page without blending; a software rasteriser (Mesa's, under Xvfb) draws
  // it without multisampling, one pixel per CSS pixel.
  const json buffer = rig->js(
      "(function(){ const r = window.__vizTest.app.viewer.renderer; const a = "
      "r.getContext().getContextAttributes();"
      " return {alpha: a.alpha, antialias: a.antialias, ratio: r.getPixelRatio()}; })()");
  EXPECT_EQ(buffer["alpha"], false);
  // The two checks inside hold for the software rasteriser only; on a machine with another
  // renderer both values are left open.
  if (gl["renderer"].get<std::string>().find("llvmpipe") != std::string::npos) {
    EXPECT_EQ(buffer["antialias"], false);
    EXPECT_EQ(buffer["ratio"], 1);
  }
  EXPECT_EQ(rig->js("typeof window.__vizGLOverlay"), "function");
  EXPECT_EQ(rig->js("typeof window.__vizPinch"), "function");
  // Sorted because Object.keys returns insertion order. The comparison is exact, so a menu entry
  // added to the page or taken from it has to be changed here as well.
  const json menu = rig->js("Object.keys(window.__vizFileMenu).sort()");
  EXPECT_EQ(menu, json({"close", "cloudAccount", "cloudOpen", "cloudSave", "export", "import", "openPath",
                        "save"}));
  // Only local resources: the page's own policy is in force.
  EXPECT_EQ(rig->js("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content."
                    "startsWith(\"default-src 'self'\")"),
            true);
}

TEST_F(PageTest, TheArmIsDrawnAndFollowsTheJointsOfTheState) {
  init();
  // The reference picture for the comparison below. The threshold guards that comparison: with no
  // arm in the first picture, a later change in pixels would say nothing about the arm having
  // moved.
  const QImage upright = rig->screenshot("arm_default");
  const int arm_pixels = count_arm_pixels(upright);
  EXPECT_GT(arm_pixels, 3000) << "the arm's colour hardly shows";

  // Taking the state from the init message leaves every other field as it was, so the joints are
  // the only cause of a changed picture.
  json state = rig->init_message()["state"];
  state["joints_deg"] = {180, 45, 123, 30, 60, 30};
  rig->emit_signal("sig_state", state);
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.model.joints()[1] === 45"));
  const QImage bent = rig->screenshot("arm_bent");
  EXPECT_GT(count_changed_pixels(upright, bent), 2000) << "the drawn arm did not move";
  // An arm that vanished would also change many pixels, so the second picture must still show its
  // colour.
  EXPECT_GT(count_arm_pixels(bent), 2000);
}

TEST_F(PageTest, ATargetAtTheArmsPoseAndItsInverseKinematics) {
  init();
  // The call count before an action serves as a mark: searches start there and pass over what the
  // page sent earlier, such as its start-up calls.
  std::size_t mark = rig->call_count();
  click("[data-section=targets] .section-tools button:last-child");
  // compute_fk requests without a true keep are passed over; value() supplies false where the
  // field is absent.
  const SlotCall* fk = wait_call_if("compute_fk", mark, [](const json& r) { return r.value("keep", false); });
  ASSERT_NE(fk, nullptr);
  EXPECT_EQ(fk->request["joints_deg"], json({180, 90, 83, 30, 110, 30}));
  // The answer carries the request's req_id, by which the page can match it to its question. The
  // pose in it is looked for again below, in the document the page reports to the host.
  rig->emit_signal("sig_fk_result", {{"req_id", fk->request["req_id"]},
                                     {"ok", true},
                                     {"error", nullptr},
                                     {"collision_links", nullptr},
                                     {"tcp", {{"xyz_mm", {0, 0, 700}}, {"euler_xyz_deg", {0, 0, 0}}}}});
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.target').length === 1"));
  EXPECT_EQ(rig->js("document.querySelector('.target input.name').value"), "P1");
  // Searched from the mark before the click. The position compared is the one the answer gave, so
  // this covers the whole way from the host's forward kinematics to the scene the host is told
  // about.
  const SlotCall* changed = rig->wait_call("scene_changed", mark);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->request["doc"]["targets"][0]["tcp"]["xyz_mm"], json({0, 0, 700}));

  // Editing X solves the new pose from the target's joints and keeps the answer.
  mark = rig->call_count();
  // The first input among the pose fields is X. Y and Z stay as they were, so the request must ask
  // for 120, 0, 700.
  set_value(".target .pose-field input", "120");
  const SlotCall* ik = wait_call_if("solve_ik", mark, [](const json&) { return true; });
  ASSERT_NE(ik, nullptr);
  EXPECT_EQ(ik->request["xyz_mm"], json({120, 0, 700}));
  EXPECT_EQ(ik->request["seed_joints_deg"], json({180, 90, 83, 30, 110, 30}));
  EXPECT_EQ(ik->request["keep"], true);
  EXPECT_EQ(ik->request["check_collision"], true);
  rig->emit_signal("sig_ik_result", {{"req_id", ik->request["req_id"]},
                                     {"ok", true},
                                     {"error", nullptr},
                                     {"collision_links", nullptr},
                                     {"joints_deg", {190, 80, 90, 30, 110, 30}},
                                     {"tcp", {{"xyz_mm", {120, 0, 700}}, {"euler_xyz_deg", {0, 0, 0}}}}});
  // The target had 180 for its first joint, so 190 can only come from the answer just sent.
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.targets[0].joints_deg[0] === 190"));

  // Dragging: only the newest answer counts; a dropped one changes nothing,
  // a self-collision names its links and shows the ghost.
  mark = rig->call_count();
  // Calls the solver directly, twice in a row with no answer between, as a moving drag handle
  // would. The last argument is false here, and the request checked below has no keep field.
  rig->js(
      "(function(){ const t = window.__vizTest.app.targets;"
      " t.solve(0, {xyz_mm: [130, 0, 700], euler_xyz_deg: [0, 0, 0]}, false);"
      " t.solve(0, {xyz_mm: [140, 0, 690], euler_xyz_deg: [0, 0, 0]}, false); return true; })()");
  // Both requests go to the same slot, so they are told apart by their X, 130 and 140.
  const SlotCall* first = wait_call_if("solve_ik", mark, [](const json& r) { return r["xyz_mm"][0] == 130; });
  const SlotCall* second =
      wait_call_if("solve_ik", mark, [](const json& r) { return r["xyz_mm"][0] == 140; });
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(second->request.contains("keep"));
  EXPECT_NE(first->request["req_id"], second->request["req_id"]);
  // Copied out of the recorded calls, because the signals that follow may lead the page to make
  // new calls, and a growing vector would leave both pointers dangling.
  const json first_id = first->request["req_id"], second_id = second->request["req_id"];
  rig->emit_signal("sig_ik_result", {{"req_id", first_id}, {"dropped", true}});
  rig->emit_signal("sig_ik_result", {{"req_id", second_id},
                                     {"ok", false},
                                     {"error", "self_collision"},
                                     {"joints_deg", {195, 60, 120, 30, 20, 30}},
                                     {"tcp", nullptr},
                                     {"collision_links", {"link2", "link5"}},
                                     {"detail", {{"links", {"link2", "link5"}}}}});
  ASSERT_TRUE(rig->wait_js("document.querySelector('.ik-line').classList.contains('ik-fail')"));
  const std::string line = text_of(".ik-line");
  EXPECT_NE(line.find(zh("viz_ik_collide")), std::string::npos) << line;
  EXPECT_NE(line.find("link2, link5"), std::string::npos) << line;
  EXPECT_EQ(rig->js("window.__vizTest.app.model.ghost().root.visible"), true);
  // The refused answer carried 195 as its first joint and the kept edit before it 190, so the
  // value shows which of the two the target holds.
  EXPECT_EQ(rig->js("window.__vizTest.app.doc.targets[0].joints_deg[0]"), 190)
      << "a drag answer must not change the target";
  rig->screenshot("target_collision");
}

TEST_F(PageTest, AMotionIsSimulatedAlongItsSegmentsAndRunOnTheArm) {
  init();
  // Must come before the motion is added: without targets the same button gives a warning toast
  // instead, as the locale test uses it.
  two_targets();
  click("[data-section=motions] .section-tools button");
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.motion').length === 1"));
  set_value(".motion input.name", "Pick");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.motions[0].name === 'Pick'"));
  // Document and field are read together below, since a refusal has to do both: keep Pick in the
  // scene and put it back into the input. No wait is needed, because the change event is handled
  // before set_value returns.
  set_value(".motion input.name", "   ");  // a blank name is refused
  EXPECT_EQ(
      rig->js(
          "[window.__vizTest.app.doc.motions[0].name, document.querySelector('.motion input.name').value]"),
      json({"Pick", "Pick"}));
  click(".motion .row.add button");  // a second move
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.motion .entry').length === 2"));
  // Entries count from 0, so this is the second move, and the value 1 is the index of target B.
  // The select after it chooses between a joint and a linear move.
  set_value(".motion .entry[data-entry='1'] select", "1");
  set_value(".motion .entry[data-entry='1'] select:nth-of-type(2)", "linear");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.motions[0].entries[1].motion === 'linear'"));

  std::size_t mark = rig->call_count();
  click(".motion .row button:nth-of-type(2)");  // simulate
  const SlotCall* sim = rig->wait_call("request_sim_motion", mark);
  ASSERT_NE(sim, nullptr);
  // A copy, because its req_id is needed for two signals further down, after more events have run.
  const json req = sim->request;
  // Fatal on a mismatch, since the next lines index the second waypoint.
  ASSERT_EQ(req["waypoints"].size(), 2u);
  EXPECT_EQ(req["waypoints"][1]["motion"], "linear");
  // The waypoint holds B's position from two_targets() and not just the target's index, so the
  // host can plan without looking into the scene.
  EXPECT_EQ(req["waypoints"][1]["pose"]["xyz_mm"], json({150, 40, 520}));
  EXPECT_EQ(req["loop"], false);
  EXPECT_EQ(req["use_robot_pose"], false);
  // The index counts from 0 and the display from 1: index 1 of 2 shows as 2/2.
  rig->emit_signal(
      "sig_calc_progress",
      {{"req_id", req["req_id"]}, {"index", 1}, {"total", 2}, {"step", 3}, {"steps", 10}, {"k", 0.65}});
  ASSERT_TRUE(rig->wait_js("document.querySelector('.motion .progress').textContent.includes('2/2')"));

  // Two points of the linear move, ending at B's joints. The same rows are expected back in the
  // run request, so they serve as both input and expected value.
  const json rows = {{195, 75, 95, 30, 105, 30}, {200, 70, 100, 30, 100, 30}};
  // The first segment has equal ends and no duration, because the arm already stands at A. The
  // second reaches its points after 0.4 and 0.8 s, and the last of these times equals its
  // duration.
  const json segments = {
      {{"type", "joint"},
       {"index", 0},
       {"from", {180, 90, 83, 30, 110, 30}},
       {"to", {180, 90, 83, 30, 110, 30}},
       {"duration_s", 0.0},
       {"ramp_s", {0, 0, 0, 0, 0, 0}}},
      {{"type", "path"}, {"index", 1}, {"points", rows}, {"cum_t", {0.4, 0.8}}, {"duration_s", 0.8}}};
  rig->emit_signal("sig_sim_program", {{"req_id", req["req_id"]},
                                       {"ok", true},
                                       {"segments", segments},
                                       {"error", nullptr},
                                       {"from_joints_deg", {180, 90, 83, 30, 110, 30}}});
  // The bounds leave out the start at 180 and the end at 200. A model that jumps to the end never
  // meets the condition, while a moving one passes through it, for instance at the first point's
  // 195 after 0.4 s.
  ASSERT_TRUE(rig->wait_js(
      "window.__vizTest.app.model.joints()[0] > 181 && window.__vizTest.app.model.joints()[0] < 199"))
      << "the model does not move along the path";
  // The exact end value, 200, is the last point of the path.
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.model.joints()[0] === 200"));
  ASSERT_TRUE(rig->wait_js("document.querySelector('.motion .progress').classList.contains('good')"));
  rig->screenshot("motion_simulated");

  // The run takes the checked straight line along.
  mark = rig->call_count();
  click(".motion .row button.primary");
  const SlotCall* run = rig->wait_call("run_motion", mark);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->request["waypoints"].size(), 2u);
  // Keyed by the waypoint's index as a string, since JSON object keys are strings. The rows must
  // be those of the simulation, so that the arm follows the line that was checked.
  EXPECT_EQ(run->request["linear_paths"]["1"], rows);
  EXPECT_EQ(run->request["loop"], false);
  json progress = {
      {"state", "running"}, {"index", 0}, {"total", 2}, {"message", "joint"}, {"source", "motion"}};
  // Index 0 of 2 shows as 1/2, counted as in the simulation's progress.
  rig->emit_signal("sig_exec_progress", progress);
  ASSERT_TRUE(rig->wait_js("document.querySelector('.status-msg').textContent.startsWith('1/2')"));
  // The arm's way to the start is drawn over the time it takes (the
  // simulation's first segment stood still at the start), never ahead of it.
  rig->emit_signal("sig_exec_progress", {{"state", "running"},
                                         {"index", -1},
                                         {"total", 2},
                                         {"message", "goto_start"},
                                         {"eta_s", 1.5},
                                         {"cycle", 1},
                                         {"source", "motion"}});
  ASSERT_TRUE(rig->wait_js("document.querySelector('.status-msg').textContent === " +
                           json(zh("viz_motion_goto_start")).dump()));
  // Read as soon as the status line changes. The model stood at 200 after the simulation and has
  // 1.5 s to reach 180, so it should still be near the beginning of that way; a jump would give
  // 180 at once.
  EXPECT_GT(rig->js("window.__vizTest.app.model.joints()[0]").get<double>(), 190.0)
      << "it jumped to the start";
  // The middle of the way from 200 back to 180, again without both ends, so only a gradual move
  // passes.
  ASSERT_TRUE(rig->wait_js(
      "window.__vizTest.app.model.joints()[0] < 199 && window.__vizTest.app.model.joints()[0] > 181"))
      << "the model does not ease to the start";
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.model.joints()[0] === 180"));
  rig->emit_signal(
      "sig_exec_progress",
      {{"state", "finished"}, {"index", -1}, {"total", 0}, {"message", "done"}, {"source", "motion"}});
  ASSERT_TRUE(rig->wait_js("document.querySelector('.status-msg').textContent === " +
                           json(zh("viz_state_idle")).dump()));
  // A refused run shows why.
  rig->emit_signal(
      "sig_exec_progress",
      {{"state", "error"}, {"index", -1}, {"total", 0}, {"message", "busy"}, {"source", "motion"}});
  // Looks through all error toasts, because others may be on show at the same time.
  ASSERT_TRUE(
      rig->wait_js("[...document.querySelectorAll('.toast-error .toast-msg')].some(n => n.textContent === " +
                   json(zh("viz_busy")).dump() + ")"));
  mark = rig->call_count();
  click(".motion .row button:nth-of-type(4)");  // stop
  EXPECT_NE(rig->wait_call("stop_execution", mark), nullptr);
}

// What the side panels show of a scene, element by element (the options of
// a select only as its value and the text it shows): the same after a chain
// of edits as when the resulting scene is opened afresh.
const char* PANELS_SHAPE =
    "(function(){ const shape = (n) => { if (n.nodeType === 3) return n.textContent;"
    " if (n.nodeType !== 1 || n.tagName === 'OPTION') return '';"
    " let s = '<' + n.tagName + ' ' + n.className + ' ' + JSON.stringify(n.dataset) + ' ' + n.title;"
    " if (n.tagName === 'INPUT') s += ' ' + n.value + ' ' + n.disabled + ' ' + n.checked;"
    " if (n.tagName === 'SELECT') s += ' ' + n.value + ' ' + (n.selectedOptions[0] || {}).text;"
    " return s + '>' + [...n.childNodes].map(shape).join('') + '</>'; };"
    " return ['targets', 'motions'].map((k) => shape(document.querySelector('[data-section=' + k + '] "
    ".list'))).join('\\n'); })()";

TEST_F(PageTest, TargetEditsShowInTheMotionsEntriesAndMarkers) {
  init();
  two_targets();
  rig->js(
      "(function(){ const a = window.__vizTest.app; a.doc.targets.push({name: 'C', joints_deg: [170, 80, 90, "
      "30, "
      "100, 30], tcp: {xyz_mm: [100, -80, 450], euler_xyz_deg: [180, 0, 0]}});"
      " a.doc.motions.push({name: 'M', sync_real: false, entries: [{type: 'move', target: 0, motion: "
      "'joint', "
      "speed: 0.5}, {type: 'move', target: 1, motion: 'joint', speed: 0.5}, {type: 'wait', seconds: 1},"
      " {type: 'move', target: 2, motion: 'linear', speed: 0.3}]}); a.changed(); return true; })()");
  // Four entries: moves to A, B and C, with a wait before the last. The wait has no target and is
  // the gap the numbering and reordering below must carry along.
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.motion .entry').length === 4"));
  // Each entry's number and the target its choice shows ("-" for an action).
  const auto shown = [&] {
    // Reads the text a person sees in the closed select, not the stored index, so a stale name in
    // a row shows up even when the document is right.
    return rig->js(
        "[...document.querySelectorAll('.motion .entry')].map((e) => "
        "e.querySelector('.entry-no').textContent + "
        "':' + (e.querySelector('select') ? e.querySelector('select').selectedOptions[0].text : '-'))");
  };
  const auto targets_of = [&] {
    return rig->js("window.__vizTest.app.doc.motions[0].entries.map((e) => e.target ?? null)");
  };
  EXPECT_EQ(shown(), json({"1:A", "2:B", "3:-", "4:C"}));
  // No entry lists the targets until it is chosen from.
  EXPECT_EQ(rig->js("document.querySelectorAll('.motion option').length"), 3 + 2 * 3)
      << "three target choices of one option each and the three joint or linear choices";

  // Choosing: as the pointer enters an entry's choice it lists every
  // target, in order, at that entry's; the one taken is kept.
  const std::string choice = ".motion .entry[data-entry='1'] select";
  // Only the pointer's entry is simulated, without a press. The || true leaves a plain value as
  // the script's result.
  rig->js("document.querySelector(" + json(choice).dump() +
          ").dispatchEvent(new MouseEvent('mouseenter')) || true");
  EXPECT_EQ(rig->js("[...document.querySelector(" + json(choice).dump() +
                    ").options].map((o) => o.value + o.text)"),
            json({"0A", "1B", "2C"}));
  EXPECT_EQ(rig->js("document.querySelector(" + json(choice).dump() + ").value"), "1");
  // Two more than the nine options before: the choice pointed at grew from one option to three,
  // and the other entries kept their single one.
  EXPECT_EQ(rig->js("document.querySelectorAll('.motion option').length"), 3 + 2 + 2 * 3)
      << "one list of the targets for the entry pointed at";
  // Taken after the list was opened and right before the choice, so the scene_changed found below
  // is not the one from building the scene.
  const std::size_t chosen = rig->call_count();
  // Sends no mousedown, unlike set_value. The value 2 can be taken only because mouseenter already
  // filled the list; a select given a value without an option ends up with nothing selected.
  rig->js("(function(){ const s = document.querySelector(" + json(choice).dump() +
          "); s.value = '2'; s.dispatchEvent(new Event('change')); return true; })()");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.motions[0].entries[1].target === 2"));
  EXPECT_EQ(shown(), json({"1:A", "2:C", "3:-", "4:C"}));
  const SlotCall* changed = rig->wait_call("scene_changed", chosen);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->request["doc"]["motions"][0]["entries"][1]["target"], 2) << "the host has the choice";

  // Renaming a target shows in every entry that moves to it.
  set_value(".target[data-index='2'] input.name", "Corner");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.targets[2].name === 'Corner'"));
  EXPECT_EQ(shown(), json({"1:A", "2:Corner", "3:-", "4:Corner"}));

  // Reordering: the rows follow the entries and are numbered anew.
  click(".motion .entry[data-entry='0'] .entry-tools button:nth-child(2)");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.motions[0].entries[0].target === 2"));
  EXPECT_EQ(shown(), json({"1:Corner", "2:A", "3:-", "4:Corner"}));
  // The first tool button moves an entry up. The last move changes places with the wait: 2, 0, 2,
  // wait.
  click(".motion .entry[data-entry='3'] .entry-tools button:nth-child(1)");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.motions[0].entries[2].type === 'move'"));
  EXPECT_EQ(shown(), json({"1:Corner", "2:A", "3:Corner", "4:-"}));

  // Deleting target A (index 0) removes the move to it and renumbers the
  // rest; the rows, the entries' names and the markers follow.
  rig->js("window.__vizTest.app.targets.select(1) || true");
  click(".target[data-index='0'] button.danger");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') !== null"));
  click(".modal button.primary");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.targets.length === 2"));
  // Worked through: from 2, 0, 2, wait the move to 0 is dropped, and the remaining indices above 0
  // go down by one, giving 1, 1 and the wait's null.
  EXPECT_EQ(targets_of(), json({1, 1, nullptr}));
  EXPECT_EQ(shown(), json({"1:Corner", "2:Corner", "3:-"}));
  // Each string joins index, name and whether the row is selected: 0Btrue is row 0, named B,
  // selected.
  EXPECT_EQ(rig->js("[...document.querySelectorAll('.target')].map((r) => r.dataset.index + r.querySelector("
                    "'input.name').value + r.classList.contains('selected'))"),
            json({"0Btrue", "1Cornerfalse"}))
      << "the selection moves with its target";
  EXPECT_EQ(rig->js("window.__vizTest.app.targets.selected()"), 0);
  // The selected target has the drag handle's marker, the other one a slot
  // of the markers drawn together, which stands for its target's index.
  EXPECT_EQ(
      rig->js(
          "(function(){ const v = window.__vizTest.app.viewer; const f = "
          "v.markers.getObjectByName('marker-field');"
          " return [v.gizmo.object && v.gizmo.object.name, f.children[0].count, f.userData.target]; })()"),
      json({"target:0", 1, {1}}));
  // Deleting an entry, and texts that follow a language switch.
  click(".motion .entry[data-entry='1'] .entry-tools button:last-child");
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.motion .entry').length === 2"));
  rig->emit_signal("sig_locale", locale_message("en"));
  ASSERT_TRUE(rig->wait_js(
      "document.querySelector('.motion .entry select:nth-of-type(2)').selectedOptions[0].text === " +
      json(en("viz_wp_joint")).dump()));
  EXPECT_EQ(text_of(".target button.small"), en("viz_move_here"));
  rig->screenshot("panels_after_edits");

  // The panels after these edits are the panels of that scene opened afresh.
  rig->js("window.__vizTest.app.targets.select(-1) || true");
  const json edited = rig->js(PANELS_SHAPE);
  const json doc = rig->js("window.__vizTest.app.doc");
  // Keeps a reference to the present document object. The scene sent next has the same content, so
  // only the object's identity tells when the page has replaced it, which the wait below looks
  // for.
  rig->js("(window.__edited = window.__vizTest.app.doc) && true");
  rig->emit_signal("sig_scene_file", {{"ok", true}, {"doc", doc}, {"name", "x"}});
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc !== window.__edited"));
  EXPECT_EQ(rig->js(PANELS_SHAPE), edited);
}

// A scene of many targets: the panel holds the rows in view, and scrolling
// the side panel brings in the rows of that place, at the height every row
// would have, while the entries still name every target.
TEST_F(PageTest, AListOfManyTargetsShowsTheRowsScrolledTo) {
  init();
  const int n = 300;
  json targets = json::array();
  // The X positions and names differ per target, so a row filled with the wrong target's data can
  // be noticed. The only move goes to the last target, whose row is out of view at first.
  for (int i = 0; i < n; ++i)
    targets.push_back({{"name", "T" + std::to_string(i)},
                       {"joints_deg", {180, 90, 83, 30, 110, 30}},
                       {"tcp", {{"xyz_mm", {100 + i, 0, 500}}, {"euler_xyz_deg", {180, 0, 0}}}}});
  const json doc = {
      {"format", "quorvel1-robot"},
      {"version", 1},
      {"name", "many"},
      {"targets", targets},
      {"motions",
       {{{"name", "M"},
         {"sync_real", false},
         {"entries", {{{"type", "move"}, {"target", n - 1}, {"motion", "joint"}, {"speed", 0.5}}}}}}}};
  rig->emit_signal("sig_scene_file", {{"ok", true}, {"doc", doc}, {"name", "many"}});
  ASSERT_TRUE(rig->wait_js("document.querySelector('[data-section=targets] .list').dataset.count === '300'"));
  // The indices of the rows that exist in the page at this moment, in document order; targets
  // whose rows are not built are missing from it.
  const auto rows = [&] {
    return rig->js("[...document.querySelectorAll('.target')].map((r) => Number(r.dataset.index))");
  };
  const json top = rows();
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0], 0);
  EXPECT_LT(top.size(), 60u) << "the rows out of view are not built";
  // Each row at the place it would have among all rows.
  const std::string place =
      "(function(){ const l = document.querySelector('[data-section=targets] .list');"
      " const r = document.querySelector('.target[data-index=\"' + %1 + '\"]'); if (!r) return null;"
      " const first = l.getBoundingClientRect().top; const h = r.getBoundingClientRect().height;"
      " return [Math.round(r.getBoundingClientRect().top - first - %1 * (h + 5)),"
      " Math.round(l.getBoundingClientRect().height - (" +
      std::to_string(n) + " * (h + 5) - 5))]; })()";
  // Fills the index into every %1. The script returns two differences that must both be 0: the
  // row's offset from i * (h + 5), and the list's height from 300 * (h + 5) - 5, as 300 rows have
  // 299 gaps of 5. With rows 100 high, row 150 belongs at 15750. A row that is not built gives
  // null and fails the comparison.
  const auto place_of = [&](int i) {
    std::string e = place;
    for (std::size_t at; (at = e.find("%1")) != std::string::npos;) e.replace(at, 2, std::to_string(i));
    return rig->js(e);
  };
  EXPECT_EQ(place_of(1), json({0, 0}));
  // The name of target 299 must show in the entry although its row is not among those built at the
  // top.
  EXPECT_EQ(rig->js("document.querySelector(\".motion .entry select\").selectedOptions[0].text"), "T299");

  // Scrolled to the middle: the rows there, in place, selectable and renamable.
  rig->js(
      "(function(){ const s = document.getElementById('side'); const r = document.querySelector("
      "'.target[data-index=\"1\"]'); s.scrollTop += 150 * (r.getBoundingClientRect().height + 5); return "
      "true; "
      "})()");
  // The browser reports scrolling some time after scrollTop is assigned, so the new rows have to
  // be waited for.
  ASSERT_TRUE(rig->wait_js("document.querySelector('.target[data-index=\"150\"]') !== null"));
  EXPECT_EQ(place_of(150), json({0, 0}));
  // Row 0 has to be gone, or the page would gather rows as it is scrolled.
  EXPECT_EQ(rig->js("document.querySelector('.target[data-index=\"0\"]')"), nullptr);
  // Row and document index must agree for rows built while scrolling: picking row 150 selects
  // target 150, not its place among the visible rows, and the renaming below reaches target 151.
  click(".target[data-index='150'] button.pick");
  EXPECT_EQ(rig->js("window.__vizTest.app.targets.selected()"), 150);
  set_value(".target[data-index='151'] input.name", "Middle");
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.targets[151].name === 'Middle'"));
  rig->screenshot("many_targets_scrolled");

  // To the end: the last rows, and the entry's target among them.
  rig->js(
      "(function(){ const s = document.getElementById('side'); s.scrollTop = s.scrollHeight; return true; "
      "})()");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.target[data-index=\"299\"]') !== null"));
  EXPECT_EQ(rig->js("document.querySelector('.target[data-index=\"299\"] input.name').value"), "T299");
  EXPECT_EQ(place_of(299), json({0, 0}));
}

TEST_F(PageTest, TeachingCapturesPointsAndRecordsAPathThatPlaysBack) {
  init();
  std::size_t mark = rig->call_count();
  click(".teach-controls button.primary");
  const SlotCall* start = rig->wait_call("start_teach", mark);
  ASSERT_NE(start, nullptr);
  // Compares the whole request, so a changed default for mode or duration shows here.
  EXPECT_EQ(start->request, json({{"mode", "point"}, {"duration_s", 30}}));
  rig->emit_signal(
      "sig_teach_state",
      {{"active", true}, {"mode", "point"}, {"remaining_s", 29.5}, {"count", 0}, {"over_joints", {4}}});
  // While teaching is active there are two controls. The steps below use the last one to record a
  // point and the danger one to stop.
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.teach-controls button').length === 2"));
  EXPECT_NE(text_of(".teach-state").find("29.5"), std::string::npos);
  // Live samples move the model.
  json state = rig->init_message()["state"];
  state["joints_deg"] = {170, 95, 80, 30, 110, 30};
  state["tcp"] = {{"xyz_mm", {10, 0, 690}}, {"euler_xyz_deg", {0, 0, 0}}};
  state["motion"] = {{"live", true}, {"read_hz", 180.0}, {"drops", 0}};
  rig->emit_signal("sig_state", state);
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.model.joints()[0] === 170"));
  mark = rig->call_count();
  click(".teach-controls button:last-child");
  ASSERT_NE(rig->wait_call("record_teach_point", mark), nullptr);
  rig->emit_signal("sig_teach_point", {{"ok", true},
                                       {"joints_deg", {170, 95, 80, 30, 110, 30}},
                                       {"tcp", {{"xyz_mm", {10, 0, 690}}, {"euler_xyz_deg", {0, 0, 0}}}},
                                       {"error", nullptr}});
  // The captured point becomes an ordinary target of the scene. The list was empty before, so a
  // length of 1 is enough to show it.
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.doc.targets.length === 1"));
  mark = rig->call_count();
  click(".teach-controls button.danger");
  ASSERT_NE(rig->wait_call("stop_teach", mark), nullptr);
  rig->emit_signal("sig_teach_state", {{"active", false},
                                       {"mode", nullptr},
                                       {"remaining_s", 0.0},
                                       {"count", 1},
                                       {"over_joints", json::array()}});

  // A recorded path becomes a teach path of the scene.
  json points = json::array();
  // 25 samples at 50 Hz span 24 intervals, hence the 0.48 s given below. Each point is one string
  // of six joint values with two decimals, from 170.00 to 194.00 in the first; writing the
  // decimals as text keeps the later comparison free of number formatting.
  for (int k = 0; k < 25; ++k)
    points.push_back(std::to_string(170 + k) + ".00,95.00,80.00,30.00,110.00,30.00");
  rig->emit_signal("sig_teach_recorded", {{"ok", true},
                                          {"error", nullptr},
                                          {"reason", "manual"},
                                          {"hz", 50.0},
                                          {"points", points},
                                          {"duration_s", 0.48},
                                          {"peak_rpm", {60, 0, 0, 0, 0, 0}},
                                          {"max_safe_speed", 0.42}});
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.teach').length === 1"));
  // The new teach path starts at the speed limit that came with the recording, 0.42, and the play
  // request further down must carry the same value.
  EXPECT_EQ(rig->js("window.__vizTest.app.doc.teaches[0].speed"), 0.42);
  // A checkbox is changed through checked rather than value, so set_value does not serve here. The
  // change event is again dispatched by hand.
  rig->js(
      "(function(){ const c = document.querySelector('.teach .opts input[type=checkbox]'); c.checked = true; "
      "c.dispatchEvent(new Event('change')); return true; })()");
  mark = rig->call_count();
  click(".teach button.primary");
  const SlotCall* play = rig->wait_call("play_teach", mark);
  ASSERT_NE(play, nullptr);
  // The strings must come back exactly as they were recorded.
  EXPECT_EQ(play->request["points"], points);
  EXPECT_EQ(play->request["hz"], 50.0);
  EXPECT_EQ(play->request["speed"], 0.42);
  EXPECT_EQ(play->request["loop"], true);
  EXPECT_EQ(play->request["actions"], json::array());
  rig->emit_signal("sig_exec_progress", {{"state", "running"},
                                         {"index", 10},
                                         {"total", 25},
                                         {"message", "0.2s"},
                                         {"source", "teach"},
                                         {"cycle", 1}});
  // Teach progress shows the index as sent, 10 of 25, unlike a motion's, where index 0 shows as 1.
  ASSERT_TRUE(rig->wait_js("document.querySelector('.teach .progress').textContent.startsWith('10/25')"));
  mark = rig->call_count();
  click(".teach .row button:nth-of-type(3)");
  EXPECT_NE(rig->wait_call("stop_teach_play", mark), nullptr);
}

TEST_F(PageTest, TheFileMenuRunsTheHostsSceneFlowsAndNamesStayText) {
  init();
  // Searched from the very first call, since the page may ask at any time from its loading on.
  const SlotCall* recovery = rig->wait_call("check_recovery", 0);
  ASSERT_NE(recovery, nullptr) << "the page does not ask for a recovery";
  EXPECT_TRUE(recovery->request.contains("req_id"));
  // Answered as cancelled and without a document, so the scene stays empty. The import below
  // depends on it: its request must say has_content false.
  rig->emit_signal("sig_scene_file", {{"req_id", recovery->request["req_id"]},
                                      {"ok", false},
                                      {"doc", nullptr},
                                      {"name", nullptr},
                                      {"error", nullptr},
                                      {"cancelled", true}});

  std::size_t mark = rig->call_count();
  rig->js("window.__vizFileMenu.save()");
  const SlotCall* save = rig->wait_call("save_scene_doc", mark);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->request["doc"]["format"], "quorvel1-robot");
  EXPECT_EQ(save->request["doc"]["version"], 1);
  rig->js("window.__vizFileMenu.export()");
  ASSERT_NE(rig->wait_call("export_scene", mark), nullptr);

  // Put into every name the page shows. If it were parsed as markup, an img element would appear
  // and its failed load would set __pwned; the checks below look for both.
  const std::string evil = "<img src=x onerror=\"window.__pwned=1\">";
  mark = rig->call_count();
  rig->js("window.__vizFileMenu.import()");
  const SlotCall* imp = rig->wait_call("import_scene", mark);
  ASSERT_NE(imp, nullptr);
  EXPECT_EQ(imp->request["has_content"], false);
  // Besides the names, the document has a target without a tcp and a key named extra, which the
  // save further down has to return unchanged.
  const json doc = {
      {"format", "quorvel1-robot"},
      {"version", 1},
      {"name", evil},
      {"created", "2026-01-01T00:00:00"},
      {"targets", {{{"name", evil}, {"joints_deg", {180, 90, 83, 30, 110, 30}}, {"tcp", nullptr}}}},
      {"motions", json::array()},
      {"extra", {{"kept", true}}}};
  rig->emit_signal("sig_scene_file", {{"req_id", imp->request["req_id"]},
                                      {"ok", true},
                                      {"doc", doc},
                                      {"name", evil},
                                      {"error", nullptr},
                                      {"cancelled", false}});
  rig->emit_signal("sig_scene_where", {{"where", "local"}, {"name", evil}});
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.target').length === 1"));
  ASSERT_TRUE(rig->wait_js("document.querySelector('.where').textContent.includes('onerror')"));
  EXPECT_EQ(rig->js("document.querySelector('.target input.name').value"), evil);
  EXPECT_EQ(rig->js("document.querySelectorAll('img').length"), 0);
  // A failed image load reports its error later, so the absence of __pwned means something only
  // after some time has passed.
  QTest::qWait(200);
  EXPECT_EQ(rig->js("typeof window.__pwned"), "undefined");
  EXPECT_EQ(text_of(".where"), zh("viz_where_local") + " · " + evil);
  // Keys the page does not know travel on.
  mark = rig->call_count();
  rig->js("window.__vizFileMenu.save()");
  // Fetched anew, because the earlier pointer may have gone stale as calls were added, and this
  // save must be the one after the import.
  save = rig->wait_call("save_scene_doc", mark);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->request["doc"]["extra"], json({{"kept", true}}));
  rig->screenshot("scene_imported");

  mark = rig->call_count();
  rig->js("window.__vizFileMenu.openPath('/tmp/some scene.qvscene')");
  const SlotCall* open = rig->wait_call("open_scene_path", mark);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->request["path"], "/tmp/some scene.qvscene");
  // True now, false at the import: the imported target counts as content.
  EXPECT_EQ(open->request["has_content"], true);

  // Closing a scene with content asks first.
  mark = rig->call_count();
  rig->js("window.__vizFileMenu.close()");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') !== null"));
  click(".modal button.primary");
  const SlotCall* close = rig->wait_call("close_scene", mark);
  ASSERT_NE(close, nullptr);
  // The request already carries the emptied scene, and the page's own document is empty at the
  // same time, so host and page agree on what is left.
  EXPECT_EQ(close->request["doc"]["targets"], json::array());
  EXPECT_EQ(rig->js("window.__vizTest.app.doc.targets.length"), 0);
}

// The questions and fields say what holds: deleting a target names it and
// the motions that use it, a pose the host cannot solve leaves the fields
// at the target's pose, and closing a saved scene says nothing is lost.
TEST_F(PageTest, QuestionsAndFieldsSayWhatHolds) {
  init("en");
  two_targets();
  rig->js(
      "(function(){ const a = window.__vizTest.app; a.doc.motions.push({name: 'M1', entries: [{target: 0, "
      "motion: 'joint', speed: 0.3}, {target: 1, motion: 'joint', speed: 0.3}]}); a.changed(); return true; "
      "})()");
  // Waits for the rows, because the click on the first one's delete button needs them to be there.
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.target').length === 2"));
  click(".target[data-index='0'] button.danger");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') !== null"));
  const std::string question = text_of(".modal p");
  // The expected question is built from the table's own text, with its places filled in for target
  // A and motion M1.
  EXPECT_EQ(question,
            fill_placeholders(en("viz_target_del_refs"), {{"name", "A"}, {"motions", "M1"}, {"n", 1}}));
  rig->screenshot("delete_target_question");
  // The button that is not primary declines, which must close the question and leave both targets.
  click(".modal button:not(.primary)");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') === null"));
  EXPECT_EQ(rig->js("window.__vizTest.app.doc.targets.length"), 2);

  // X = 900 has no solution: the field goes back to the target's 0.
  std::size_t mark = rig->call_count();
  set_value(".target[data-index='0'] .pose-field input", "900");
  // Waits for the request with X = 900, so that the refusal goes to the edit just made.
  const SlotCall* ik = wait_call_if("solve_ik", mark, [](const json& r) { return r["xyz_mm"][0] == 900; });
  ASSERT_NE(ik, nullptr);
  rig->emit_signal("sig_ik_result", {{"req_id", ik->request["req_id"]},
                                     {"ok", false},
                                     {"error", "no_solution"},
                                     {"joints_deg", nullptr},
                                     {"tcp", nullptr},
                                     {"collision_links", nullptr},
                                     {"detail", nullptr}});
  // The field showed 900, so 0 means the page put the target's own value back after the refusal.
  // On a failure the message gives what the field holds instead.
  ASSERT_TRUE(
      rig->wait_js("document.querySelector('.target[data-index=\"0\"] .pose-field input').value === '0'"))
      << rig->js("document.querySelector('.target[data-index=\"0\"] .pose-field input').value");
  EXPECT_EQ(rig->js("window.__vizTest.app.doc.targets[0].tcp.xyz_mm[0]"), 0);
  rig->screenshot("refused_pose_edit");

  // Saved: the close question says nothing is lost; after an edit, that it would be.
  rig->emit_signal("sig_scene_saved", {{"path", "/tmp/s.qvscene"}});
  // The question asked on closing depends on this flag, so it has to have changed before close()
  // is called.
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.dirty === false"));
  rig->js("window.__vizFileMenu.close()");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') !== null"));
  EXPECT_EQ(text_of(".modal p"), en("viz_io_close_scene_saved"));
  rig->screenshot("close_saved_scene");
  click(".modal button:not(.primary)");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') === null"));
  // Marks the scene as edited without altering anything in it; the call alone is enough to bring
  // back the other question.
  rig->js("window.__vizTest.app.changed() || true");
  rig->js("window.__vizFileMenu.close()");
  ASSERT_TRUE(rig->wait_js("document.querySelector('.modal') !== null"));
  EXPECT_EQ(text_of(".modal p"), en("viz_io_close_scene_confirm"));
  click(".modal button:not(.primary)");
}

TEST_F(PageTest, TextsFollowTheLocaleAndToastsAreKeptById) {
  init("zh");
  EXPECT_EQ(text_of("[data-section=targets] .section-title"), zh("viz_targets_title"));
  rig->emit_signal("sig_locale", locale_message("en"));
  ASSERT_TRUE(rig->wait_js("document.documentElement.lang === 'en'"));
  EXPECT_EQ(text_of("[data-section=targets] .section-title"), en("viz_targets_title"));
  EXPECT_EQ(text_of("[data-section=motions] .section-tools button"), en("viz_motion_add"));
  EXPECT_EQ(text_of(".badge"), en("viz_state_idle"));

  rig->emit_signal("sig_toast", {{"level", "info"}, {"message", "first <b>bold</b>"}, {"id", "job"}});
  rig->emit_signal("sig_toast", {{"level", "progress"},
                                 {"message", "second"},
                                 {"id", "job"},
                                 {"progress", {{"done", 1}, {"total", 4}}}});
  rig->emit_signal("sig_toast",
                   {{"level", "warn"}, {"message", "stays"}, {"id", "cloud-login-wait"}, {"sticky", true}});
  // Three toasts were sent but two are shown, since the second has the first one's id and takes
  // its place.
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.toast').length === 2"));
  EXPECT_EQ(text_of(".toast[data-id=job] .toast-msg"), "second");
  // One of four done gives a bar of 25%.
  EXPECT_EQ(rig->js("document.querySelector('.toast[data-id=job] .toast-bar-fill').style.width"), "25%");
  rig->emit_signal("sig_toast", {{"level", "info"}, {"message", ""}, {"dismiss", "job"}});
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.toast').length === 1"));
  EXPECT_EQ(rig->js("window.__vizTest.last('sig_toast').dismiss"), "job");
  EXPECT_EQ(rig->js("document.querySelectorAll('#toasts b').length"), 0);
  rig->screenshot("locale_en_toasts");

  // What the page showed before a switch follows it too: the status line, a
  // teach path's playback line, a toast's label and the page's own message.
  rig->js(
      "(function(){ const a = window.__vizTest.app; a.doc.teaches = [{name: 'T1', hz: 50, speed: 1, loop: "
      "false,"
      " points: ['180,90,83,30,110,30', '181,90,83,30,110,30'], actions: []}]; a.refresh(); return true; "
      "})()");
  ASSERT_TRUE(rig->wait_js("document.querySelectorAll('.teach').length === 1"));
  click(".teach button.primary");
  // One signal for each line to be checked: the source teach ends in the teach path's own progress
  // line, the source motion in the status line.
  for (const char* source : {"teach", "motion"})
    rig->emit_signal(
        "sig_exec_progress",
        {{"state", "finished"}, {"index", -1}, {"total", 0}, {"message", "done"}, {"source", source}});
  click("[data-section=motions] .section-tools button");  // without targets: a warning
  // The page's own message has no id from the host, so it is found by the prefix anon. This is
  // kept as an expression and evaluated anew in each check, because a language switch may rebuild
  // the toast.
  const std::string own_toast =
      "[...document.querySelectorAll('.toast')].find(n => n.dataset.id.startsWith('anon'))";
  // Puts the four texts into one condition, so they have to be right at the same moment. The same
  // check runs before and after the switch: the first pass shows that the lines were there in
  // English, the second that they changed.
  const auto shown = [&](const char* lang) {
    const auto& text = [&](const std::string& key) {
      return json(std::string(lang) == "zh" ? zh(key) : en(key)).dump();
    };
    return rig->wait_js(
        "document.querySelector('.status-msg').textContent === " + text("viz_state_idle") +
        " && document.querySelector('.teach .progress').textContent === " + text("viz_state_idle") + " && " +
        own_toast + ".querySelector('.toast-level').textContent === " + text("viz_toast_warn") + " && " +
        own_toast + ".querySelector('.toast-msg').textContent === " + text("viz_motion_add_need_target"));
  };
  ASSERT_TRUE(shown("en"));
  rig->emit_signal("sig_locale", locale_message("zh"));
  ASSERT_TRUE(rig->wait_js("document.documentElement.lang === 'zh'"));
  EXPECT_TRUE(shown("zh")) << text_of(".status-msg") << " | " << text_of(".teach .progress") << " | "
                           << text_of("#toasts");
  rig->screenshot("locale_back_to_zh");
}

TEST_F(PageTest, HooksZoomShowTheGraphicsErrorAndTheTestCallReachesTheHost) {
  init();
  const double before = rig->js(
                               "window.__vizTest.app.viewer.camera.position.distanceTo(window.__vizTest.app."
                               "viewer.controls.target)")
                            .get<double>();
  rig->js("window.__vizPinch(0.25)");
  const double after = rig->js(
                              "window.__vizTest.app.viewer.camera.position.distanceTo(window.__vizTest.app."
                              "viewer.controls.target)")
                           .get<double>();
  // A pinch of 0.25 divides the distance by 1 + 0.25: from 1000 the camera would come to 800. The
  // distance is read without a wait, so the hook has to act at once.
  EXPECT_NEAR(after, before / 1.25, 1e-6);

  rig->js("window.__vizGLOverlay('3D <i>x</i>', 'line one\\nline two')");
  ASSERT_TRUE(rig->wait_js("!document.getElementById('overlay').hidden"));
  // The heading must show its tags as typed; parsed as markup it would read 3D x.
  EXPECT_EQ(text_of("#overlay h2"), "3D <i>x</i>");
  EXPECT_EQ(rig->js("document.querySelectorAll('#overlay i').length"), 0);

  std::size_t mark = rig->call_count();
  // The doubled backslash leaves \n for the script, which makes it a line break. The bridge
  // records js_log's text as a plain string without parsing it, so the comparison below is with a
  // real line break.
  rig->js("window.__vizTest.call('bridge', 'js_log', 'hello\\nthere')");
  const SlotCall* log = rig->wait_call("js_log", mark);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->request, "hello\nthere");
}

TEST_F(PageTest, ToolsAndTheWorkspaceComeFromTheHost) {
  init();
  std::size_t mark = rig->call_count();
  set_value(".tool-box select", "gripper");
  const SlotCall* req = rig->wait_call("request_gripper", mark);
  ASSERT_NE(req, nullptr);
  rig->emit_signal("sig_gripper", {{"req_id", req->request["req_id"]},
                                   {"ok", true},
                                   {"desc", fixture_gripper()},
                                   {"error", nullptr},
                                   {"mount_yaw_deg", 15.0}});
  // The mounting angle of 15 was first named in the host's answer, so the tool state reported back
  // shows that the page took it over.
  const SlotCall* tool = rig->wait_call("set_tool_state", mark);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->request, json({{"kind", "gripper"},
                                 {"loaded", true},
                                 {"angle_deg", 0},
                                 {"mount_yaw_deg", 15.0},
                                 {"camera", true}}));
  const SlotCall* changed = rig->wait_call("scene_changed", mark);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->request["doc"]["tool"]["kind"], "gripper");
  EXPECT_EQ(changed->request["doc"]["gripper"]["loaded"], true);

  rig->screenshot("gripper");
  mark = rig->call_count();
  rig->js(
      "(function(){ const c = document.querySelector('#topbar > label input'); c.checked = true; "
      "c.dispatchEvent(new Event('change')); return true; })()");
  const SlotCall* ws = rig->wait_call("request_workspace", mark);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->request["tool_z_mm"], 0);
  json profile = json::array();
  // 21 radii by 21 heights, 441 points, for a rectangular profile from 100 to 500 mm out and 0 to
  // 600 mm up.
  for (int r = 100; r <= 500; r += 20)
    for (int z = 0; z <= 600; z += 30) profile.push_back({r, z});
  rig->emit_signal("sig_workspace", {{"req_id", ws->request["req_id"]},
                                     {"ok", true},
                                     {"profile_mm", profile},
                                     {"az_start_deg", -170.0},
                                     {"az_span_deg", 340.0},
                                     {"az_dir", 1.0},
                                     {"tool_z_mm", 0.0}});
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.viewer.hasWorkspace()"));
  rig->screenshot("gripper_workspace");
}

TEST_F(PageTest, AnIdlePageDrawsNothing) {
  init();
  const auto frames = [&] { return rig->js("window.__vizTest.app.viewer.stats.frames").get<int>(); };
  // Start-up settles (the ghost's meshes, the first answers) ...
  int settled = frames();
  // Ends as soon as two readings half a second apart agree, after ten seconds at the latest. A
  // page that never comes to rest leaves the loop with its last count and fails the check after
  // it.
  for (int round = 0; round < 20; ++round) {
    QTest::qWait(500);
    const int now = frames();
    if (now == settled) break;
    settled = now;
  }
  // ... and from then on nothing draws until something changes.
  QTest::qWait(1000);
  EXPECT_EQ(frames(), settled);
  rig->js("window.__vizPinch(0.1)");
  // Shows that the counter still counts; without this, a view that had stopped drawing altogether
  // would pass the check above.
  ASSERT_TRUE(rig->wait_js("window.__vizTest.app.viewer.stats.frames > " + std::to_string(settled)));
}

}  // namespace
}  // namespace quorvel::web_test

int main(int argc, char** argv) {
  // Qt takes this attribute only before the application object exists, and the web engine needs it
  // to share its graphics contexts with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // One application for all tests, alive until the last has run, since the waits need its event
  // loop. It takes Qt's own arguments out of argv before GoogleTest reads the rest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

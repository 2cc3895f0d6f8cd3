// The page bridge's scene flows: save, save-as, open and import, close,
// autosave, recovery, the close question, title and where messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>

#include "common/placeholders.h"
#include "tests/gui/viz/bridge_fakes.h"

namespace quorvel::testing {
namespace {

// Drives the page bridge through its scene flows with fakes around it: documents go in as JSON
// calls, queued answers stand for the user, and results are read from signals, files in a
// temporary folder and the counters of the fakes. An answer must be queued before the call that
// asks for it, because the prompt is answered inside that call. A queued button is an index into
// the buttons of the question, -1 a box closed without a choice, and an empty file queue a
// cancelled file dialog. Rows of a case table get a new rig each, so no scene or answer passes
// from one to the next.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sends the document the way the page reports an edit. It reaches the bridge only, not a file, so
// a scene with content counts as unsaved afterwards.
void change(BridgeRig& rig, const Json& doc) { rig.call("scene_changed", Json{{"doc", doc}}.dump()); }

TEST(SceneSave, SaveAsAppliesTheSuffixRuleAndNamesTheScene) {
  // The suffix is matched without regard to case and kept as typed, and is added only when
  // missing. The name drops just that last suffix, so "a.b.qvscene" gives "a.b" and not "a".
  struct Case {
    const char* typed;
    const char* written;
    const char* name;
  } cases[] = {{"scene.QVSCENE", "scene.QVSCENE", "scene"},
               {"plan", "plan.qvscene", "plan"},
               {"a.b.qvscene", "a.b.qvscene", "a.b"}};
  for (const auto& c : cases) {
    BridgeRig rig("saveas");
    change(rig, scene(2, "demo"));
    const auto dir = rig.scenes.dir;
    rig.prompter.files.push_back(QString::fromStdString((dir / c.typed).string()));
    EXPECT_TRUE(rig.bridge->save_scene_as()) << c.typed;
    const auto file = dir / c.written;
    ASSERT_TRUE(std::filesystem::exists(file)) << c.typed;
    // The name inside the file follows the chosen file, not the scene: "demo" typed as "plan" is
    // stored as "plan".
    EXPECT_EQ(Json::parse(read_all(file))["name"], c.name);
    EXPECT_EQ(rig.prompter.asked[0].text.toStdString(), "demo.qvscene");  // preset file name
    EXPECT_EQ(rig.last("sig_scene_saved"), (Json{{"path", file.string()}}));
    EXPECT_EQ(rig.last("sig_scene_where"), (Json{{"where", "local"}, {"name", c.name}}));
    EXPECT_EQ(rig.last("sig_toast")["level"], "success");
    EXPECT_FALSE(rig.bridge->scene_is_dirty());
    EXPECT_EQ(rig.bridge->scene_title_name(), c.name);
    EXPECT_EQ(rig.scenes.recent.front(), file.string());
  }
}

// A finished save-as binds the scene to its file, and the page's later saves go there without
// asking.
TEST(SceneSave, PageSaveOnAKnownFileValidatesAndWritesInPlace) {
  BridgeRig rig("known");
  change(rig, scene(1));
  const auto file = rig.scenes.dir / "cell.qvscene";
  rig.prompter.files.push_back(QString::fromStdString(file.string()));
  ASSERT_TRUE(rig.bridge->save_scene_as());
  // Forgets the prompts of the save-as, so the checks below count only what the page save asks.
  rig.prompter.asked.clear();
  rig.call("save_scene_doc", Json{{"doc", scene(3)}}.dump());
  EXPECT_TRUE(rig.prompter.asked.empty());  // no dialog for a known file
  EXPECT_EQ(Json::parse(read_all(file))["targets"].size(), 3u);
  // An invalid document is refused and the file keeps what it had.
  rig.call("save_scene_doc", R"({"doc":{"name":"x","targets":"broken"}})");
  // Still the three targets of the save before: the check of the document comes ahead of the
  // write, so a refused one cannot damage a good file.
  EXPECT_EQ(Json::parse(read_all(file))["targets"].size(), 3u);
  ASSERT_EQ(rig.prompter.asked.size(), 1u);
  EXPECT_EQ(rig.prompter.asked[0].text.toStdString(),
            "Invalid scene data, nothing written: targets must be a list");
}

TEST(SceneSave, WriteFailureWarnsAndLeavesTheSceneUnsaved) {
  BridgeRig rig("wfail");
  change(rig, scene(1));
  // The folder "nodir" does not exist, which makes the write fail after the dialog has already
  // given a path.
  rig.prompter.files.push_back(QString::fromStdString((rig.scenes.dir / "nodir" / "x.qvscene").string()));
  EXPECT_FALSE(rig.bridge->save_scene_as());
  EXPECT_TRUE(rig.bridge->scene_is_dirty());
  // A failed save must not bind the scene to the path, or the next save would go to a file that
  // was never written.
  EXPECT_FALSE(rig.bridge->scene_path());
  EXPECT_NE(rig.prompter.asked.back().text.indexOf("Failed to write file"), -1);
}

TEST(SceneSave, TargetChoiceWithACloudLink) {
  // Button 0 is the cloud, 1 a local file, 2 cancel. Without a login, choosing the cloud starts
  // the sign-in, which carries the save with it. A local save first forgets the cloud scene and
  // then gives its hint; the list is compared in order.
  struct Case {
    const char* name;
    bool logged_in;
    int button;
    std::vector<std::string> cloud_calls;
    bool file_dialog;
  } cases[] = {
      {"cloud", true, 0, {"prompt_save_new"}, false},
      {"login then cloud", false, 0, {"login_then_save"}, false},
      {"local", true, 1, {"forget", "hint_after_local_save"}, true},
      {"cancel", true, 2, {}, false},
      {"closed", false, -1, {}, false},
  };
  for (const auto& c : cases) {
    BridgeRig rig("target");
    FakeCloud cloud;
    cloud.in = c.logged_in;
    rig.bridge->set_cloud(&cloud);
    rig.prompter.buttons.push_back(c.button);
    // Queued for all rows, though only the local one should use it, so a missing file dialog is
    // due to the choice and not to a missing answer.
    rig.prompter.files.push_back(QString::fromStdString((rig.scenes.dir / "t").string()));
    rig.call("save_scene_doc", Json{{"doc", scene(1)}}.dump());
    EXPECT_EQ(cloud.calls, c.cloud_calls) << c.name;
    ASSERT_GE(rig.prompter.asked.size(), 1u);
    const auto& q = rig.prompter.asked[0].question;
    EXPECT_EQ(q.title.toStdString(), "Save scene");
    EXPECT_EQ(q.buttons[0].text.toStdString(), c.logged_in ? "Save to cloud" : "Sign in and save to cloud");
    // The size is tested first because the cloud and cancel rows may have no second prompt to look
    // at.
    EXPECT_EQ(rig.prompter.asked.size() > 1 && rig.prompter.asked[1].kind == "save_file", c.file_dialog)
        << c.name;
  }
}

TEST(SceneSave, BoundCloudSceneSavesToTheCloud) {
  BridgeRig rig("bound");
  FakeCloud cloud;
  cloud.in = true;
  // An id together with a login makes the scene a bound cloud scene, so the page save calls
  // save_doc without the question of where to save.
  cloud.id = 42;
  cloud.name = "Cell A";
  rig.bridge->set_cloud(&cloud);
  rig.call("save_scene_doc", Json{{"doc", scene(1)}}.dump());
  EXPECT_EQ(cloud.calls, std::vector<std::string>{"save_doc"});
  EXPECT_EQ(rig.bridge->scene_title_name(), "\u2601 Cell A");
  EXPECT_EQ(rig.bridge->scene_where(), (std::pair<std::string, std::string>{"cloud", "Cell A"}));
  // The blocking save falls back to a local save-as when the cloud fails.
  cloud.blocking_ok = false;
  // An empty answer is a cancelled file dialog. With the cloud failing as well, nothing was saved
  // and save_scene() has to return false.
  rig.prompter.files.push_back(std::nullopt);
  EXPECT_FALSE(rig.bridge->save_scene());
  // Being the first prompt of the test, this also shows that the page save above asked nothing.
  EXPECT_EQ(rig.prompter.asked[0].text.toStdString(),
            "Cloud save failed: timeout\n\nPick a local location instead.");
  EXPECT_EQ(rig.prompter.asked[1].kind, "save_file");
}

// No file is queued, so the export dialog is cancelled. The document sent along still becomes the
// open scene, while no path is bound to it.
TEST(SceneSave, ExportThenCancelKeepsTheExportedDocument) {
  BridgeRig rig("export");
  rig.call("export_scene", Json{{"doc", scene(4, "exp")}}.dump());
  EXPECT_EQ(rig.bridge->open_scene()["name"], "exp");
  EXPECT_FALSE(rig.bridge->scene_path());
}

TEST(SceneOpen, ImportAndOpenFlows) {
  BridgeRig rig("open");
  const auto good = rig.scenes.dir / "good.qvscene";
  std::ofstream(good) << scene(2, "good").dump();
  const auto bad = rig.scenes.dir / "bad.qvscene";
  // Valid JSON with a wrong type, so it gets past the parser and is refused by the check of the
  // document.
  std::ofstream(bad) << "{\"targets\": 5}";
  const auto fifo = rig.scenes.dir / "pipe.qvscene";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Busy: no dialog at all.
  rig.window.busy_exec = true;
  rig.call("import_scene", R"({"req_id":1})");
  EXPECT_EQ(rig.last("sig_scene_file")["error"], "busy");
  EXPECT_EQ(rig.prompter.asked.size(), 1u);  // only the warning
  rig.window.busy_exec = false;

  // Cancelled in the file dialog: nothing changes.
  change(rig, scene(1, "mine"));
  // No file is queued, which cancels the dialog; the unsaved scene "mine" must stay as it was,
  // still unsaved.
  rig.call("import_scene", R"({"req_id":2})");
  EXPECT_EQ(rig.last("sig_scene_file")["cancelled"], true);
  EXPECT_EQ(rig.bridge->open_scene()["name"], "mine");
  EXPECT_TRUE(rig.bridge->scene_is_dirty());

  // Missing file: "not found", the path in the warning.
  rig.call("open_scene_path", R"({"req_id":3,"path":"/nowhere/x.qvscene"})");
  EXPECT_EQ(rig.last("sig_scene_file")["error"], "not found");
  EXPECT_EQ(rig.prompter.asked.back().text.toStdString(), "Failed to read file: /nowhere/x.qvscene");

  // A FIFO is refused unread (opening it would block).
  rig.call("open_scene_path", Json{{"req_id", 4}, {"path", fifo.string()}}.dump());
  EXPECT_NE(rig.last("sig_scene_file")["error"].get<std::string>().find("not a regular file"),
            std::string::npos);

  // A bad file: its error.
  rig.call("open_scene_path", Json{{"req_id", 5}, {"path", bad.string()}}.dump());
  EXPECT_EQ(rig.last("sig_scene_file")["error"], "targets must be a list");

  // Replace question answered No, then Yes.
  rig.prompter.buttons = {1};
  // The page's has_content makes the bridge ask before it replaces the scene. The earlier requests
  // left it out and got no such question.
  rig.call("open_scene_path", Json{{"req_id", 6}, {"path", good.string()}, {"has_content", true}}.dump());
  EXPECT_EQ(rig.last("sig_scene_file")["cancelled"], true);
  EXPECT_EQ(rig.prompter.asked.back().title.toStdString(), "Replace current scene");
  EXPECT_EQ(rig.prompter.asked.back().question.default_button, 1);  // No
  rig.prompter.buttons = {0};
  rig.call("open_scene_path", Json{{"req_id", 7}, {"path", good.string()}, {"has_content", true}}.dump());
  const Json ok = rig.last("sig_scene_file");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["name"], "good");
  EXPECT_EQ(ok["doc"]["targets"].size(), 2u);
  EXPECT_EQ(rig.bridge->scene_path(), good.string());
  // The scene now equals the file it came from, so it counts as saved at once.
  EXPECT_FALSE(rig.bridge->scene_is_dirty());
  EXPECT_EQ(rig.last("sig_toast")["message"], "Imported " + good.string());

  // Import through the dialog.
  rig.prompter.files.push_back(QString::fromStdString(good.string()));
  // With has_content false there is no replace question, so a queued file is enough and no button
  // is needed.
  rig.call("import_scene", R"({"req_id":8,"has_content":false})");
  EXPECT_EQ(rig.last("sig_scene_file")["ok"], true);
}

// A file that is not JSON is said to be no scene, with where it stops being
// JSON, in the window's language; not in the reader's own words.
TEST(SceneOpen, AFileThatIsNotJsonIsNoSceneWithItsLineAndColumn) {
  BridgeRig rig("notjson");
  const auto text = rig.scenes.dir / "notes.qvscene";
  std::ofstream(text) << "{\n  \"name\": x\n}";
  // One rig serves both languages: the message is built at each open, so a changed window language
  // applies to the next one.
  for (const char* lang : {"en", "zh"}) {
    rig.window.language = lang;
    rig.call("open_scene_path", Json{{"req_id", 1}, {"path", text.string()}}.dump());
    const std::string error = rig.last("sig_scene_file")["error"];
    const std::string expected =
        fill_placeholders(translations::text(lang, "viz_io_not_scene"), {{"line", 2}, {"column", 11}});
    EXPECT_EQ(error, expected) << lang;
    EXPECT_EQ(rig.prompter.asked.back().text.toStdString(),
              fill_placeholders(translations::text(lang, "viz_io_bad_file"), {{"error", expected}}));
    // The JSON library puts "json.exception" in its own messages; finding it here would mean that
    // its raw text reached the user.
    EXPECT_EQ(error.find("json.exception"), std::string::npos);
  }
}

// A target whose stored pose its joints do not give opens at the pose of its
// joints, and a toast names the targets that disagreed.
TEST(SceneOpen, StoredPosesThatTheirJointsDoNotGiveYieldToTheJoints) {
  BridgeRig rig("poses");
  // Differs from the pose of the joints by 0.4 mm in x and 0.3 degrees in the last angle, small
  // enough to be kept.
  const Json near = {{"xyz_mm", {180.4, 90, 83}}, {"euler_xyz_deg", {30, 110, 30.3}}};
  // 2320 mm away in x with equal angles, so the distance alone has to trigger the change.
  const Json off = {{"xyz_mm", {2500, 90, 83}}, {"euler_xyz_deg", {30, 110, 30}}};
  // At the right position but 2 degrees off in the last angle, so the angle alone has to trigger
  // it.
  const Json turned = {{"xyz_mm", {180, 90, 83}}, {"euler_xyz_deg", {30, 110, 32}}};
  Json doc = scene(0, "poses");
  doc["targets"] =
      Json::array({{{"name", "near"}, {"joints_deg", {180, 90, 83, 30, 110, 30}}, {"tcp", near}},
                   {{"name", "M1"}, {"joints_deg", {180, 90, 83, 30, 110, 30}}, {"tcp", off}},
                   {{"name", "none"}, {"joints_deg", {180, 90, 83, 30, 110, 30}}, {"tcp", nullptr}},
                   {{"name", "T3"}, {"joints_deg", {180, 90, 83, 30, 110, 30}}, {"tcp", turned}}});
  const auto file = rig.scenes.dir / "poses.qvscene";
  std::ofstream(file) << doc.dump();
  rig.call("open_scene_path", Json{{"req_id", 1}, {"path", file.string()}}.dump());
  const Json reply = rig.last("sig_scene_file");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The pose expected for the joints used in all four targets: their six numbers read as x, y, z
  // and three angles, 180, 90, 83 and 30, 110, 30.
  const Json given = {{"xyz_mm", {180, 90, 83}}, {"euler_xyz_deg", {30, 110, 30}}};
  EXPECT_EQ(reply["doc"]["targets"][0]["tcp"], near) << "within 1 mm and 0.5 degrees: kept";
  EXPECT_EQ(reply["doc"]["targets"][1]["tcp"], given);
  EXPECT_TRUE(reply["doc"]["targets"][2]["tcp"].is_null()) << "the page fills a missing pose itself";
  EXPECT_EQ(reply["doc"]["targets"][3]["tcp"], given);
  bool told = false;
  // Other toasts may be sent in the same open, so all are searched. The names come in document
  // order and n is 2: the kept pose and the missing one are not counted.
  for (const Json& m : rig.sent("sig_toast"))
    told = told || m == Json{{"level", "warn"},
                             {"message", fill_placeholders(translations::text("en", "viz_io_pose_fixed"),
                                                           {{"names", "M1, T3"}, {"n", 2}})}};
  EXPECT_TRUE(told) << "no toast names the targets";
}

TEST(SceneClose, CloseDropsFileCloudAndAutosave) {
  BridgeRig rig("close");
  FakeCloud cloud;
  cloud.id = 3;
  cloud.name = "c";
  rig.bridge->set_cloud(&cloud);
  change(rig, scene(2));
  rig.bridge->autosave_tick();
  // Asserted first, because the later check that the file is gone would prove nothing if it had
  // never been written.
  ASSERT_TRUE(std::filesystem::exists(rig.scenes.autosave));
  // The page sends its emptied scene along with the request. The bridge takes this as the new
  // state, so neither unsaved work nor a title is left over.
  rig.call("close_scene", Json{{"doc", scene(0)}}.dump());
  EXPECT_FALSE(std::filesystem::exists(rig.scenes.autosave));
  EXPECT_EQ(cloud.calls, std::vector<std::string>{"forget"});
  EXPECT_EQ(rig.last("sig_scene_where"), (Json{{"where", "none"}, {"name", ""}}));
  EXPECT_FALSE(rig.bridge->scene_is_dirty());
  EXPECT_EQ(rig.bridge->scene_title_name(), "");
}

TEST(SceneAutosave, SkipsEmptyAndUnchangedScenes) {
  BridgeRig rig("auto");
  rig.bridge->autosave_tick();  // no scene yet
  Json tool_only = scene(0);
  // A tool alone is not work worth keeping: it must cause no autosave and no question at the
  // close.
  tool_only["tool"] = "gripper";
  change(rig, tool_only);
  rig.bridge->autosave_tick();
  EXPECT_EQ(rig.scenes.autosave_writes, 0);
  EXPECT_TRUE(rig.bridge->confirm_discard_on_close());  // no question for it
  EXPECT_TRUE(rig.prompter.asked.empty());
  change(rig, scene(2));
  rig.bridge->autosave_tick();
  // The scene has not changed since the tick before, so this one must not write and the count
  // stays at 1.
  rig.bridge->autosave_tick();
  EXPECT_EQ(rig.scenes.autosave_writes, 1);
  change(rig, scene(3));
  rig.scenes.autosave_fails = true;
  // A failed write is logged and must not mark the scene as autosaved, otherwise the next tick
  // would skip it as unchanged and the work would be on no disk.
  rig.bridge->autosave_tick();
  EXPECT_TRUE(rig.logged("autosave failed: no space"));
  rig.scenes.autosave_fails = false;
  rig.bridge->autosave_tick();  // retried
  // One write from the first scene and one from the retry; the failed attempt is not counted.
  EXPECT_EQ(rig.scenes.autosave_writes, 2);
}

// Motions and teach recordings are work even without a target: they are
// autosaved and the close question asks for them.
TEST(SceneAutosave, MotionsAndRecordingsWithoutTargetsAreKept) {
  // Each row puts a single item into one list and leaves the targets empty, so that list alone
  // must make the scene worth saving.
  struct Case {
    const char* name;
    const char* list;
    Json item;
  } cases[] = {
      {"motions only", "motions", Json{{"name", "M"}}},
      {"teach recording only", "teaches", Json{{"name", "demo"}, {"hz", 50}, {"points", {"1,2,3,4,5,6"}}}},
  };
  for (const auto& c : cases) {
    BridgeRig rig("keep");
    Json doc = scene(0);
    doc[c.list] = Json::array({c.item});
    change(rig, doc);
    EXPECT_TRUE(rig.bridge->scene_needs_saving()) << c.name;
    rig.bridge->autosave_tick();
    EXPECT_EQ(rig.scenes.autosave_writes, 1) << c.name;
    rig.prompter.buttons = {2};  // Cancel
    EXPECT_FALSE(rig.bridge->confirm_discard_on_close()) << c.name;
    ASSERT_EQ(rig.prompter.asked.size(), 1u) << c.name;
    EXPECT_EQ(rig.prompter.asked[0].question.title.toStdString(), "Unsaved 3D scene") << c.name;
    // A cancelled close must leave the autosave, since the scene goes on being unsaved.
    EXPECT_TRUE(std::filesystem::exists(rig.scenes.autosave)) << c.name;
  }
}

// Built by hand instead of with the rig to set the bridge's options directly. The test never calls
// autosave_tick() itself, so a write can come only from the bridge's timer.
TEST(SceneAutosave, TimerRunsTheTick) {
  bridge_app();
  FakeWindow window;
  FakeModels models;
  FakeScenes scenes("timer");
  ScriptedPrompter prompter;
  viz::VizBridgeOptions o{&window, &models, &scenes, &prompter, {}, [](const std::string&) {}, 5};
  viz::VizBridge bridge(std::move(o));
  bridge.scene_changed(QString::fromStdString(Json{{"doc", scene(1)}}.dump()));
  QElapsedTimer waited;
  waited.start();
  // Qt timers fire only while events are processed. The loop ends at the first write or after five
  // seconds, so a timer that never runs fails the check below instead of hanging the test.
  while (scenes.autosave_writes == 0 && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  EXPECT_EQ(scenes.autosave_writes, 1);
}

TEST(SceneRecovery, YesNoAndUnreadable) {
  {
    // Without an autosave the page still gets its reply, a cancelled one, and the user is not
    // asked.
    BridgeRig rig("rec_none");
    rig.call("check_recovery", R"({"req_id":1})");
    EXPECT_EQ(rig.last("sig_scene_file")["cancelled"], true);
    EXPECT_TRUE(rig.prompter.asked.empty());
  }
  {
    BridgeRig rig("rec_yes");
    // Written past the bridge, like a file left by an earlier run; the bridge has been sent no
    // scene yet.
    write_file_atomically(rig.scenes.autosave, scene(3, "crash").dump());
    rig.prompter.buttons = {0};
    rig.call("check_recovery", R"({"req_id":1})");
    const Json r = rig.last("sig_scene_file");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["name"], "crash");
    EXPECT_NE(rig.prompter.asked[0].text.indexOf("(3 targets)"), -1);
    EXPECT_EQ(rig.prompter.asked[0].question.default_button, 0);  // Yes
    // The recovered scene is in the autosave only and in no scene file of the user, so it has to
    // count as unsaved.
    EXPECT_TRUE(rig.bridge->scene_is_dirty());
    EXPECT_EQ(rig.window.titles, 1) << "the title shows the recovered scene as changed at once";
    EXPECT_TRUE(rig.bridge->scene_needs_saving());
    rig.bridge->autosave_tick();
    // The counter sees only writes made through the store, not the file laid down above. Zero
    // means that recovery remembered the text it read and the tick found nothing new.
    EXPECT_EQ(rig.scenes.autosave_writes, 0);  // already the autosaved text
    rig.prompter.buttons = {2};                // the close question asks, and is cancelled
    EXPECT_FALSE(rig.bridge->confirm_discard_on_close());
  }
  {
    BridgeRig rig("rec_no");
    write_file_atomically(rig.scenes.autosave, scene(3).dump());
    rig.prompter.buttons = {1};
    rig.call("check_recovery", R"({"req_id":1})");
    EXPECT_EQ(rig.last("sig_scene_file")["cancelled"], true);
    // Answering No drops the autosave for good, so the same question does not return at the next
    // check.
    EXPECT_FALSE(std::filesystem::exists(rig.scenes.autosave));
  }
  {
    BridgeRig rig("rec_bad");
    // Not JSON, so unlike the two cases above it there is no scene to offer and no button is
    // queued.
    write_file_atomically(rig.scenes.autosave, "{torn");
    rig.call("check_recovery", R"({"req_id":1})");
    EXPECT_EQ(rig.last("sig_scene_file")["cancelled"], true);
    EXPECT_FALSE(std::filesystem::exists(rig.scenes.autosave));
    EXPECT_EQ(read_all(rig.scenes.autosave.string() + ".bad"), "{torn");  // kept aside
    EXPECT_TRUE(rig.logged("autosave unreadable, dropped"));
  }
}

// Button 0 saves, 1 closes without saving, 2 cancels. In every row the autosave is left exactly
// when the window stays open: it goes once the scene is saved or given up, and stays while the
// work is still at risk.
TEST(SceneCloseQuestion, SaveDontSaveAndCancel) {
  struct Case {
    const char* name;
    std::vector<int> buttons;
    bool save_file_given;
    bool closes;
    bool autosave_left;
  } cases[] = {
      {"save", {0}, true, true, false},         {"save cancelled", {0}, false, false, true},
      {"don't save", {1}, false, true, false},  {"cancel", {2}, false, false, true},
      {"box closed", {-1}, false, false, true},
  };
  for (const auto& c : cases) {
    BridgeRig rig("closeq");
    change(rig, scene(2));
    rig.bridge->autosave_tick();
    rig.prompter.buttons.assign(c.buttons.begin(), c.buttons.end());
    // Without a queued file the Save answer runs into a cancelled file dialog; nothing is written
    // then, and the close must be refused.
    if (c.save_file_given)
      rig.prompter.files.push_back(QString::fromStdString((rig.scenes.dir / "kept").string()));
    EXPECT_EQ(rig.bridge->confirm_discard_on_close(), c.closes) << c.name;
    EXPECT_EQ(std::filesystem::exists(rig.scenes.autosave), c.autosave_left) << c.name;
    const auto& q = rig.prompter.asked[0].question;
    EXPECT_EQ(q.title.toStdString(), "Unsaved 3D scene");
    // The second button, the one that throws the scene away, has to be marked as destructive.
    EXPECT_EQ(q.buttons[1].role, gui::PromptButton::Role::destructive);
    if (c.save_file_given) {
      EXPECT_TRUE(std::filesystem::exists(rig.scenes.dir / "kept.qvscene"));
    }
  }
}

TEST(SceneCloseQuestion, SignInAndSaveKeepsTheWindowOpenWithAStickyToast) {
  BridgeRig rig("closelogin");
  FakeCloud cloud;
  rig.bridge->set_cloud(&cloud);
  change(rig, scene(2));
  rig.prompter.buttons = {0, 0};  // Save, then "Sign in and save to cloud"
  // The sign-in is only started here and the scene is not saved yet, so closing now would lose it;
  // the toast tells the user what is awaited.
  EXPECT_FALSE(rig.bridge->confirm_discard_on_close());
  EXPECT_EQ(cloud.calls, std::vector<std::string>{"login_then_save"});
  const Json t = rig.last("sig_toast");
  EXPECT_EQ(t["id"], "cloud-login-wait");
  EXPECT_EQ(t["sticky"], true);
  // The new cloud save asks a name: blanks only give up.
  FakeCloud in;
  in.in = true;
  // Puts a signed-in cloud in place of the first. The scene is still unsaved, so each further
  // attempt to close asks both questions again and needs two new buttons.
  rig.bridge->set_cloud(&in);
  rig.prompter.buttons = {0, 0};
  rig.prompter.texts = {QString("   ")};
  EXPECT_FALSE(rig.bridge->confirm_discard_on_close());
  // A name of blanks is empty once trimmed, so the cloud is not called and the window stays open.
  EXPECT_TRUE(in.calls.empty());
  rig.prompter.buttons = {0, 0};
  rig.prompter.texts = {QString(" Cell ")};
  EXPECT_TRUE(rig.bridge->confirm_discard_on_close());
  // The name " Cell " is trimmed to "Cell". The blocking save is used because the close may go on
  // only when the result is known.
  EXPECT_EQ(in.calls, std::vector<std::string>{"save_doc_blocking new Cell"});
}

// The title's star and the close question go by one rule: whenever the star
// shows, Exit asks, and whenever Exit asks, the star shows.
TEST(SceneTitle, TheStarShowsExactlyWhenTheCloseAsks) {
  // The function brings a new rig into the state to test; asks is the one expectation for both the
  // star and the question.
  struct Case {
    const char* name;
    std::function<void(BridgeRig&)> reach;
    bool asks;
  };
  Json tool_only = scene(0);
  tool_only["tool"] = "suction";
  const Case cases[] = {
      {"the page never sent its scene", [](BridgeRig&) {}, false},
      {"an empty scene with a tool", [&](BridgeRig& r) { change(r, tool_only); }, false},
      {"targets, unsaved", [](BridgeRig& r) { change(r, scene(2)); }, true},
      {"targets, saved in the cloud",
       [](BridgeRig& r) {
         change(r, scene(2));
         // Marks the very document the bridge holds as saved, so the scene has content but no
         // unsaved change.
         r.bridge->mark_cloud_saved(scene(2));
       },
       false},
  };
  for (const auto& c : cases) {
    BridgeRig rig("star");
    c.reach(rig);
    EXPECT_EQ(rig.bridge->scene_needs_saving(), c.asks) << c.name;
    // Queued for every row but taken only when a question comes. Cancel makes the close return
    // false, so the result shows whether it asked, and the prompt count confirms it.
    rig.prompter.buttons = {2};  // Cancel, when asked
    EXPECT_EQ(rig.bridge->confirm_discard_on_close(), !c.asks) << c.name;
    EXPECT_EQ(rig.prompter.asked.size(), c.asks ? 1u : 0u) << c.name;
  }
}

TEST(SceneTitle, UnsentSceneCountsAsChanged) {
  BridgeRig rig("title");
  // Before the page sends a scene the bridge calls it dirty, yet scene_needs_saving() is false in
  // that state, as the first row of the test above shows. The two must not be used for one
  // another.
  EXPECT_TRUE(rig.bridge->scene_is_dirty());
  EXPECT_FALSE(rig.bridge->scene_path());
  // A first scene with empty lists is not a change, so the dirty state ends without a save.
  change(rig, Json{{"targets", Json::array()}, {"motions", Json::array()}});
  EXPECT_FALSE(rig.bridge->scene_is_dirty());
  const int before = rig.window.titles;
  change(rig, scene(1));
  // Going from clean to changed must refresh the window title, and once only; the count is
  // compared with the one taken just before, as earlier steps may have set it too.
  EXPECT_EQ(rig.window.titles, before + 1);
  rig.bridge->mark_cloud_saved(scene(1));
  EXPECT_FALSE(rig.bridge->scene_is_dirty());
}

}  // namespace
}  // namespace quorvel::testing

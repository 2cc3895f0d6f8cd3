// The bridge's scene flows on the real scene documents and autosave store:
// a saved file opens again, and an unreadable autosave is kept aside.
#include <gtest/gtest.h>

#include "documents/scene_model.h"
#include "gui/viz/bridge_documents.h"
#include "tests/gui/viz/bridge_fakes.h"

namespace quorvel::testing {
namespace {

// Runs the page bridge over a DocumentSceneStore with its autosave file in a temporary folder,
// while window, models and prompter are fakes, so save, open and recovery work on files on disk.
// The rig links the parts; a test sends JSON text to the bridge and reads the answer from the spy
// on sig_scene_file. Members are destroyed in reverse order, so the spy and the bridge go before
// the store and the fakes they point to.
struct DocRig {
  FakeWindow window;
  FakeModels models;
  FakeScenes dir{"docs"};  // only for its temporary folder
  std::unique_ptr<viz::DocumentSceneStore> store;
  ScriptedPrompter prompter;
  std::unique_ptr<viz::VizBridge> bridge;
  std::unique_ptr<QSignalSpy> files;

  DocRig() {
    bridge_app();
    store = std::make_unique<viz::DocumentSceneStore>(dir.dir / "viz_autosave.qvscene", false);
    viz::VizBridgeOptions o;
    o.window = &window;
    o.models = &models;
    o.scenes = store.get();
    o.prompter = &prompter;
    o.log = [](const std::string&) {};
    bridge = std::make_unique<viz::VizBridge>(std::move(o));
    files = std::make_unique<QSignalSpy>(bridge.get(), &viz::VizBridge::sig_scene_file);
  }
  // Needs at least one emitted signal, since back() of an empty spy is undefined; the reply is
  // JSON text in the first argument.
  Json last_file() const { return Json::parse(files->back().at(0).toString().toStdString()); }
};

TEST(BridgeOnDocuments, SavedSceneOpensAgain) {
  DocRig rig;
  Json doc = documents::scene_model::new_scene("draft");
  rig.bridge->scene_changed(QString::fromStdString(Json{{"doc", doc}}.dump()));
  // Typed without a suffix on purpose: the save must write cell.qvscene, and the scene is then
  // called "cell", not "draft".
  const auto path = rig.dir.dir / "cell";
  rig.prompter.files.push_back(QString::fromStdString(path.string()));
  ASSERT_TRUE(rig.bridge->save_scene_as());
  const auto written = rig.dir.dir / "cell.qvscene";
  rig.bridge->open_scene_path(QString::fromStdString(Json{{"req_id", 1}, {"path", written.string()}}.dump()));
  const Json reply = rig.last_file();
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["name"], "cell");
  EXPECT_FALSE(rig.bridge->scene_is_dirty());
}

TEST(BridgeOnDocuments, UnreadableAutosaveIsKeptAside) {
  DocRig rig;
  const auto autosave = rig.dir.dir / "viz_autosave.qvscene";
  // The list is never closed, so the text cannot be parsed.
  write_file_atomically(autosave, "{\"targets\": [");
  rig.bridge->check_recovery(QString::fromStdString(R"({"req_id":"r"})"));
  EXPECT_EQ(rig.last_file()["cancelled"], true);
  EXPECT_FALSE(std::filesystem::exists(autosave));
  EXPECT_TRUE(std::filesystem::exists(autosave.string() + ".bad"));
  // The recovery question must not be put for a file that has nothing to offer; the page just gets
  // a cancelled reply.
  EXPECT_TRUE(rig.prompter.asked.empty());
}

}  // namespace
}  // namespace quorvel::testing

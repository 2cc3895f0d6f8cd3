// The tab's cloud link between a real page bridge, a real main window and the
// cloud stand-in on loopback: the window's Cloud menu through a login and a
// logout, a scene opened from the cloud reaching the page bridge, the close
// question's blocking save, and edits made while an upload runs.
// The window's headers come first: the stand-in's HTTP library brings the
// resolver's header, whose "_res" macro breaks Eigen's templates.
#include "tests/gui/window_fixture.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "gui/viz/bridge_assembly.h"
#include "gui/viz/bridge_documents.h"
#include "tests/gui/cloud/cloud_bridge_fixture.h"
#include "tests/gui/viz/bridge_fakes.h"

namespace quorvel::testing {
namespace {

using cloud::testing::CloudStandin;
using Fault = CloudStandin::Fault;
using cloud_ui::CloudBridge;
using cloud_ui::testing::ManualTimer;
using cloud_ui::testing::scene_doc;

// The page bridge's window: titles go to the real window, as in the program.
struct TitledWindow : FakeWindow {
  explicit TitledWindow(gui::MotorControlGUI& w) : mw(w) {}
  void refresh_title() override {
    FakeWindow::refresh_title();
    mw.refresh_title();
  }
  gui::MotorControlGUI& mw;
};

// The 3-D tab as the window sees it, on a real page bridge and cloud link.
struct LinkTab : gui::VizTabHandle {
  LinkTab(gui::MotorControlGUI& mw, const std::filesystem::path& dir,
          cloud_ui::CloudBridgeOptions cloud_options)
      : window(mw), scenes(dir / "autosave.qvscene", false) {
    viz::VizBridgeOptions o;
    o.window = &window;
    o.models = &models;
    o.scenes = &scenes;
    o.prompter = &mw.prompter();
    o.log = [this](const std::string& line) { log.push_back(line); };
    bridge = std::make_unique<viz::VizBridge>(std::move(o));
    link = viz::make_cloud_link(*bridge, mw, &view, std::move(cloud_options));
  }
  ~LinkTab() override {
    link.reset();
    bridge.reset();
  }

  QWidget* widget() override { return &view; }
  void run_script(const std::string&) override {}
  void on_load_finished(std::function<void(bool)>) override {}
  void push_state() override {}
  void push_locale(const std::string&) override {}
  bool confirm_discard_on_close() override { return bridge->confirm_discard_on_close(); }
  std::string scene_title_name() override { return bridge->scene_title_name(); }
  std::string scene_path() override { return bridge->scene_path().value_or(""); }
  bool scene_is_dirty() override { return bridge->scene_is_dirty(); }
  void shutdown() override { bridge->shutdown(); }
  gui::CloudHandle* cloud_bridge() override { return &link->for_window(); }

  CloudBridge& cloud() { return *static_cast<CloudBridge*>(link->page_object()); }

  QWidget view;
  TitledWindow window;
  FakeModels models;
  viz::DocumentSceneStore scenes;
  std::vector<std::string> log;
  std::unique_ptr<viz::VizBridge> bridge;
  std::unique_ptr<cloud_ui::CloudLink> link;
};

struct LinkTabProvider : gui::VizProvider {
  std::filesystem::path dir;
  std::function<cloud_ui::CloudBridgeOptions()> cloud_options;
  LinkTab* made = nullptr;
  void preload() override {}
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override {
    auto tab = std::make_unique<LinkTab>(mw, dir, cloud_options());
    made = tab.get();
    return tab;
  }
};

class CloudLinkTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    standin.start();
    files = cloud::CloudFiles::in(dir.path() / "cloud");
    provider->dir = dir.path();
    provider->cloud_options = [this] { return cloud_ui::testing::test_options(files, &timer); };
  }
  void TearDown() override {
    standin.release();
    WindowTest::TearDown();
  }

  // The window with the tab built; logged in as uid 7 when asked.
  gui::MotorControlGUI& built(bool logged_in) {
    cloud_ui::testing::store_settings(standin, files, logged_in);
    auto o = options();
    o.viz = provider;
    return built_window(std::move(o), [this] { return provider->made != nullptr; });
  }
  LinkTab& tab() { return *provider->made; }
  viz::VizBridge& page() { return *tab().bridge; }

  // The page's saved-scene and scene-file answers.
  std::vector<Json> sent(QSignalSpy& spy) {
    std::vector<Json> out;
    for (const auto& args : spy) out.push_back(Json::parse(args.at(0).toString().toStdString()));
    return out;
  }

  std::string scene_text(const Json& doc) { return *page().scene_text(doc); }

  // Opens cloud scene `id` through the page object and waits for the reply.
  Json open_from_cloud(std::int64_t id, const std::string& name, std::int64_t updated) {
    QSignalSpy files_sent(&page(), &viz::VizBridge::sig_scene_file);
    tab().cloud().open_file(QString::fromStdString(
        Json{{"req_id", 3}, {"id", id}, {"name", name}, {"updated", updated}, {"has_content", false}}
            .dump()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return files_sent.count() > 0; }, 10000));
    return files_sent.count() ? sent(files_sent).back() : Json();
  }

  CloudStandin standin;
  cloud::CloudFiles files;
  std::shared_ptr<LinkTabProvider> provider = std::make_shared<LinkTabProvider>();
  ManualTimer* timer = nullptr;
};

TEST_F(CloudLinkTest, CloudMenuFollowsALoginAndALogoutFromTheMenu) {
  gui::MotorControlGUI& w = built(false);
  w.refresh_cloud_menu();
  EXPECT_EQ(w.act_cloud_who->text(), QStringLiteral("未登录"));
  EXPECT_TRUE(w.act_cloud_login->isEnabled());
  EXPECT_FALSE(w.act_cloud_logout->isEnabled());
  EXPECT_TRUE(w.menu_cloud->isEnabled());

  // Pairing through the page object, approved on the service.
  tab().cloud().login();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab().cloud().polling(); }, 10000));
  standin.approve(42, "韩梅梅");
  timer->tick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab().cloud().logged_in(); }, 10000));
  EXPECT_EQ(w.act_cloud_who->text(), QStringLiteral("已登录：韩梅梅（UID 42）"));
  EXPECT_FALSE(w.act_cloud_login->isEnabled());
  EXPECT_TRUE(w.act_cloud_logout->isEnabled());
  const std::string token = cloud::load_config(files).token;
  ASSERT_TRUE(standin.has_token(token));
  EXPECT_FALSE(w.act_cloud_who->text().contains(QString::fromStdString(token)));

  // "Manage in browser" opens the service's own address.
  prompter->opened_urls.clear();
  w.act_cloud_web->trigger();
  ASSERT_EQ(prompter->opened_urls.size(), 1u);
  EXPECT_EQ(prompter->opened_urls[0].toString().toStdString(), standin.base() + "/cloudscene.php");

  // Logout from the window's menu: the menu, the stored login and the token.
  w.act_cloud_logout->trigger();
  EXPECT_EQ(w.act_cloud_who->text(), QStringLiteral("未登录"));
  EXPECT_TRUE(w.act_cloud_login->isEnabled());
  EXPECT_FALSE(w.act_cloud_logout->isEnabled());
  EXPECT_FALSE(cloud::is_logged_in(cloud::load_config(files)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !standin.has_token(token); }, 10000));
  EXPECT_EQ(standin.log_of("revoke").size(), 1u);
}

TEST_F(CloudLinkTest, SceneOpenedFromTheCloudIsThePageBridgesBoundScene) {
  gui::MotorControlGUI& w = built(true);
  const Json doc = scene_doc("桌面", 2);
  const auto id = standin.add_scene(7, "桌面", scene_text(doc));
  const auto updated = standin.scene(id)->updated;

  const Json reply = open_from_cloud(id, "桌面", updated);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["req_id"], 3);
  EXPECT_EQ(reply["doc"]["targets"].size(), 2u);
  EXPECT_EQ(page().open_scene()["targets"], doc["targets"]);
  EXPECT_FALSE(page().scene_is_dirty());
  EXPECT_EQ(page().scene_where(), (std::pair<std::string, std::string>{"cloud", "桌面"}));
  EXPECT_EQ(page().cloud()->bound_id(), id);
  EXPECT_TRUE(w.windowTitle().startsWith(QStringLiteral("\u2601 桌面 \u2014 ")))
      << w.windowTitle().toStdString();
  EXPECT_EQ(cloud::read_cache(id, files), scene_text(doc));
}

TEST_F(CloudLinkTest, CloseQuestionSavesTheBoundSceneToTheCloudAndBlocks) {
  gui::MotorControlGUI& w = built(true);
  const auto id = standin.add_scene(7, "桌面", scene_text(scene_doc("桌面", 1)));
  ASSERT_EQ(open_from_cloud(id, "桌面", standin.scene(id)->updated)["ok"], true);

  const Json edited = scene_doc("桌面", 3);
  page().scene_changed(viz::VizBridge::text_of(Json{{"doc", edited}}));
  ASSERT_TRUE(page().scene_is_dirty());
  EXPECT_TRUE(w.windowTitle().startsWith(QStringLiteral("*")));
  standin.clear_log();

  prompter->buttons = {0};  // "Save"
  EXPECT_TRUE(tab().confirm_discard_on_close());
  // The save ran inside the question: nothing is left to wait for.
  const auto puts = standin.log_of("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].param("id"), std::to_string(id));
  EXPECT_EQ(puts[0].keys(), (std::vector<std::string>{"token", "name", "id", "act"}));
  const auto stored = standin.scene(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Json::parse(stored->text)["targets"].size(), 3u);
  EXPECT_FALSE(page().scene_is_dirty());
  EXPECT_EQ(page().cloud()->bound_id(), id);
  EXPECT_EQ(cloud::read_cache(id, files), stored->text);
}

TEST_F(CloudLinkTest, AnUploadMarksSavedWhatItSentAndKeepsEditsMadeMeanwhile) {
  struct Case {
    const char* name;
    int targets_sent;
    bool edit_during_upload;
    bool dirty_after;
    std::size_t targets_open_after;
  };
  const Case cases[] = {
      {"no edits while uploading", 2, false, false, 2},
      {"an edit while uploading", 3, true, true, 5},
  };
  gui::MotorControlGUI& w = built(true);
  const auto id = standin.add_scene(7, "桌面", scene_text(scene_doc("桌面", 1)));
  ASSERT_EQ(open_from_cloud(id, "桌面", standin.scene(id)->updated)["ok"], true);
  for (const auto& c : cases) {
    QSignalSpy saved(&tab().cloud(), &CloudBridge::sig_cloud_saved);
    const Json sent_doc = scene_doc(c.name, c.targets_sent);
    standin.fail("put", Fault::stall, 1);
    const auto puts = standin.log_of("put").size();
    // The page's Save of the bound scene goes to the cloud in the background.
    page().save_scene_doc(viz::VizBridge::text_of(Json{{"doc", sent_doc}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return standin.log_of("put").size() == puts + 1; }, 10000)) << c.name;
    if (c.edit_during_upload)
      page().scene_changed(viz::VizBridge::text_of(Json{{"doc", scene_doc(c.name, 5)}}));
    standin.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() > 0; }, 10000)) << c.name;
    EXPECT_EQ(sent(saved).back()["ok"], true) << c.name;
    EXPECT_EQ(Json::parse(standin.scene(id)->text)["targets"].size(), std::size_t(c.targets_sent)) << c.name;
    EXPECT_EQ(page().scene_is_dirty(), c.dirty_after) << c.name;
    EXPECT_EQ(page().open_scene()["targets"].size(), c.targets_open_after) << c.name;
    EXPECT_EQ(w.windowTitle().startsWith(QStringLiteral("*")), c.dirty_after) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing

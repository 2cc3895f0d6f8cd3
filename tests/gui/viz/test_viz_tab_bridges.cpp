// The 3-D tab with the real bridges in a real web engine (run under Xvfb by
// run_webengine_test.sh): the page reaches "bridge" on the tab's channel,
// the window's handle forwards its pushes and scene questions to it, and a
// tab whose cloud link cannot be built publishes no "cloudbridge".
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "gui/viz/bridge_wiring.h"
#include "gui/viz/viz_provider.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/scripted_prompter.h"

namespace quorvel::viz {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A page that connects to the channel and records what the bridge sends.
const char* PAGE = R"(<html><head><script src="qwebchannel.js"></script></head><body><script>
  window.seen = {init: [], state: [], where: []};
  window.__vizGL = {ok: false, why: 'test page', renderer: ''};
  new QWebChannel(qt.webChannelTransport, function (ch) {
    var b = ch.objects.bridge;
    window.hasCloud = !!ch.objects.cloudbridge;
    b.sig_init.connect(function (t) { window.seen.init.push(JSON.parse(t)); });
    b.sig_state.connect(function (t) { window.seen.state.push(JSON.parse(t)); });
    b.sig_scene_where.connect(function (t) { window.seen.where.push(JSON.parse(t)); });
    window.bridge = b;
    window.connected = true;
  });
</script></body></html>)";

class TabWithRealBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    ASSERT_TRUE(channel_js.open(QIODevice::ReadOnly));
    std::ofstream(root / "qwebchannel.js", std::ios::binary) << channel_js.readAll().toStdString();
    std::ofstream(root / "index.html") << PAGE;

    gui::WindowOptions wo;
    wo.prompter = prompter;
    wo.make_link = [] { return std::make_unique<gui::ControllerServerLink>(); };  // never started
    wo.settings = config::SettingsFiles::in(data.path());
    wo.install_stdout = false;
    wo.show = false;
    window = std::make_unique<gui::MotorControlGUI>(std::move(wo));

    RealBridgeOptions bo;
    bo.models.asset_root = fs::path(QUORVEL_SOURCE_DIR) / "web";
    bo.models.ui_prefs = data.path() / "viz_ui_prefs.json";
    bo.models.settings = window->settings();
    bo.autosave = data.path() / "viz_autosave.qvscene";
    bo.recent_scenes = false;
    bo.make_cloud = [](VizBridge&, gui::MotorControlGUI&, QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
      throw std::runtime_error("no cloud here");
    };
    VizTabOptions o;
    o.root = root;
    o.bridges = real_bridges(*window, std::move(bo));
    auto* tab = new VizTab(std::move(o));
    tab->resize(400, 300);
    tab->show();
    page = tab->page;
    link = std::make_unique<VizTabLink>(tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return eval("window.connected === true").toBool(); }, 20000));
  }
  void TearDown() override {
    link.reset();
    window.reset();
  }

  QVariant eval(const QString& js) {
    std::optional<QVariant> out;
    page->runJavaScript(js, [&](const QVariant& v) { out = v; });
    (void)QTest::qWaitFor([&] { return out.has_value(); }, 5000);
    return out.value_or(QVariant());
  }
  ordered_json seen(const char* what) {
    return ordered_json::parse(
        eval(QStringLiteral("JSON.stringify(window.seen.%1)").arg(what)).toString().toStdString());
  }
  bool wait_seen(const char* what, std::size_t n) {
    return QTest::qWaitFor([&] { return seen(what).size() >= n; }, 10000);
  }

  testing::TempDir assets, data;
  fs::path root = assets.path();
  std::shared_ptr<testing::ScriptedPrompter> prompter = std::make_shared<testing::ScriptedPrompter>();
  std::unique_ptr<gui::MotorControlGUI> window;
  std::unique_ptr<VizTabLink> link;
  QWebEnginePage* page = nullptr;
};

TEST_F(TabWithRealBridges, ThePageAndTheWindowReachTheSameBridge) {
  EXPECT_EQ(eval("window.hasCloud").toBool(), false);
  EXPECT_EQ(link->cloud_bridge(), nullptr);

  // The page's ready: the robot from the model files, then where the scene is.
  eval("window.bridge.ready()");
  ASSERT_TRUE(wait_seen("init", 1));
  const ordered_json init = seen("init")[0];
  EXPECT_EQ(init["robot"]["joints"].size(), 6u);
  EXPECT_EQ(init["robot"]["default_position_deg"], ordered_json::array({180, 90, 83, 30, 110, 30}));
  ASSERT_TRUE(wait_seen("where", 1));
  EXPECT_EQ(seen("where")[0], ordered_json({{"where", "none"}, {"name", ""}}));

  // The window's push arrives on the page.
  link->push_state();
  ASSERT_TRUE(wait_seen("state", 1));
  EXPECT_EQ(seen("state")[0]["server_running"], false);

  // Until the page sends a scene there is nothing to save; a scene with a
  // target is; a scene the page closed is unchanged and closing the window
  // asks nothing.
  EXPECT_FALSE(link->scene_is_dirty());
  eval(R"(window.bridge.scene_changed(JSON.stringify({doc: {format: "quorvel1-robot", version: 1,
          name: "s", targets: [{name: "P1", joints_deg: [180, 90, 83, 30, 110, 30]}], motions: []}})))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return link->scene_is_dirty(); }, 10000));
  eval(R"(window.bridge.close_scene(JSON.stringify({doc: {format: "quorvel1-robot", version: 1,
          name: "s", targets: [], motions: []}})))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !link->scene_is_dirty(); }, 10000));
  EXPECT_EQ(link->scene_title_name(), "");
  EXPECT_EQ(link->scene_path(), "");
  EXPECT_TRUE(link->confirm_discard_on_close());
  EXPECT_TRUE(prompter->asked.empty());
}

}  // namespace
}  // namespace quorvel::viz

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

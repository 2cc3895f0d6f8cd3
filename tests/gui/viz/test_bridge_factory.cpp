// The tab's factory of its real bridges on a main window: what it hands the
// tab, and the cloud link's failure reported instead of thrown.
#include <gtest/gtest.h>

#include "gui/viz/bridge_wiring.h"
#include "gui/viz/tab_bridge.h"
#include "tests/gui/window_fixture.h"

namespace quorvel::viz {
namespace {

namespace fs = std::filesystem;

class BridgeFactoryOnTheWindow : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    tab = std::make_unique<QWidget>();
  }
  void TearDown() override {
    tab.reset();  // the bridges go before the window
    WindowTest::TearDown();
  }
  RealBridgeOptions options() {
    RealBridgeOptions o;
    o.models.asset_root = fs::path(QUORVEL_SOURCE_DIR) / "web";
    o.autosave = dir.path() / "viz_autosave.qvscene";
    o.recent_scenes = false;
    return o;
  }
  std::unique_ptr<QWidget> tab;
};

TEST_F(BridgeFactoryOnTheWindow, BuildsThePageBridgeAndRunsWithoutTheCloudWhenItFails) {
  make_window();
  RealBridgeOptions o = options();
  o.make_cloud = [](VizBridge&, gui::MotorControlGUI&, QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
    throw std::runtime_error("the cloud link is not available");
  };
  const BridgeFactory factory = real_bridges(*window, std::move(o));
  std::string cloud_error;
  BridgeObjects objects = factory(tab.get(), cloud_error);

  ASSERT_NE(objects.bridge, nullptr);
  EXPECT_STREQ(objects.bridge->metaObject()->className(), "quorvel::viz::VizBridge");
  EXPECT_EQ(objects.cloud_bridge, nullptr);
  EXPECT_EQ(cloud_error, "the cloud link is not available");
  ASSERT_TRUE(objects.shutdown);

  // The window's side: no scene yet, so there is nothing to save: no star
  // in the title and no question at the close; no cloud for the Cloud menu.
  TabBridge* side = tab_bridge_of(objects.bridge);
  ASSERT_NE(side, nullptr);
  EXPECT_FALSE(side->scene_is_dirty());
  EXPECT_EQ(side->scene_path(), "");
  EXPECT_EQ(side->scene_title_name(), "");
  EXPECT_TRUE(side->confirm_discard_on_close());
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_EQ(side->cloud_bridge(), nullptr);
  objects.shutdown();
  objects.shutdown();  // a second stop is harmless

  // Objects that are not the real bridge have no window side.
  QObject stand_in(tab.get());
  EXPECT_EQ(tab_bridge_of(&stand_in), nullptr);
  EXPECT_EQ(tab_bridge_of(nullptr), nullptr);
}

TEST_F(BridgeFactoryOnTheWindow, TheProgramsCloudSeamFailureIsReportedNotThrown) {
  make_window();
  RealBridgeOptions o = options();
  o.cloud.files = cloud::CloudFiles::in(dir.path());
  std::string cloud_error;
  BridgeObjects objects = real_bridges(*window, std::move(o))(tab.get(), cloud_error);
  ASSERT_NE(objects.bridge, nullptr);
  if (objects.cloud_bridge) {
    EXPECT_TRUE(cloud_error.empty());
    EXPECT_NE(tab_bridge_of(objects.bridge)->cloud_bridge(), nullptr);
  } else {
    EXPECT_FALSE(cloud_error.empty());
    EXPECT_EQ(tab_bridge_of(objects.bridge)->cloud_bridge(), nullptr);
  }
}

}  // namespace
}  // namespace quorvel::viz

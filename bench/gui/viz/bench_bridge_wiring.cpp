// The page bridge on the real window: the cost on the GUI thread of one
// state push as the teach tick makes it (live angles, tool pose, reader
// figures) through the run actions' page, with the window's own values read
// from a control server running on the simulated arm, and the text emitted
// to one connected receiver as the web channel is. The status timer ticks
// every 5 ms while teaching, so a teach period pushes at most 200 times a
// second; teach_core_pct is the share of one core those pushes take.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <memory>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "gui/viz/bridge.h"
#include "gui/viz/bridge_assembly.h"
#include "server/controller_server.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/free_port.h"
#include "tests/gui/scripted_prompter.h"
#include "tests/server/sim_controller.h"

namespace {

using namespace quorvel;
using viz::Json;

constexpr double TEACH_PUSH_HZ = 200.0;

struct PageRecorder : gui::RunActions {
  gui::RunPage* page = nullptr;
  void set_page(gui::RunPage* p) override { page = p; }
  bool executing() const override { return false; }
  bool teaching() const override { return true; }
  void stop_teach(const std::string&) override {}
  void teach_tick() override {}
  void notify_motion(const gui::JointList&, double) override {}
};

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench-bridge-wiring";
  static char* argv[] = {name, nullptr};
  static auto* a = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

void BM_TeachStatePushOnTheWindow(benchmark::State& state) {
  app();
  testing::TempDir dir;
  auto clock = std::make_shared<can::ScaledClock>(5.0);
  auto arm = std::make_shared<can::SimulatedArm>(clock);
  arm->set_homing_delay(std::chrono::milliseconds(200));
  const auto settings = config::SettingsFiles::in(dir.path());

  gui::WindowOptions o;
  o.prompter = std::make_shared<testing::ScriptedPrompter>();
  o.make_link = [&] {
    gui::ControllerLinkOptions lo;
    lo.make_server = [&] {
      server::ServerOptions so;
      so.create_controller = [&](int usb_id) { return server::testing::sim_controller(arm, usb_id); };
      so.settings = settings;
      so.sleep = [clock](double s) { clock->sleep_seconds(s); };
      return std::make_shared<server::MotorControlServer>(so);
    };
    lo.controller_messages = []() -> const MessageTable& { return valdris::_core_translations; };
    return std::make_unique<gui::ControllerServerLink>(std::move(lo));
  };
  PageRecorder* runs = nullptr;
  o.runs = [&](gui::MotorControlGUI&) {
    auto r = std::make_unique<PageRecorder>();
    runs = r.get();
    return r;
  };
  o.settings = settings;
  o.install_stdout = false;
  o.show = false;
  auto window = std::make_unique<gui::MotorControlGUI>(std::move(o));

  server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
  window->resume_chk->setChecked(true);
  window->port_entry->setText(QString::number(testing::free_port()));
  window->start_server();
  if (!QTest::qWaitFor([&] { return window->is_running; }, 20000)) {
    state.SkipWithError("the control server did not start");
    return;
  }

  viz::RealBridgeOptions bo;
  bo.autosave = dir.path() / "viz_autosave.qvscene";
  bo.recent_scenes = false;
  bo.models.ui_prefs = dir.path() / "viz_ui_prefs.json";
  bo.make_cloud = [](viz::VizBridge&, gui::MotorControlGUI&,
                     QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
    throw std::runtime_error("no cloud in this benchmark");
  };
  auto tab = std::make_unique<QWidget>();
  std::string cloud_error;
  const viz::AssembledBridges built = viz::assemble_bridges(*window, tab.get(), cloud_error, bo);
  auto* bridge = qobject_cast<viz::VizBridge*>(built.bridge);
  qsizetype received = 0;
  QObject::connect(bridge, &viz::VizBridge::sig_state,
                   [&received](const QString& text) { received += text.size(); });

  const Json joints = {170.123, 90.5, 80.25, 167.75, 110.0, 167.333};
  const Json tcp = {{"xyz_mm", {212.4, -3.2, 188.9}}, {"euler_xyz_deg", {180.0, 0.1, 89.9}}};
  const Json motion = {{"live", true}, {"read_hz", 49.8}, {"drops", 2}};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) runs->page->push_state(joints, tcp, motion);
  const double per_push_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                            static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(received);
  state.counters["push_ms"] = per_push_s * 1e3;
  state.counters["teach_core_pct"] = per_push_s * TEACH_PUSH_HZ * 100.0;

  tab.reset();
  window->server().stop();
  window.reset();
}
// One window and server for the whole measurement.
BENCHMARK(BM_TeachStatePushOnTheWindow)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();

// A main window on a started control server (resume mode) on a simulated
// arm at real time, for the window's benchmarks. `adjust` may change the
// window's options before it is built (for example its run actions).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "can/simulated_arm.h"
#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "server/controller_server.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/free_port.h"
#include "tests/gui/scripted_prompter.h"
#include "tests/server/sim_controller.h"

namespace quorvel::bench {

inline QApplication& widgets_app() {
  static int argc = 1;
  static char name[] = "bench-window";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

struct StartedWindow {
  testing::TempDir dir;
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>();
  std::unique_ptr<gui::MotorControlGUI> window;

  explicit StartedWindow(const std::function<void(gui::WindowOptions&)>& adjust = {}) {
    widgets_app();
    server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
    gui::WindowOptions o;
    o.prompter = std::make_shared<testing::ScriptedPrompter>();
    o.settings = config::SettingsFiles::in(dir.path());
    o.install_stdout = false;
    o.show = false;
    o.make_link = [this] {
      gui::ControllerLinkOptions lo;
      lo.make_server = [this] {
        server::ServerOptions so;
        so.create_controller = [this](int usb) { return server::testing::sim_controller(arm, usb); };
        so.settings = config::SettingsFiles::in(dir.path());
        return std::make_shared<server::MotorControlServer>(so);
      };
      lo.controller_messages = []() -> const MessageTable& { return valdris::_core_translations; };
      return std::make_unique<gui::ControllerServerLink>(std::move(lo));
    };
    if (adjust) adjust(o);
    window = std::make_unique<gui::MotorControlGUI>(std::move(o));
    window->resume_chk->setChecked(true);
    window->port_entry->setText(QString::number(testing::free_port()));
    window->start_server();
    if (!QTest::qWaitFor([&] { return window->is_running; }, 20000)) return;
    window->show();
    (void)QTest::qWaitForWindowExposed(window.get());
  }
  ~StartedWindow() {
    if (window) window->server().stop();
  }
};

// Puts the median, p99 and worst of the figures (microseconds) on the
// benchmark as counters median_us, p99_us and max_us.
inline void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
}

// The benchmark program's main: widgets off screen unless a platform is set.
inline int run_window_benchmarks(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

}  // namespace quorvel::bench

// A main window for tests: scripted prompter, settings in a temporary
// directory, the real server link on a simulated arm with a scaled clock,
// and recording stand-ins for the 3-D tab, the update and the run actions.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "common/console.h"
#include "foundation/translations.h"
#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "server/controller_server.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/free_port.h"
#include "tests/gui/scripted_prompter.h"
#include "tests/server/sim_controller.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QUORVEL_TEST_HAS_LSAN 1
#else
#define QUORVEL_TEST_HAS_LSAN 0
#endif

namespace quorvel::testing {

// The widgets application every window test shares. It lives until the
// process ends, or until run_cases_and_end_app ends it; what Qt builds with
// it (the platform's screens) is torn down by Qt's own exit code in an order
// the leak checker may see as a leak, so the leak checker does not follow
// what its construction allocates.
inline QApplication& widgets_app() {
  static int argc = 1;
  static char name[] = "quorvel-window-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
#if QUORVEL_TEST_HAS_LSAN
    __lsan::ScopedDisabler not_followed;
#endif
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the program's cases on the shared application and ends it before the
// process exits, for a program of its own whose cases start the web engine:
// the application's end shuts the engine down, its GPU thread with it. Left
// running into the process's exit, that thread may still be compiling a
// shader in Mesa while the libraries' static objects are destroyed.
inline int run_cases_and_end_app(int& argc, char** argv) {
  QApplication& app = widgets_app();
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  delete &app;
  return failed;
}

// A 3-D tab that records what the window asks of it.
struct FakeViz : gui::VizTabHandle {
  QWidget view;
  std::vector<std::string> scripts;
  int pushes = 0, shutdowns = 0;
  std::vector<std::string> locales;
  bool discard_ok = true;
  bool throw_on_confirm = false;
  std::string title_name, path;
  bool dirty = false;

  QWidget* widget() override { return &view; }
  void run_script(const std::string& js) override { scripts.push_back(js); }
  void on_load_finished(std::function<void(bool)>) override {}
  void push_state() override { ++pushes; }
  void push_locale(const std::string& l) override { locales.push_back(l); }
  bool confirm_discard_on_close() override {
    if (throw_on_confirm) throw std::runtime_error("page gone");
    return discard_ok;
  }
  std::string scene_title_name() override { return title_name; }
  std::string scene_path() override { return path; }
  bool scene_is_dirty() override { return dirty; }
  void shutdown() override { ++shutdowns; }
  gui::CloudHandle* cloud_bridge() override { return nullptr; }
};

// Hands out one FakeViz (or fails), counting the calls. A held provider's
// preload waits until it is released, like a slow library load.
struct FakeVizProvider : gui::VizProvider {
  std::atomic<int> preloads{0};
  int builds = 0;
  std::string fail;  // non-empty: build throws this
  FakeViz* made = nullptr;

  void hold() {
    std::lock_guard lock(gate_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(gate_);
      held_ = false;
    }
    opened_.notify_all();
  }
  void preload() override {
    ++preloads;
    std::unique_lock lock(gate_);
    opened_.wait(lock, [this] { return !held_; });
  }
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI&) override {
    ++builds;
    if (!fail.empty()) throw std::runtime_error(fail);
    auto v = std::make_unique<FakeViz>();
    v->view.setParent(nullptr);
    made = v.get();
    return v;
  }

 private:
  std::mutex gate_;
  std::condition_variable opened_;
  bool held_ = false;
};

struct CountingUpdates : gui::UpdateActions {
  int* checks;
  int* resumes;
  CountingUpdates(int* c, int* r) : checks(c), resumes(r) {}
  void check_update(bool) override { ++*checks; }
  void resume_pending_update() override { ++*resumes; }
  void show_update_ready() override {}
  void paint_update_button(QPushButton&) override {}
};

struct FakeRuns : gui::RunActions {
  bool is_teaching = false;
  std::vector<std::string> stops;
  std::vector<std::pair<gui::JointList, double>> motions;
  bool executing() const override { return false; }
  bool teaching() const override { return is_teaching; }
  void stop_teach(const std::string& reason) override {
    stops.push_back(reason);
    is_teaching = false;
  }
  void teach_tick() override {}
  void notify_motion(const gui::JointList& a, double t) override { motions.emplace_back(a, t); }
};

class WindowTest : public ::testing::Test {
 protected:
  static constexpr double TIME_SCALE = 5.0;

  void SetUp() override {
    widgets_app();
    translations::set_lang("zh");
    arm->set_homing_delay(std::chrono::milliseconds(200));
  }
  void TearDown() override {
    if (window) {
      window->server().stop();
      window.reset();
    }
    translations::set_lang("zh");
  }

  server::ServerOptions server_options() {
    server::ServerOptions o;
    o.create_controller = [this](int usb_id) { return server::testing::sim_controller(arm, usb_id); };
    o.settings = config::SettingsFiles::in(dir.path());
    o.sleep = [c = clock](double s) { c->sleep_seconds(s); };
    return o;
  }

  gui::WindowOptions options() {
    gui::WindowOptions o;
    o.prompter = prompter;
    o.make_link = [this] {
      gui::ControllerLinkOptions lo;
      lo.make_server = [this] { return std::make_shared<server::MotorControlServer>(server_options()); };
      lo.controller_messages = []() -> const MessageTable& { return valdris::_core_translations; };
      auto link = std::make_unique<gui::ControllerServerLink>(std::move(lo));
      link_ = link.get();
      return link;
    };
    o.viz = viz;
    o.updates = [this](gui::MotorControlGUI&) {
      return std::make_unique<CountingUpdates>(&update_checks, &update_resumes);
    };
    o.runs = [this](gui::MotorControlGUI&) {
      auto r = std::make_unique<FakeRuns>();
      runs = r.get();
      return r;
    };
    o.settings = config::SettingsFiles::in(dir.path());
    o.install_stdout = false;
    o.show = false;
    o.monotonic_s = [this] { return now_s; };
    o.run_dialog = [this](QDialog& d) { return dialog_script ? dialog_script(d) : int(QDialog::Rejected); };
    return o;
  }

  gui::MotorControlGUI& make_window(gui::WindowOptions o) {
    window = std::make_unique<gui::MotorControlGUI>(std::move(o));
    out.clear();  // the settings lines of the construction
    return *window;
  }
  gui::MotorControlGUI& make_window() { return make_window(options()); }
  // A window of options `o` shown once, its 3-D tab built at once (no paint
  // needed); `tab_made` tells when the tab's provider has made it.
  gui::MotorControlGUI& built_window(gui::WindowOptions o, const std::function<bool()>& tab_made) {
    o.viz_build_fallback_ms = 1;
    gui::MotorControlGUI& w = make_window(std::move(o));
    QShowEvent show;
    QCoreApplication::sendEvent(&w, &show);
    EXPECT_TRUE(QTest::qWaitFor(tab_made, 5000));
    return w;
  }
  gui::MotorControlGUI& built_window() {
    return built_window(options(), [this] { return viz->made != nullptr; });
  }

  // Starts the server on a free port in resume mode at the default pose and
  // waits until the window saw the start.
  void start_resumed() {
    server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
    window->resume_chk->setChecked(true);
    window->port_entry->setText(QString::number(free_port()));
    window->start_server();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->is_running; }, 20000));
  }

  // The scripted prompter's boxes as (title, text).
  std::vector<std::pair<QString, QString>> boxes() const {
    std::vector<std::pair<QString, QString>> out;
    for (const auto& a : prompter->asked) out.emplace_back(a.title, a.text);
    return out;
  }

  TempDir dir;
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<FakeVizProvider> viz = std::make_shared<FakeVizProvider>();
  std::shared_ptr<can::ScaledClock> clock = std::make_shared<can::ScaledClock>(TIME_SCALE);
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>(clock);
  int update_checks = 0, update_resumes = 0;
  FakeRuns* runs = nullptr;
  gui::ControllerServerLink* link_ = nullptr;
  double now_s = 100.0;
  std::function<int(QDialog&)> dialog_script;
  LineCapture out;
  std::unique_ptr<gui::MotorControlGUI> window;
};

}  // namespace quorvel::testing

/*
 * Connects the window's UpdateActions hook to WindowUpdateActions. The factory makes one hook for
 * the window it is given; the hook's constructor turns that window into a set of callbacks, and
 * later hook calls pass straight through to the actions built on them.
 */
#include "gui/update_wiring.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "common/console.h"
#include "gui/launch_environment.h"
#include "gui/main_window.h"
#include "gui/update_dialog.h"
#include "updater/updater.h"

namespace quorvel::gui {

namespace {

class WindowUpdateHook final : public UpdateActions {
 public:
  explicit WindowUpdateHook(MotorControlGUI& window)
      : impl_(window_of(window), std::make_shared<updater::Updater>()) {}

  void check_update(bool manual) override { impl_.check_update(manual); }
  void resume_pending_update() override { impl_.resume_pending_update(); }
  void show_update_ready() override { impl_.show_update_ready(); }
  void paint_update_button(QPushButton& button) override { impl_.paint_update_button(button); }

 private:
  // Static because it runs while impl_ is still being constructed. base_url, run_dialog and getenv
  // stay empty, which selects their defaults.
  static UpdateWindow window_of(MotorControlGUI& mw) {
    UpdateWindow w;
    w.widget = &mw;
    w.prompter = &mw.prompter();
    w.closing = mw.closing_flag();
    // Asked at each call, so a language change is seen; version below is copied once.
    w.lang = [&mw] { return mw.lang; };
    w.version = mw.version;
    w.print = [](const std::string& line) { print_line(line); };
    w.close_window = [&mw] { return mw.close(); };
    w.set_quit_on_last_window_closed = [](bool on) { QGuiApplication::setQuitOnLastWindowClosed(on); };
    w.quit = [] { QCoreApplication::quit(); };
    w.start_detached = start_detached_as_launched;
    // No launcher of this program sets variables of its own.
    w.clear_launcher_environment = [] {};
    return w;
  }

  WindowUpdateActions impl_;
};

}  // namespace

std::function<std::unique_ptr<UpdateActions>(MotorControlGUI&)> update_actions_factory() {
  return [](MotorControlGUI& window) -> std::unique_ptr<UpdateActions> {
    return std::make_unique<WindowUpdateHook>(window);
  };
}

}  // namespace quorvel::gui

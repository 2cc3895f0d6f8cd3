// What the main window reaches in the parts built on top of it: the 3-D
// workspace tab and its bridges, the update actions, the run and teach
// actions and the graphics-failure actions. Each is a small interface with a
// null object, so the window runs before those parts exist and they plug in
// through WindowOptions (main_window.h) without changes to the window.
//
// Threads: GUI thread, except VizProvider::preload, which runs on the
// viz-preload thread. Ownership: the window owns what its providers give it.
// Errors: any member may throw; the window catches, logs and goes on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

#include "gui/server_link.h"

class QWidget;
class QMenu;
class QPushButton;

namespace quorvel::gui {

class MotorControlGUI;

// The cloud bridge as the window's Cloud menu sees it.
class CloudHandle {
 public:
  virtual ~CloudHandle() = default;
  virtual bool logged_in() = 0;
  virtual void logout() = 0;
  virtual std::string base_url() = 0;
  virtual std::string username() = 0;  // "" when unknown
  virtual long long uid() = 0;         // 0 when unknown
};

// The 3-D tab with its page bridge, as the window uses them.
class VizTabHandle {
 public:
  virtual ~VizTabHandle() = default;
  // False only for the null object.
  virtual explicit operator bool() const { return true; }

  // The tab's view. The handle owns it; the window shows it as tab 1 and
  // hands it back before the handle is destroyed.
  virtual QWidget* widget() = 0;
  // Runs a script in the page; nothing comes back.
  virtual void run_script(const std::string& js) = 0;
  // Connects the page's load result to `done` (ok flag).
  virtual void on_load_finished(std::function<void(bool)> done) = 0;
  virtual void push_state() = 0;
  virtual void push_locale(const std::string& lang) = 0;
  // False refuses the window's close (the user cancelled).
  virtual bool confirm_discard_on_close() = 0;
  virtual std::string scene_title_name() = 0;
  virtual std::string scene_path() = 0;
  virtual bool scene_is_dirty() = 0;
  virtual void shutdown() = 0;
  // The cloud bridge; nullptr when there is none.
  virtual CloudHandle* cloud_bridge() = 0;
};

// The null 3-D object: every member does nothing and answers "nothing"; the
// first use in the process writes one line to standard error.
class NullViz final : public VizTabHandle {
 public:
  explicit operator bool() const override { return false; }
  QWidget* widget() override { return warn("view"), nullptr; }
  void run_script(const std::string&) override { warn("page"); }
  void on_load_finished(std::function<void(bool)>) override { warn("view"); }
  void push_state() override { warn("bridge"); }
  void push_locale(const std::string&) override { warn("bridge"); }
  bool confirm_discard_on_close() override { return warn("bridge"), true; }
  std::string scene_title_name() override { return warn("bridge"), std::string(); }
  std::string scene_path() override { return warn("bridge"), std::string(); }
  bool scene_is_dirty() override { return warn("bridge"), false; }
  void shutdown() override { warn("shutdown"); }
  CloudHandle* cloud_bridge() override { return warn("cloud_bridge"), nullptr; }

  // True once the line has been written.
  bool warned() const { return warned_.load(); }
  // The line written for the first use of member `name`.
  static std::string warning_line(std::string_view name);

 private:
  void warn(std::string_view name);
  std::atomic<bool> warned_{false};
};

// The process's one null 3-D object.
NullViz& null_viz();

// Builds the 3-D tab in steps: the slow loading off the GUI thread, what
// can only start on the GUI thread (the web engine), then the tab on it. The
// window runs the last two in event-loop turns of their own, so that the GUI
// thread is never held for both at once.
class VizProvider {
 public:
  virtual ~VizProvider() = default;
  // On the viz-preload thread; an error is only traced.
  virtual void preload() = 0;
  // On the GUI thread after the preload, before the build; an error is only
  // traced (the build then meets it again). Nothing by default.
  virtual void prepare() {}
  // On the GUI thread; throws when the tab cannot be built.
  virtual std::unique_ptr<VizTabHandle> build(MotorControlGUI& mw) = 0;
};

// A program without the 3-D workspace: nothing to load, and the build says so.
class NoVizProvider final : public VizProvider {
 public:
  void preload() override {}
  std::unique_ptr<VizTabHandle> build(MotorControlGUI&) override;
};

// The update actions of the window.
class UpdateActions {
 public:
  virtual ~UpdateActions() = default;
  virtual bool available() const { return true; }
  virtual void check_update(bool manual) = 0;
  virtual void resume_pending_update() = 0;
  virtual void show_update_ready() = 0;
  // Sets the corner button's text and visibility in the window's language.
  virtual void paint_update_button(QPushButton& button) = 0;
};

class NoUpdateActions final : public UpdateActions {
 public:
  bool available() const override { return false; }
  void check_update(bool) override {}
  void resume_pending_update() override {}
  void show_update_ready() override {}
  void paint_update_button(QPushButton&) override {}
};

// Where the run and teach actions send what the page is to see: the page
// bridge's messages (each one JSON object), its toasts and its state push.
// The 3-D tab sets it when its bridge exists and clears it before the bridge
// goes (RunActions::set_page).
class RunPage {
 public:
  virtual ~RunPage() = default;
  virtual void exec_progress(const nlohmann::ordered_json& progress) = 0;
  virtual void teach_state(const nlohmann::ordered_json& state) = 0;
  virtual void teach_point(const nlohmann::ordered_json& point) = 0;
  virtual void teach_recorded(const nlohmann::ordered_json& recorded) = 0;
  // level "info", "warn" or "error".
  virtual void toast(const std::string& level, const std::string& message) = 0;
  // The bridge's state push; null members are the window's values now.
  virtual void push_state(const nlohmann::ordered_json& joints_deg, const nlohmann::ordered_json& tcp,
                          const nlohmann::ordered_json& motion) = 0;
  // Gives the 3-D view the keyboard focus.
  virtual void focus_view() = 0;
};

// The run and teach actions of the window: programs and teach playback on
// the arm, and the teaching period. Every member runs on the GUI thread and
// answers refusals as messages to the page, never as exceptions.
class RunActions {
 public:
  virtual ~RunActions() = default;
  // nullptr: no page (messages are dropped).
  virtual void set_page(RunPage* page) { (void)page; }
  virtual bool executing() const = 0;
  virtual bool teaching() const = 0;
  // program: a program document; source "move_to", "motion", "teach" or
  // "program"; linear_paths: the precomputed joint paths of linear moves.
  virtual void execute_program(const nlohmann::ordered_json& program, bool loop, const std::string& source,
                               const std::optional<nlohmann::ordered_json>& linear_paths) {
    (void)program, (void)loop, (void)source, (void)linear_paths;
  }
  // request: {points, hz, speed, actions, loop}.
  virtual void play_teach(const nlohmann::ordered_json& request) { (void)request; }
  virtual void stop_execution() {}
  // mode "record" or "point"; duration_s the time limit asked for.
  virtual void start_teach(const std::string& mode, double duration_s) { (void)mode, (void)duration_s; }
  virtual void record_teach_point() {}
  virtual void stop_teach(const std::string& reason) = 0;
  // One tick of the status timer while teaching.
  virtual void teach_tick() = 0;
  // A manual joint move of `duration_s` to `angles` started.
  virtual void notify_motion(const JointList& angles, double duration_s) = 0;
  // The emergency stop was set or released, by whoever.
  virtual void emergency_changed(bool active) { (void)active; }
};

class NoRunActions final : public RunActions {
 public:
  bool executing() const override { return false; }
  bool teaching() const override { return false; }
  void stop_teach(const std::string&) override {}
  void teach_tick() override {}
  void notify_motion(const JointList&, double) override {}
};

// The render-mode menu and the graphics diagnostics.
class GraphicsActions {
 public:
  virtual ~GraphicsActions() = default;
  virtual void set_render_mode(const std::string& mode) = 0;
  virtual void copy_gl_diagnostics() = 0;
  // Checks the menu entry of the mode in force; shows the diagnostics entry
  // when there is something to report.
  virtual void sync_gl_menu() = 0;
};

class NoGraphicsActions final : public GraphicsActions {
 public:
  void set_render_mode(const std::string&) override {}
  void copy_gl_diagnostics() override {}
  void sync_gl_menu() override {}
};

}  // namespace quorvel::gui

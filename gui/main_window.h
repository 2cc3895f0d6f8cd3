// MotorControlGUI: the program's one main window. Tab 0 is the control panel
// (basic_tab.h), tab 1 the 3-D workspace, built in the background after the
// first paint and stood in for by the null object until then. The window
// owns the menus, the title, the language switch and the close sequence, and
// gives the control panel its behaviour: server start and stop through its
// ServerLink, the emergency toggle, the test motion, Restore and Apply, the
// vacuum and the servo, the status refresh with its gate, and the log panel
// that receives everything the program prints.
//
// Threads: GUI thread only. Workers (the viz-preload thread, the server's
// start, the update workers) reach the window only through queued calls to a
// guard the window owns, so a late result after the window is gone is
// dropped. Errors: no exception leaves a slot or an event handler; each is
// logged to the log panel and the program goes on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QMainWindow>
#include <QPointer>
#include <QRegularExpression>

#include "common/foreground.h"
#include "common/json.h"

#include "foundation/config.h"
#include "gui/basic_tab.h"
#include "gui/prompter.h"
#include "gui/server_link.h"
#include "gui/shell_hooks.h"

class QAction;
class QActionGroup;
class QDialog;
class QLabel;
class QMenu;
class QTabWidget;
class QTimer;

namespace quorvel::gui {

class EmittingStream;

inline constexpr int VIZ_BUILD_FALLBACK_MS = 1500;
inline constexpr int STATUS_INTERVAL_MS = 5000;
inline constexpr int TEACH_INTERVAL_MS = 5;
// How often the window looks at the controller's emergency flag (a flag
// read, no bus traffic): a stop set or released by anyone, a client over
// TCP too, shows on the button well within 200 ms.
inline constexpr int ESTOP_WATCH_MS = 100;
// The log panel keeps this many lines, dropping the oldest.
inline constexpr int LOG_MAX_LINES = 20000;
// What one line of the log panel carries at most, in UTF-8 bytes: a longer
// line (a printed request may quote a mebibyte a client sent) is cut and
// marked as cut.
inline constexpr int LOG_MAX_LINE_BYTES = 4096;
// The panel's whole text at most, in characters (two bytes each): beyond it
// the oldest lines go, down to three quarters of it.
inline constexpr int LOG_MAX_CHARS = 1 << 21;
inline constexpr const char* CAN_TROUBLESHOOT_URL =
    "https://quorvel1.example.com/support/?topic=can-bus&section=troubleshooting";

// The render mode in force for this run and where it came from.
struct StartupGl {
  std::string mode = "auto";
  std::string source = "default";
};
StartupGl& startup_gl();

// What the window is built on. Empty members take the program's own parts.
struct WindowOptions {
  std::shared_ptr<Prompter> prompter;                      // empty: QtPrompter
  std::function<std::unique_ptr<ServerLink>()> make_link;  // empty: ControllerServerLink
  std::shared_ptr<VizProvider> viz;                        // empty: NoVizProvider
  std::function<std::unique_ptr<UpdateActions>(MotorControlGUI&)> updates;
  std::function<std::unique_ptr<RunActions>(MotorControlGUI&)> runs;
  std::function<std::unique_ptr<GraphicsActions>(MotorControlGUI&)> graphics;
  std::optional<config::SettingsFiles> settings;  // empty: the data directory's
  // Runs a settings dialog modally; its QDialog::DialogCode.
  std::function<int(QDialog&)> run_dialog;
  // Starts a detached process (restart_app); false when it did not start.
  std::function<bool(const QString& program, const QStringList& args)> start_detached;
  // Monotonic seconds, for the status labels' 4.5 s rule.
  std::function<double()> monotonic_s;
  bool install_stdout = true;  // make the log panel the process's standard output
  bool show = true;            // show maximised at the end of construction
  int viz_build_fallback_ms = VIZ_BUILD_FALLBACK_MS;
};

class MotorControlGUI : public QMainWindow, public ControlPanelWidgets {
  Q_OBJECT

 public:
  explicit MotorControlGUI(WindowOptions options = {}, QWidget* parent = nullptr);
  ~MotorControlGUI() override;

  // The key's text in `lang`, the key itself when missing, with "{}" fields
  // from positional and "{name}" fields from named. Throws on a field
  // without a value.
  std::string _(std::string_view key, const nlohmann::ordered_json& positional = nullptr,
                const nlohmann::ordered_json& named = nullptr) const;
  QString q_(std::string_view key, const nlohmann::ordered_json& positional = nullptr,
             const nlohmann::ordered_json& named = nullptr) const;

  // The 3-D tab once built, else the null object.
  VizTabHandle& viz_tab();

  // --- state other parts read
  std::string version;
  std::string lang = "zh";
  bool is_running = false;
  bool _homing = false;
  bool _refresh_pref = true;
  bool _refresh_gating = false;
  bool _can_help_dismissed = false;
  bool _mute_estop_spam = false;
  bool _eat_blank_write = false;
  double _last_label_update = 0.0;
  // True once the application is about to quit; workers read it.
  bool _closing() const { return closing_->load(); }
  // The same flag, for workers that may outlive the window.
  std::shared_ptr<const std::atomic<bool>> closing_flag() const { return closing_; }
  std::optional<std::string> _viz_error;
  bool _viz_build_scheduled = false, _viz_preload_started = false, _viz_build_started = false,
       _first_paint_done = false;

  ServerLink& server() { return *link_; }
  RunActions& run_actions() { return *runs_; }
  // Run and teach actions brought by the 3-D library when it opens, before
  // its page exists (no run can start earlier, so the null actions serve
  // until then). A window given its own (WindowOptions::runs) keeps them.
  void adopt_run_actions(const std::function<std::unique_ptr<RunActions>(MotorControlGUI&)>& make);
  bool executing() const;
  bool teaching() const;
  Prompter& prompter() { return *prompter_; }
  const config::SettingsFiles& settings() const { return settings_; }

  BasicControlTab* basic_tab = nullptr;
  QTabWidget* tabs = nullptr;
  QWidget* _viz_placeholder = nullptr;
  QLabel* _viz_placeholder_label = nullptr;
  QTimer* timer = nullptr;
  QTimer* servo_log_timer = nullptr;
  QTimer* estop_timer = nullptr;  // runs while a server exists
  // Looks again while a stop of the server waits for the pending motor
  // starts of the move under way.
  QTimer* stop_wait_timer = nullptr;
  QPushButton* btn_update = nullptr;

  // Menus and actions.
  QMenu *menu_file = nullptr, *menu_tools = nullptr, *menu_cloud = nullptr, *menu_lang = nullptr,
        *menu_help = nullptr, *menu_recent = nullptr, *menu_gl = nullptr;
  QAction *act_scene_save = nullptr, *act_scene_export = nullptr, *act_scene_import = nullptr,
          *act_scene_close = nullptr, *act_exit = nullptr;
  QAction *act_test = nullptr, *act_homing_settings = nullptr, *act_default_position_settings = nullptr;
  QAction *act_cloud_who = nullptr, *act_cloud_login = nullptr, *act_cloud_logout = nullptr,
          *act_cloud_open = nullptr, *act_cloud_save = nullptr, *act_cloud_web = nullptr;
  QAction *act_lang_zh = nullptr, *act_lang_en = nullptr;
  QAction *act_check_update = nullptr, *act_gl_auto = nullptr, *act_gl_software = nullptr,
          *act_gl_diag = nullptr, *act_help_action = nullptr, *act_about_action = nullptr;

  // --- members other parts call
  void refresh_title();
  void refresh_cloud_menu();
  void retranslate_ui();
  void switch_language(const std::string& code);
  void show_help();
  void show_about();
  void viz_save_scene();
  void _open_recent(const std::string& path);
  void restart_app();
  // Ends the program as File > Exit does, without asking about the scene
  // (its autosave keeps it for the next start): a termination signal.
  void end_without_questions();
  void _apply_refresh_gate();
  void notify_motion(const JointList& angles, double duration_s);
  // The 3-D tab's stop while a start is under way: the emergency stop, as
  // the button sets it (which ends the homing and fails the start).
  void stop_start();
  // The window title the scene state gives (see refresh_title).
  QString title_text();

 public slots:
  // Control panel (wired by BasicControlTab).
  void toggle_logging();
  void start_server();
  void stop_server();
  void toggle_emergency();
  void dismiss_can_help();
  void clear_can_help();
  void toggle_status_refresh();
  void restore_defaults();
  void apply_joint_angles();
  void toggle_gripper();
  void on_servo_value_changed(int value);
  void on_servo_released();
  void run_test_points();
  void show_homing_settings();
  void show_default_position_settings();
  // Opens an address of a label's link in the system browser.
  void open_link(const QString& url);
  // Server thread outcome.
  void on_started();
  void on_failed(const QString& message);
  // Status timer.
  void update_status();
  // The emergency-stop watch: on a change of the controller's flag, whoever
  // made it, the button, the page and the run actions follow.
  void watch_emergency();
  // Standard output.
  void append_log(const QString& text);

 signals:
  void _viz_preloaded();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void init_ui();
  void create_menus();
  void _fill_ip_choices();
  void _refresh_scene_actions();
  void _rebuild_recent_menu();
  void _viz_file_menu(const std::string& call);
  void _on_tab_changed(int index);
  void _start_viz_build();
  // The provider's GUI-thread start, then the build in a later turn.
  void _prepare_viz_tab();
  void _build_viz_tab();
  void _mark_closing();
  void cloud_logout();
  void cloud_open_web();
  void log_servo_angle(int angle);
  // The state push of a refresh: the emergency button follows the server,
  // then the page is told.
  void push_state();
  void sync_emergency_button();
  // The Start button's text and tooltip for a start under way or not.
  void show_start_state();
  // Sets the emergency stop; a stop that did not reach every driver is
  // shown in a box that names the joints.
  void emergency_stop_now();
  bool refresh_blocked() const;
  // Prints a line of the window's own (to standard output, hence the panel).
  void print(const std::string& line) const;
  // Runs a slot body; an exception is logged and swallowed.
  void guarded(const char* where, const std::function<void()>& body);
  void critical(const QString& title, const QString& text);
  const QRegularExpression& estop_ignore_re();

  // The window's thread is the program's GUI thread: a move begun on it is
  // seen through when the window goes (controller_link.h).
  ForegroundThread gui_thread_;
  WindowOptions options_;
  config::SettingsFiles settings_;
  std::shared_ptr<Prompter> prompter_;
  std::unique_ptr<ServerLink> link_;
  std::unique_ptr<VizTabHandle> _viz_tab;
  std::unique_ptr<UpdateActions> updates_;
  std::unique_ptr<RunActions> runs_;
  std::unique_ptr<GraphicsActions> graphics_;
  std::unique_ptr<EmittingStream> stream_;
  std::unique_ptr<QRegularExpression> estop_re_;
  // Guards the queued deliveries of worker threads.
  QPointer<MotorControlGUI> self_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  bool emg_shows_restore_ = false;
  std::optional<bool> estop_seen_;  // the flag at the watch's last look
  bool without_questions_ = false;  // the close asks nothing (end_without_questions)
  int pending_servo_ = 0;
};

}  // namespace quorvel::gui

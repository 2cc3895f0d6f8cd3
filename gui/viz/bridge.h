// VizBridge: the host object the 3-D page reaches under the web-channel name
// "bridge". The page calls its public slots with one JSON text each (or
// nothing; js_log takes plain text); the host answers on its signals with one
// JSON text each. A request's req_id comes back unchanged, whatever JSON value
// it is. Kinematics requests go to the kinematics worker, runs and teaching
// to the window's actions, and the bridge keeps the page's scene: its file or
// cloud binding, its changed state, the 10 s autosave, recovery, and the
// save, open, import and close flows with their dialogs.
//
// The web channel publishes every public slot, signal and property: only the
// page's own slots are public slots; what the rest of the program calls
// (push_state, toasts, the scene operations, shutdown) are plain members.
//
// What the bridge reaches lies behind small interfaces, injected through
// VizBridgeOptions: the window (BridgeWindow), the robot, tool, preference
// and program models (BridgeModels), the scene documents and the autosave
// file (SceneStore), the kinematics worker (BridgeWorker) and the cloud link
// (cloud_ui::BridgeCloud, optional). Dialogs, the browser and the clipboard go through
// the Prompter.
//
// Threads: GUI thread only. Worker answers reach on_worker_result and
// on_worker_progress on the GUI thread (the worker's adapter queues them).
// Ownership: the bridge owns its worker; everything else in the options
// outlives the bridge. Errors: a request that does not parse or lacks a key
// is logged and answered as an error where the slot answers at all; no
// request ends the program. Failures of the models are logged or shown as
// warnings, as each flow says.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/cloud/bridge_cloud.h"
#include "workspace/bridge_logic.h"

class QTimer;
class QWidget;

namespace quorvel::gui {
class Prompter;
}

namespace quorvel::viz {

using Json = nlohmann::ordered_json;

// The main window as the bridge sees it.
class BridgeWindow {
 public:
  virtual ~BridgeWindow() = default;
  virtual QWidget* dialog_parent() = 0;
  virtual std::string lang() const = 0;  // "zh" or "en"
  virtual bool is_running() const = 0;
  virtual bool executing() const = 0;
  virtual bool teaching() const = 0;
  virtual void refresh_title() = 0;
  // The control server: whether one exists, is ready, is emergency-stopped,
  // and one read of the six angles (nothing, or a missing angle, when the
  // read failed; may throw).
  virtual bool has_server() const = 0;
  virtual bool server_ready() = 0;
  virtual bool emergency_stopped() = 0;
  virtual std::optional<std::vector<std::optional<double>>> read_motor_angles() = 0;
  // The run and teach actions.
  virtual void execute_program(const Json& program, bool loop, const std::string& source,
                               const std::optional<Json>& linear_paths) = 0;
  virtual void start_teach(const std::string& mode, double duration_s) = 0;
  virtual void stop_teach(const std::string& reason) = 0;
  virtual void record_teach_point() = 0;
  virtual void play_teach(const Json& request) = 0;
  virtual void stop_execution() = 0;
};

// The robot, tool, preference and program models. Members may throw; the
// bridge reports the error text.
class BridgeModels {
 public:
  virtual ~BridgeModels() = default;
  virtual Json robot_description() = 0;
  virtual Json gripper_description() = 0;
  virtual Json suction_description() = 0;
  virtual Json default_position() = 0;  // six angles
  virtual double load_mount_yaw() = 0;
  virtual void save_mount_yaw(double yaw_deg) = 0;
  virtual Json load_prefs() = 0;
  virtual void save_prefs(const Json& prefs) = 0;
  virtual void set_tool_state(const std::string& kind, bool loaded, double angle_deg, double mount_yaw_deg,
                              bool camera) = 0;
  // The page's waypoints as program waypoints, or an error text.
  struct Waypoints {
    Json list = Json::array();
    std::string error;
  };
  virtual Waypoints motion_waypoints(const Json& page_waypoints) = 0;
  // Why a run of these program waypoints from the arm's angles `start`
  // (nothing: unknown), with `loop` back to the first, must not begin: the
  // simulation's text (in `lang`) for its first joint move into
  // self-collision; nothing when it may run.
  virtual std::optional<std::string> joint_moves_refusal(const Json& waypoints,
                                                         const std::optional<std::vector<double>>& start,
                                                         bool loop, const std::string& lang) {
    (void)waypoints;
    (void)start;
    (void)loop;
    (void)lang;
    return std::nullopt;
  }
  // The tool pose {xyz_mm, euler_xyz_deg} six joint degrees give; nothing
  // without a solver or for anything but six numbers.
  virtual std::optional<Json> joints_pose(const Json& joints_deg) {
    (void)joints_deg;
    return std::nullopt;
  }
  virtual Json new_program(const std::string& name, const Json& waypoints) = 0;
  // One waypoint with the program model's defaults for what is not given.
  virtual Json make_waypoint(const Json& joints_deg, double speed_ratio, std::optional<long long> servo_angle,
                             std::optional<std::string> vacuum) = 0;
  // Nothing when the waypoint may run, else the error text.
  virtual std::optional<std::string> validate_waypoint(const Json& waypoint) = 0;
};

// The scene documents, the autosave file and the recent scenes.
class SceneStore {
 public:
  virtual ~SceneStore() = default;
  struct Loaded {
    Json doc;
    std::string error;  // empty when loaded
  };
  virtual Loaded from_json(const std::string& text) = 0;
  virtual std::string to_json(const Json& doc) = 0;
  virtual std::optional<std::string> validate(const Json& doc) = 0;
  virtual std::string key(const Json& doc) = 0;
  virtual bool is_empty(const Json& doc) = 0;  // no targets, motions or recordings
  virtual bool autosave_exists() = 0;
  virtual Loaded autosave_read() = 0;
  virtual void autosave_write(const Json& doc) = 0;  // throws on failure
  virtual void autosave_clear() = 0;
  // Moves an unreadable autosave file aside (".bad" beside it).
  virtual void autosave_set_aside() = 0;
  virtual void push_recent_scene(const std::string& path) = 0;
  // Writes the scene text to the path atomically; throws on failure.
  virtual void write_file(const std::string& path, const std::string& text) = 0;
};

// The kinematics worker. submit queues one job; stop asks it to end, waiting
// up to wait_ms.
class BridgeWorker {
 public:
  virtual ~BridgeWorker() = default;
  virtual void submit(const std::string& kind, const Json& request) = 0;
  virtual void stop(int wait_ms) = 0;
};

class VizBridge;

struct VizBridgeOptions {
  BridgeWindow* window = nullptr;
  BridgeModels* models = nullptr;
  SceneStore* scenes = nullptr;
  gui::Prompter* prompter = nullptr;
  // Creates and starts the worker; the bridge routes its answers when the
  // worker's adapter calls on_worker_result / on_worker_progress. Empty: no
  // worker (kinematics requests go unanswered).
  std::function<std::unique_ptr<BridgeWorker>(VizBridge&)> make_worker;
  // One log line (already prefixed); empty: standard output.
  std::function<void(const std::string&)> log;
  int autosave_interval_ms = workspace::AUTOSAVE_INTERVAL_MS;
};

class VizBridge : public QObject {
  Q_OBJECT

 public:
  explicit VizBridge(VizBridgeOptions options, QObject* parent = nullptr);
  ~VizBridge() override;

  // ---- for the rest of the program (not visible to the page)
  void push_state(const Json& joints_deg = nullptr, const Json& tcp = nullptr, const Json& motion = nullptr);
  void push_locale(const std::string& lang);
  void emit_teach_state(const Json& state);
  void emit_teach_point(const Json& point);
  void emit_teach_recorded(const Json& recorded);
  void emit_exec_progress(const Json& progress);
  void toast(const std::string& level, const std::string& message,
             const std::optional<std::string>& id = std::nullopt, std::optional<bool> sticky = std::nullopt,
             const std::optional<Json>& progress = std::nullopt,
             const std::optional<std::string>& sub = std::nullopt);
  void toast_dismiss(const std::string& id);
  void warn(const std::string& message);
  void shutdown();
  bool has_worker() const { return worker_ != nullptr; }

  // Worker answers and progress, on the GUI thread.
  void on_worker_result(const std::string& kind, const std::string& text);
  void on_worker_progress(const std::string& kind, const std::string& text);

  void set_cloud(cloud_ui::BridgeCloud* cloud) { cloud_ = cloud; }
  cloud_ui::BridgeCloud* cloud() const { return cloud_; }

  // ---- the scene, for the window and the cloud link
  std::string scene_title_name() const;
  std::optional<std::string> scene_path() const { return scene_file_; }
  // The content differs from what was last saved (a scene the page has not
  // sent yet counts as changed).
  bool scene_is_dirty() const;
  // What the window's title star and the close question go by: a scene with
  // content that changed since it was last saved.
  bool scene_needs_saving() const;
  bool confirm_discard_on_close();
  bool save_scene();
  bool save_scene_as();
  std::pair<std::string, std::string> scene_where() const;
  bool can_replace_scene(Json& reply);
  bool apply_scene_text(const std::string& text, Json& reply, bool has_content);
  void mark_cloud_saved(const Json& doc);
  void broadcast_where();
  void send_scene_file(const Json& reply) { emit sig_scene_file(text_of(reply)); }
  void send_scene_saved(const Json& message) { emit sig_scene_saved(text_of(message)); }
  std::optional<std::string> validate_scene(const Json& doc);
  std::optional<std::string> scene_text(const Json& doc);
  // One autosave tick (the timer calls it every AUTOSAVE_INTERVAL_MS).
  void autosave_tick();
  const Json& open_scene() const { return open_scene_; }
  bool cloud_ready() const { return cloud_ && cloud_->logged_in(); }

  // The JSON text of a message as the page receives it (UTF-8 unescaped).
  static QString text_of(const Json& message);
  // The state message; the window's values now.
  Json state_message(const Json& joints_deg, const Json& tcp, const Json& motion) const;
  Json locale_message() const;

 signals:
  void sig_init(const QString& message);
  void sig_state(const QString& message);
  void sig_locale(const QString& message);
  void sig_ik_result(const QString& message);
  void sig_fk_result(const QString& message);
  void sig_linear_path(const QString& message);
  void sig_toast(const QString& message);
  void sig_exec_progress(const QString& message);
  void sig_sim_program(const QString& message);
  void sig_calc_progress(const QString& message);
  void sig_teach_state(const QString& message);
  void sig_teach_point(const QString& message);
  void sig_teach_recorded(const QString& message);
  void sig_robot_pose(const QString& message);
  void sig_workspace(const QString& message);
  void sig_scene_file(const QString& message);
  void sig_scene_saved(const QString& message);
  void sig_scene_where(const QString& message);
  void sig_gripper(const QString& message);
  void sig_suction(const QString& message);

 public slots:
  void ready();
  void js_log(const QString& text);
  void solve_ik(const QString& request);
  void compute_fk(const QString& request);
  void request_linear_path(const QString& request);
  void stop_execution();
  void start_teach(const QString& request);
  void stop_teach();
  void record_teach_point();
  void play_teach(const QString& request);
  void stop_teach_play();
  void request_workspace(const QString& request);
  void read_robot_pose(const QString& request);
  void export_scene(const QString& request);
  void save_scene_doc(const QString& request);
  void import_scene(const QString& request);
  void open_scene_path(const QString& request);
  void scene_changed(const QString& request);
  void close_scene(const QString& request);
  void check_recovery(const QString& request);
  void request_gripper(const QString& request);
  void request_suction(const QString& request);
  void set_tool_state(const QString& request);
  void set_gripper_state(const QString& request);
  void save_gripper_mount(const QString& request);
  void save_ui_prefs(const QString& request);
  void move_to(const QString& request);
  void run_motion(const QString& request);
  void request_sim_motion(const QString& request);

 private:
  enum class SaveTarget { none, local, cloud, login_cloud };

  std::optional<Json> request_or_log(const QString& text, const char* slot);
  // The request, or nothing after logging the table text `key` with the reason.
  std::optional<Json> request_or_log_key(const QString& text, const char* key);
  void log(const std::string& line) const;
  void log_key(const char* key, const Json& values);
  std::string window_text(const char* key, const Json& values = Json::object()) const;
  void submit(const std::string& kind, const Json& request);
  std::optional<std::vector<double>> read_angles_quietly();
  // True, after an error toast with the reason, when a run of these program
  // waypoints from the arm's present angles would drive it into itself.
  bool refused_for_collision(const Json& waypoints, bool loop);
  SaveTarget choose_save_target();
  bool save_new_cloud_blocking();
  bool write_scene_file(const std::string& path);
  void mark_saved_locally(const Json& doc, const std::string& path);
  void open_flow(const Json& request, bool ask_file);
  Json tool_reply(const Json& request, bool gripper);

  VizBridgeOptions options_;
  std::unique_ptr<BridgeWorker> worker_;
  cloud_ui::BridgeCloud* cloud_ = nullptr;
  workspace::WorkspaceCache workspace_cache_;
  std::optional<Json> robot_desc_, gripper_desc_, suction_desc_;
  Json open_scene_ = nullptr;
  std::optional<std::string> scene_file_;
  std::string saved_key_;
  std::optional<std::string> autosaved_key_;
  QTimer* autosave_timer_ = nullptr;
};

}  // namespace quorvel::viz

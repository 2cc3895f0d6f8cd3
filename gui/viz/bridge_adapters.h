// The real sides of what the page bridge (bridge.h) reaches:
// - MainWindowSide: the main window, its control server and its run and
//   teach actions (gui::RunActions);
// - BridgeRunPage: the page as the run and teach actions report to it
//   (gui::RunPage), on the bridge's messages and the tab's view;
// - RobotModels: the robot and tool descriptions from the asset folder's
//   model files, the gripper mount file, the page's UI preferences, the
//   self-collision model's tool state, and the program model;
// - WorkerLink: the kinematics worker, whose answers and progress reach the
//   bridge on the GUI thread.
//
// Units: degrees and millimetres, as the bridge's messages. Threads: GUI
// thread; the worker's jobs run on its own thread and are handed back
// queued. Ownership: each adapter borrows what it is built on (window,
// bridge, services), which outlives it; WorkerLink owns its worker.
// Errors: members throw std::exception where the bridge interface lets
// them (the bridge reports the text); a failed save throws
// std::runtime_error with the file's error text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "gui/shell_hooks.h"
#include "gui/viz/bridge.h"
#include "gui/viz/bridge_options.h"
#include "gui/viz/kinematics_worker.h"
#include "workspace/assets.h"

namespace quorvel::gui {
class MotorControlGUI;
}

namespace quorvel::viz {

class MainWindowSide final : public BridgeWindow {
 public:
  explicit MainWindowSide(gui::MotorControlGUI& mw) : mw_(mw) {}

  QWidget* dialog_parent() override;
  std::string lang() const override;
  bool is_running() const override;
  bool executing() const override;
  bool teaching() const override;
  void refresh_title() override;
  bool has_server() const override;
  bool server_ready() override;
  bool emergency_stopped() override;
  std::optional<std::vector<std::optional<double>>> read_motor_angles() override;
  void execute_program(const Json& program, bool loop, const std::string& source,
                       const std::optional<Json>& linear_paths) override;
  void start_teach(const std::string& mode, double duration_s) override;
  void stop_teach(const std::string& reason) override;
  void record_teach_point() override;
  void play_teach(const Json& request) override;
  void stop_execution() override;

 private:
  gui::MotorControlGUI& mw_;
};

class BridgeRunPage final : public gui::RunPage {
 public:
  // focus: gives the tab's view the keyboard focus.
  BridgeRunPage(VizBridge& bridge, std::function<void()> focus) : bridge_(bridge), focus_(std::move(focus)) {}

  void exec_progress(const Json& progress) override;
  void teach_state(const Json& state) override;
  void teach_point(const Json& point) override;
  void teach_recorded(const Json& recorded) override;
  void toast(const std::string& level, const std::string& message) override;
  void push_state(const Json& joints_deg, const Json& tcp, const Json& motion) override;
  void focus_view() override;

 private:
  VizBridge& bridge_;
  std::function<void()> focus_;
};

// The IK library the 3-D side loads: ikfast_dll_path, except that a
// development run whose source tree holds no library of its own takes the
// build's (ik_solver::shipped_library_path).
std::filesystem::path solver_library_path(const workspace::AssetPlaces& places);

// Points the process-wide solver service and self-collision model at the
// running program's asset places (solver_library_path, asset_root), so the
// answers are judged on the same model files the page draws. Called once,
// before the first request.
void use_asset_places();

class RobotModels final : public BridgeModels {
 public:
  explicit RobotModels(RobotModelsOptions options = {});

  Json robot_description() override;
  Json gripper_description() override;
  Json suction_description() override;
  Json default_position() override;
  double load_mount_yaw() override;
  void save_mount_yaw(double yaw_deg) override;
  Json load_prefs() override;
  void save_prefs(const Json& prefs) override;
  void set_tool_state(const std::string& kind, bool loaded, double angle_deg, double mount_yaw_deg,
                      bool camera) override;
  Waypoints motion_waypoints(const Json& page_waypoints) override;
  std::optional<std::string> joint_moves_refusal(const Json& waypoints,
                                                 const std::optional<std::vector<double>>& start, bool loop,
                                                 const std::string& lang) override;
  std::optional<Json> joints_pose(const Json& joints_deg) override;
  Json new_program(const std::string& name, const Json& waypoints) override;
  Json make_waypoint(const Json& joints_deg, double speed_ratio, std::optional<long long> servo_angle,
                     std::optional<std::string> vacuum) override;
  std::optional<std::string> validate_waypoint(const Json& waypoint) override;

 private:
  std::filesystem::path root() const;
  RobotModelsOptions options_;
};

class WorkerLink final : public BridgeWorker {
 public:
  // Creates and starts the worker; its answers go to the bridge.
  WorkerLink(VizBridge& bridge, KinematicsWorkerOptions options = {});
  ~WorkerLink() override;

  void submit(const std::string& kind, const Json& request) override;
  // Waits as long as the worker's own stop_timeout (KinematicsWorkerOptions,
  // 3 s by default, the bridge's wait), not wait_ms.
  void stop(int wait_ms) override;
  KinematicsWorker& worker() { return *worker_; }

 private:
  std::unique_ptr<KinematicsWorker> worker_;
};

}  // namespace quorvel::viz

/*
 * Joins the bridge's small interfaces to the concrete program. Page requests that reach the window
 * interface go on to the main window, its control server or its run actions, and run events come
 * back through BridgeRunPage to the bridge's emitters. The model side turns library results into
 * what the bridge expects: JSON, an optional, or an exception for a failed save. Each model call
 * uses the file, service or collision model given in the options, or else the program's shared
 * default. Kinematics jobs go through WorkerLink to a worker whose answers return to the bridge
 * through Qt signals.
 */
#include "gui/viz/bridge_adapters.h"

#include <stdexcept>

#include "common/shared_library.h"
#include "documents/program_model.h"
#include "gui/main_window.h"
#include "robot_model/gripper_config.h"
#include "robot_model/kinematics_service.h"
#include "robot_model/self_collision.h"
#include "robot_model/urdf_export.h"
#include "workspace/assets.h"
#include "workspace/kinematics_jobs.h"
#include "workspace/ui_prefs.h"

namespace quorvel::viz {

namespace program = documents::program_model;

// ---------------------------------------------------------------- the window

QWidget* MainWindowSide::dialog_parent() { return &mw_; }
std::string MainWindowSide::lang() const { return mw_.lang; }
bool MainWindowSide::is_running() const { return mw_.is_running; }
bool MainWindowSide::executing() const { return mw_.executing(); }
bool MainWindowSide::teaching() const { return mw_.teaching(); }
void MainWindowSide::refresh_title() { mw_.refresh_title(); }
bool MainWindowSide::has_server() const { return mw_.server().exists(); }
bool MainWindowSide::server_ready() { return mw_.server().is_ready(); }
bool MainWindowSide::emergency_stopped() { return mw_.server().is_emergency_stopped(); }

std::optional<std::vector<std::optional<double>>> MainWindowSide::read_motor_angles() {
  // A failed read must return before the dereference below. It comes back as nothing rather than
  // as an empty list, so callers can tell it from a reading.
  const auto angles = mw_.server().read_motor_angles();
  if (!angles) return std::nullopt;
  return std::vector<std::optional<double>>(angles->begin(), angles->end());
}

void MainWindowSide::execute_program(const Json& program, bool loop, const std::string& source,
                                     const std::optional<Json>& linear_paths) {
  mw_.run_actions().execute_program(program, loop, source, linear_paths);
}
void MainWindowSide::start_teach(const std::string& mode, double duration_s) {
  mw_.run_actions().start_teach(mode, duration_s);
}
void MainWindowSide::stop_teach(const std::string& reason) { mw_.run_actions().stop_teach(reason); }
void MainWindowSide::record_teach_point() { mw_.run_actions().record_teach_point(); }
void MainWindowSide::play_teach(const Json& request) { mw_.run_actions().play_teach(request); }
void MainWindowSide::stop_execution() {
  // While _homing is set, a stop goes to stop_start and the run actions are not told. The early
  // return keeps one stop request from reaching both.
  if (mw_._homing) {
    mw_.stop_start();
    return;
  }
  mw_.run_actions().stop_execution();
}

// ---------------------------------------------------------------- the page of the runs

void BridgeRunPage::exec_progress(const Json& progress) { bridge_.emit_exec_progress(progress); }
void BridgeRunPage::teach_state(const Json& state) { bridge_.emit_teach_state(state); }
void BridgeRunPage::teach_point(const Json& point) { bridge_.emit_teach_point(point); }
void BridgeRunPage::teach_recorded(const Json& recorded) { bridge_.emit_teach_recorded(recorded); }
// Only level and message are passed on, so the bridge's optional id, sticky, progress and sub stay
// unset for toasts raised by a run.
void BridgeRunPage::toast(const std::string& level, const std::string& message) {
  bridge_.toast(level, message);
}
void BridgeRunPage::push_state(const Json& joints_deg, const Json& tcp, const Json& motion) {
  bridge_.push_state(joints_deg, tcp, motion);
}
void BridgeRunPage::focus_view() {
  // The callback is optional, and calling an empty std::function would throw
  // std::bad_function_call.
  if (focus_) focus_();
}

// ---------------------------------------------------------------- the models

std::filesystem::path solver_library_path(const workspace::AssetPlaces& places) {
  const std::filesystem::path path = workspace::ikfast_dll_path(places);
  std::error_code ec;
  // A packaged program gets its asset path even when no file is there, so the shipped library is a
  // fallback for unpackaged runs only. The error_code overload keeps a failed lookup from
  // throwing; such a failure counts as not found.
  if (places.packaged || std::filesystem::exists(path, ec)) return path;
  return ik_solver::shipped_library_path();
}

void use_asset_places() {
  // Both places are given as callables, so they are worked out when the service asks for them, not
  // when this function runs.
  robot_model::set_service_places({[] { return solver_library_path(workspace::current_places()).string(); },
                                   [] { return workspace::asset_root(); }});
}

RobotModels::RobotModels(RobotModelsOptions options) : options_(std::move(options)) {}

std::filesystem::path RobotModels::root() const {
  // An empty path means no override. The three description methods take their URDF paths from this
  // one root, so an override moves them together.
  return options_.asset_root.empty() ? workspace::asset_root() : options_.asset_root;
}

Json RobotModels::robot_description() {
  return robot_model::export_kinematics(robot_model::default_urdf_path(root()));
}

Json RobotModels::gripper_description() {
  return robot_model::export_gripper(robot_model::default_gripper_urdf_path(root()));
}

Json RobotModels::suction_description() {
  return robot_model::export_suction(robot_model::default_suction_urdf_path(root()));
}

Json RobotModels::default_position() {
  const auto angles =
      options_.settings ? config::load_default_position(*options_.settings) : config::load_default_position();
  return Json(angles);
}

double RobotModels::load_mount_yaw() {
  return options_.gripper_config ? robot_model::load_mount_yaw(*options_.gripper_config)
                                 : robot_model::load_mount_yaw();
}

void RobotModels::save_mount_yaw(double yaw_deg) {
  const auto r = options_.gripper_config
                     ? robot_model::save_mount_yaw(Json(yaw_deg), *options_.gripper_config)
                     : robot_model::save_mount_yaw(Json(yaw_deg));
  // The interface returns void, so an exception is the only way the bridge learns that the save
  // failed. The fixed text stands in when the result carries no error of its own.
  if (!r.ok) throw std::runtime_error(r.error.value_or("the mount yaw was not saved"));
}

Json RobotModels::load_prefs() {
  return options_.ui_prefs ? workspace::ui_prefs::load_prefs(*options_.ui_prefs)
                           : workspace::ui_prefs::load_prefs();
}

void RobotModels::save_prefs(const Json& prefs) {
  const auto [ok, error] = options_.ui_prefs ? workspace::ui_prefs::save_prefs(prefs, *options_.ui_prefs)
                                             : workspace::ui_prefs::save_prefs(prefs);
  // As with the mount yaw, a failed save becomes an exception whose text the bridge can report.
  if (!ok) throw std::runtime_error(error);
}

void RobotModels::set_tool_state(const std::string& kind, bool loaded, double angle_deg, double mount_yaw_deg,
                                 bool camera) {
  // Without a model in the options this changes the shared one, so the tool state set here is seen
  // by whatever else uses that model.
  robot_model::SelfCollisionModel& model =
      options_.collision ? *options_.collision : robot_model::shared_collision_model();
  model.set_tool_state(Json(kind), loaded, Json(angle_deg), Json(mount_yaw_deg), camera);
}

std::optional<Json> RobotModels::joints_pose(const Json& joints_deg) {
  robot_model::KinematicsService& service =
      options_.service ? *options_.service : robot_model::kinematics_service();
  Json tcp = workspace::joints_tcp(service, joints_deg);
  // A JSON null must become an empty optional. Returned as it is, it would be an optional that
  // holds a value, and the caller would take it for a pose.
  if (tcp.is_null()) return std::nullopt;
  return tcp;
}

BridgeModels::Waypoints RobotModels::motion_waypoints(const Json& page_waypoints) {
  robot_model::KinematicsService& service =
      options_.service ? *options_.service : robot_model::kinematics_service();
  const workspace::Converted c = workspace::motion_waypoints(page_waypoints, service);
  Waypoints out;
  // An error wins over a list, so a result with an error leaves the list as the empty array it
  // starts as. With neither set, the caller gets an empty array and an empty error text.
  if (c.error)
    out.error = *c.error;
  else if (c.waypoints)
    out.list = *c.waypoints;
  return out;
}

std::optional<std::string> RobotModels::joint_moves_refusal(const Json& waypoints,
                                                            const std::optional<std::vector<double>>& start,
                                                            bool loop, const std::string& lang) {
  robot_model::KinematicsService& service =
      options_.service ? *options_.service : robot_model::kinematics_service();
  std::optional<robot_model::Joints> from;
  // Only exactly six angles count as a known start. Five or seven leave `from` empty, the same as
  // no reading. The check also protects the copy below, since std::copy does not check the room at
  // its destination.
  if (start && start->size() == 6) {
    from.emplace();
    std::copy(start->begin(), start->end(), from->begin());
  }
  return workspace::joint_moves_refusal(waypoints, from, service, loop, lang);
}

Json RobotModels::new_program(const std::string& name, const Json& waypoints) {
  // The program model supplies the new program's other fields; only its waypoints are replaced.
  Json p = program::new_program(name);
  p["waypoints"] = waypoints;
  return p;
}

Json RobotModels::make_waypoint(const Json& joints_deg, double speed_ratio,
                                std::optional<long long> servo_angle, std::optional<std::string> vacuum) {
  // Start from the model's defaults, then overwrite. The speed ratio is always written, the other
  // two only when given. The tests ask whether a value is present, not whether it is nonzero: a
  // servo_angle of 0 is written, while an absent one leaves the model's waypoint as it was.
  Json w = program::make_waypoint(joints_deg);
  w["speed_ratio"] = speed_ratio;
  if (servo_angle) w["servo_angle"] = *servo_angle;
  if (vacuum) w["vacuum"] = *vacuum;
  return w;
}

std::optional<std::string> RobotModels::validate_waypoint(const Json& waypoint) {
  return program::validate_waypoint(waypoint);
}

// ---------------------------------------------------------------- the worker

WorkerLink::WorkerLink(VizBridge& bridge, KinematicsWorkerOptions options)
    : worker_(std::make_unique<KinematicsWorker>(std::move(options))) {
  // The lambdas hold a plain address with no lifetime check, so the bridge must still exist
  // whenever an answer is delivered. Naming the worker as the context object ties both connections
  // to it: Qt drops them when it is destroyed.
  VizBridge* b = &bridge;
  // The worker emits from its thread into queued connections on its own
  // (GUI) thread, so these run there.
  QObject::connect(worker_.get(), &KinematicsWorker::result, worker_.get(),
                   [b](const QString& kind, const QString& json) {
                     b->on_worker_result(kind.toStdString(), json.toStdString());
                   });
  QObject::connect(worker_.get(), &KinematicsWorker::progress, worker_.get(),
                   [b](const QString& kind, const QString& json) {
                     b->on_worker_progress(kind.toStdString(), json.toStdString());
                   });
  // Started only after both connections exist, because a signal emitted before its connection is
  // made is lost.
  worker_->start();
}

WorkerLink::~WorkerLink() = default;

void WorkerLink::submit(const std::string& kind, const Json& request) { worker_->submit(kind, request); }

void WorkerLink::stop(int) { worker_->stop(); }

}  // namespace quorvel::viz

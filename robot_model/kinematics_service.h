// The 3-D workspace's kinematics service: one shared IK solver for the
// whole process, forward and inverse kinematics in the page's units, the
// straight-line solve with a self-collision test at every step, and the
// simulation's copy of the controller's move-time model.
//
// Units: joints in joint-side degrees; positions in millimetres;
// orientations as Euler angles "xyz" in degrees (rotation =
// Rz(third) * Ry(second) * Rx(first)); times in seconds. The solver itself
// works in metres.
//
// Threads: every member may be called from any thread. The solver is
// created on first use, once per process (no retry after a failure): the
// first caller creates it under the service lock and publishes it through
// an atomic pointer; later callers read it without the lock. IK and path
// calls run under the service lock (a whole straight line is one lock
// hold); forward kinematics (fk, fk_position) takes no lock at all, since
// the binding may be called from many threads at once, so the GUI thread's
// poses never wait for the worker's straight-line solve.
// Lock order: the service lock may be held while the self-collision model
// takes its build lock, never the reverse (the model never calls back).
// `ik_ex` runs its collision test after releasing the service lock.
//
// Ownership: the service owns its solver; the collision model is borrowed
// and must outlive the service.
//
// Errors: a missing library or a failed construction is remembered and
// answered as "no_dll" by IK and path calls and as nothing by fk and
// fk_position. IK and path failures are results; exceptions of the solver
// (bad input) and of the collision model reach the caller.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>
#include "common/json.h"

#include "arm/arm_description.h"
#include "ik_solver/mervane.h"
#include "kinematics/linear_ik_core.h"

namespace quorvel::robot_model {

class SelfCollisionModel;

using ik_solver::Joints;

// Largest joint change between the seed and an IK answer when continuity is
// asked for, degrees.
inline constexpr double MAX_DRAG_JOINT_DEG = 45.0;
// Largest joint change between two poses a joint move is checked at, degrees.
inline constexpr double MAX_JOINT_SAMPLE_DEG = 2.0;

// Forward kinematics in the page's units.
struct FkResult {
  Eigen::Vector3d xyz_mm;
  Eigen::Vector3d euler_xyz_deg;
  Eigen::Matrix3d rotation;
};

// ik_ex: a solution with no reason, or no solution with a reason ("no_dll",
// "no_solution", "discontinuity", "self_collision") and its info (null, or
// {joints, max_delta_deg, wrist_flip}, or {links}).
struct IkResult {
  std::optional<Joints> solution;
  std::optional<std::string> reason;
  nlohmann::ordered_json info;
};

struct KinematicsServiceOptions {
  // Path of the IK library; asked once, at creation. Empty: the first file
  // of the binding's search list that exists, else its first entry.
  std::function<std::string()> library_path;
  // Makes the solver from an existing library path; empty: IKFastSolver(path).
  std::function<ik_solver::IKFastSolver(const std::string&)> make_solver;
  // The self-collision model for the checks; null: nothing ever collides.
  SelfCollisionModel* collision = nullptr;
};

class KinematicsService {
 public:
  explicit KinematicsService(KinematicsServiceOptions options = {});
  ~KinematicsService();
  KinematicsService(const KinematicsService&) = delete;
  KinematicsService& operator=(const KinematicsService&) = delete;

  // True when the solver exists (creating it on first call).
  bool available();
  // The creation error, if creation failed.
  std::optional<std::string> error_message();

  // Nothing without a solver; the input is not tested here (the solver
  // throws std::invalid_argument for bad joints).
  std::optional<FkResult> fk(std::span<const double> joints_deg);
  // The flange position moved tool_z_mm along the flange's z axis.
  std::optional<Eigen::Vector3d> fk_position(std::span<const double> joints_deg, double tool_z_mm = 0.0);

  IkResult ik_ex(std::span<const double> xyz_mm, std::span<const double> euler_xyz_deg,
                 std::span<const double> seed_joints_deg, bool check_collision = true,
                 bool check_continuity = false);
  std::optional<Joints> ik(std::span<const double> xyz_mm, std::span<const double> euler_xyz_deg,
                           std::span<const double> seed_joints_deg);

  // The straight-line solver's result (reason "no_dll" without a solver).
  kinematics::LinearPathResult linear_path_ex(std::span<const double> from_joints_deg,
                                              std::span<const double> xyz_mm,
                                              std::span<const double> euler_xyz_deg,
                                              double step_size_mm = kinematics::DEFAULT_STEP_SIZE_MM,
                                              const kinematics::ProgressCallback& on_step = {});
  std::optional<std::vector<Joints>> linear_path(std::span<const double> from_joints_deg,
                                                 std::span<const double> xyz_mm,
                                                 std::span<const double> euler_xyz_deg,
                                                 double step_size_mm = kinematics::DEFAULT_STEP_SIZE_MM);

  // Links of colliding pairs at these joints (empty without a model).
  std::vector<std::string> colliding_links(std::span<const double> joints_deg);
  // The first pose of a joint move (straight in joint space) at which the
  // arm hits itself, tried at both ends and between them at samples no
  // further apart than MAX_JOINT_SAMPLE_DEG in any joint: {step (0-based),
  // total (samples), links}. Nothing when none collides or without a model.
  std::optional<nlohmann::ordered_json> joint_move_collision(std::span<const double> from_deg,
                                                             std::span<const double> to_deg);

 private:
  struct Created {
    std::optional<ik_solver::IKFastSolver> solver;
    std::optional<std::string> error;
  };
  const Created& created();
  const ik_solver::IKFastSolver* solver() { return created().solver ? &*created().solver : nullptr; }

  KinematicsServiceOptions options_;
  std::mutex lock_;  // the service lock
  std::unique_ptr<const Created> created_owner_;
  std::atomic<const Created*> created_{nullptr};
};

// Where the process-wide service finds the IK library and the process-wide
// collision model its asset folder. The 3-D host sets them once, before its
// first request (later calls win only for what is not created yet); unset,
// the service takes the IK binding's search list and the model the resource
// directory's "web". Thread-safe.
struct ServicePlaces {
  std::function<std::string()> library_path;
  std::function<std::filesystem::path()> asset_root;
};
void set_service_places(ServicePlaces places);

// The process-wide service, with the process-wide collision model.
KinematicsService& kinematics_service();
// The process-wide self-collision model, built from the asset folder of the
// service places.
SelfCollisionModel& shared_collision_model();

// ---------------------------------------------------------------------------
// Move-time estimates: the controller's model, so the simulation shows the
// real arm's timing. The one difference: a motor speed of 0 or less gives 0
// (the controller's model is only ever asked with positive speeds).

// Seconds one motor needs for d motor degrees at v rpm with ACC_FAKE.
double motor_move_time(double d, double v_rpm);
// A synchronised joint move; the speed ratio is clamped into [0.1, 1.0].
double joint_move_duration(std::span<const double> from_deg, std::span<const double> to_deg,
                           double speed_ratio = 1.0);
// Each motor's ramp time when all finish together in duration_s seconds.
Joints joint_move_ramps(std::span<const double> from_deg, std::span<const double> to_deg, double duration_s);
// One step time per path row: the largest motor degrees / (30 rpm x 6) over
// the joints; the first row's previous row is from_deg.
std::vector<double> linear_path_step_times(std::span<const double> from_deg, std::span<const Joints> path);
std::vector<double> linear_path_cum_times(std::span<const double> from_deg, std::span<const Joints> path);
double linear_path_duration(std::span<const double> from_deg, std::span<const Joints> path);

}  // namespace quorvel::robot_model

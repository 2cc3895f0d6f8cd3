/*
 * Answers forward, inverse and straight-line kinematics queries through an IK library that is
 * loaded on first need, and works out how long moves take. created() builds the solver once and
 * keeps the outcome, success or failure, for later calls. lock_ guards that creation and the IK
 * solves, while forward kinematics runs without it. A collision model, when given, adds its own
 * refusals. The shared instances further down take their paths from set_service_places, and the
 * timing functions at the end work on motor angles, using no solver.
 */
#include "robot_model/kinematics_service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <stdexcept>

#include "common/rounding.h"
#include "common/shared_library.h"
#include "foundation/app_paths.h"
#include "kinematics/pose_math.h"
#include "robot_model/self_collision.h"
#include "valdris/motion_plan.h"

namespace quorvel::robot_model {
namespace {

using arm::ACC_FAKE;
using arm::JOINT_COUNT;
using arm::MOTOR_RATIOS;
using arm::MOTORS_MAX_LINEAR_SPEED;
using arm::MOTORS_MAX_SPEED;

std::string default_library_path() { return ik_solver::shipped_library_path().string(); }

void require_six(std::span<const double> joints, const char* what) {
  if (joints.size() != static_cast<std::size_t>(JOINT_COUNT)) {
    throw std::invalid_argument(std::string(what) + " must hold 6 joint angles");
  }
}

// The size test protects the copy: a longer span would write past the end of j.
Joints to_joints(std::span<const double> values) {
  require_six(values, "joints");
  Joints j{};
  std::copy(values.begin(), values.end(), j.begin());
  return j;
}

}  // namespace

KinematicsService::KinematicsService(KinematicsServiceOptions options) : options_(std::move(options)) {}

KinematicsService::~KinematicsService() = default;

// The outcome is stored even when it is an error, so a missing library is not looked for again by
// this object. If the library_path callback throws, nothing is stored and the next call starts
// over.
const KinematicsService::Created& KinematicsService::created() {
  // The fast path once the outcome exists. The acquire pairs with the release store below, so a
  // reader that sees the pointer also sees the finished object behind it.
  if (const Created* c = created_.load(std::memory_order_acquire)) return *c;
  std::lock_guard guard(lock_);
  // Another thread may have finished while this one waited. Relaxed is enough because the mutex
  // already orders the two.
  if (const Created* c = created_.load(std::memory_order_relaxed)) return *c;
  auto made = std::make_unique<Created>();
  const std::string path = options_.library_path ? options_.library_path() : default_library_path();
  std::error_code ec;
  // With an error code given, exists does not throw; a path that cannot be examined counts as not
  // found.
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    made->error = "mervane.dll not found: " + path;
  } else {
    try {
      if (options_.make_solver) {
        made->solver.emplace(options_.make_solver(path));
      } else {
        made->solver.emplace(path);
      }
    } catch (const std::exception& e) {
      made->error = e.what();
    }
  }
  // The owner must hold the object before its address is published, as readers on the fast path
  // take no lock.
  created_owner_ = std::move(made);
  created_.store(created_owner_.get(), std::memory_order_release);
  return *created_owner_;
}

bool KinematicsService::available() { return solver() != nullptr; }

std::optional<std::string> KinematicsService::error_message() { return created().error; }

std::optional<FkResult> KinematicsService::fk(std::span<const double> joints_deg) {
  const auto* s = solver();
  if (!s) return std::nullopt;
  // Forward kinematics is pure and the binding reentrant: no lock, so a
  // caller never waits for a straight line another thread is solving.
  const ik_solver::FkPose pose = s->quorvel_ikfast_fk(joints_deg);
  // Metres become millimetres, and the angles use the same "xyz" convention that ik_ex reads, so a
  // result can be passed back to it as a target.
  return FkResult{pose.position * 1000.0, kinematics::Rotation(pose.rotation).as_euler("xyz", true),
                  pose.rotation};
}

std::optional<Eigen::Vector3d> KinematicsService::fk_position(std::span<const double> joints_deg,
                                                              double tool_z_mm) {
  const auto* s = solver();
  if (!s) return std::nullopt;
  const ik_solver::FkPose pose = s->quorvel_ikfast_fk(joints_deg);
  Eigen::Vector3d p = pose.position * 1000.0;
  // Column 2 of the rotation is the flange's z axis in the base frame. With the flange turned half
  // round about x it is (0, 0, -1), so a tool length of 100 lowers the point by 100 mm.
  if (tool_z_mm != 0.0) p += tool_z_mm * pose.rotation.col(2);
  return p;
}

// The tests run in a fixed order and the first failure gives the reason: "no_dll", "no_solution",
// "discontinuity", then "self_collision". Inputs of the wrong length throw instead, but only once
// a solver is there.
IkResult KinematicsService::ik_ex(std::span<const double> xyz_mm, std::span<const double> euler_xyz_deg,
                                  std::span<const double> seed_joints_deg, bool check_collision,
                                  bool check_continuity) {
  const auto* s = solver();
  if (!s) return {std::nullopt, "no_dll", nullptr};
  if (xyz_mm.size() != 3) throw std::invalid_argument("xyz_mm must hold 3 values");
  const Joints seed = to_joints(seed_joints_deg);
  const Eigen::Matrix3d R = kinematics::Rotation::from_euler("xyz", euler_xyz_deg, true).as_matrix();
  const Eigen::Vector3d target_mm(xyz_mm[0], xyz_mm[1], xyz_mm[2]);
  std::optional<Joints> best;
  {
    // Shared with linear_path_ex, so a call may wait here until another thread's whole path is
    // solved. The lock ends before the continuity and collision tests, which need only best and
    // the seed.
    std::lock_guard guard(lock_);
    const auto solutions = s->quorvel_ikfast_ik_from_R(target_mm / 1000.0, R);
    // The target goes along so that a re-split of the wrist rolls is kept only if it still reaches
    // the pose.
    best = kinematics::select_nearest(*s, solutions, seed, target_mm, R);
  }
  if (!best) return {std::nullopt, "no_solution", nullptr};

  if (check_continuity) {
    Joints delta{};
    // Differences are not wrapped: a seed of 179 and a solution of -179 count as 358 degrees, just
    // as the move timing below counts them.
    for (int j = 0; j < JOINT_COUNT; ++j) delta[j] = std::abs((*best)[j] - seed[j]);
    const double max_delta = *std::max_element(delta.begin(), delta.end());
    if (max_delta > MAX_DRAG_JOINT_DEG) {
      auto joints = nlohmann::ordered_json::array();
      for (int j = 0; j < JOINT_COUNT; ++j) {
        // Joints are listed by 0-based index, and only those beyond the limit.
        if (delta[j] > MAX_DRAG_JOINT_DEG) joints.push_back(j);
      }
      nlohmann::ordered_json info = nlohmann::ordered_json::object();
      info["joints"] = std::move(joints);
      info["max_delta_deg"] = round_to(max_delta, 1);
      // Both wrist rolls turning far at once is the mark of a jump to the other wrist solution. It
      // is reported only when the limit was exceeded, and the test uses unrounded values.
      info["wrist_flip"] = delta[3] > 90.0 && delta[5] > 90.0;
      return {std::nullopt, "discontinuity", std::move(info)};
    }
  }
  if (check_collision) {
    // With no collision model the list is empty, so the solution passes untested.
    const auto links = colliding_links(*best);
    if (!links.empty()) {
      nlohmann::ordered_json info = nlohmann::ordered_json::object();
      info["links"] = links;
      return {std::nullopt, "self_collision", std::move(info)};
    }
  }
  return {best, std::nullopt, nullptr};
}

// The short form of ik_ex: the reason for a refusal is dropped, while exceptions still reach the
// caller.
std::optional<Joints> KinematicsService::ik(std::span<const double> xyz_mm,
                                            std::span<const double> euler_xyz_deg,
                                            std::span<const double> seed_joints_deg) {
  return ik_ex(xyz_mm, euler_xyz_deg, seed_joints_deg).solution;
}

kinematics::LinearPathResult KinematicsService::linear_path_ex(std::span<const double> from_joints_deg,
                                                               std::span<const double> xyz_mm,
                                                               std::span<const double> euler_xyz_deg,
                                                               double step_size_mm,
                                                               const kinematics::ProgressCallback& on_step) {
  const auto* s = solver();
  if (!s) return {std::nullopt, "no_dll", nullptr};
  // Left empty without a collision model, which makes solve_linear_path accept each step it can
  // reach.
  kinematics::StepCheck step_check;
  if (options_.collision) {
    step_check = [model =
                      options_.collision](const Joints& joints) -> std::optional<kinematics::StepRefusal> {
      // The null extra adds nothing, so the refusal's info holds just the step and the total.
      if (model->check(joints)) return kinematics::StepRefusal{"self_collision", nullptr};
      return std::nullopt;
    };
  }
  // Held for the whole path, including each call of on_step, so a slow callback also delays IK
  // solves on other threads. Forward kinematics stays available meanwhile.
  std::lock_guard guard(lock_);
  return kinematics::solve_linear_path(*s, from_joints_deg, xyz_mm, euler_xyz_deg, "xyz", step_size_mm,
                                       kinematics::MAX_STEP_JOINT_DEG, step_check, on_step);
}

std::optional<std::vector<Joints>> KinematicsService::linear_path(std::span<const double> from_joints_deg,
                                                                  std::span<const double> xyz_mm,
                                                                  std::span<const double> euler_xyz_deg,
                                                                  double step_size_mm) {
  return linear_path_ex(from_joints_deg, xyz_mm, euler_xyz_deg, step_size_mm).path;
}

std::vector<std::string> KinematicsService::colliding_links(std::span<const double> joints_deg) {
  if (!options_.collision) return {};
  return options_.collision->colliding_links(joints_deg);
}

// Samples the straight line in joint space and reports the first sample that collides; step 0
// means the start itself does. An empty result can also mean that there is no collision model.
std::optional<nlohmann::ordered_json> KinematicsService::joint_move_collision(
    std::span<const double> from_deg, std::span<const double> to_deg) {
  if (!options_.collision) return std::nullopt;
  const Joints from = to_joints(from_deg), to = to_joints(to_deg);
  double widest = 0.0;
  for (int j = 0; j < JOINT_COUNT; ++j) widest = std::max(widest, std::abs(to[j] - from[j]));
  if (!std::isfinite(widest)) throw std::invalid_argument("joint angles must be finite numbers");
  // Rounding up keeps the widest joint's change per sample within the limit: 2.5 limits of travel
  // give 3 spans and 4 samples. At least one span means both ends are tested even when nothing
  // moves.
  const int spans = std::max(1, static_cast<int>(std::ceil(widest / MAX_JOINT_SAMPLE_DEG)));
  for (int i = 0; i <= spans; ++i) {
    Joints q{};
    // The last sample takes the target itself, so rounding in the interpolation cannot shift it.
    for (int j = 0; j < JOINT_COUNT; ++j) q[j] = i == spans ? to[j] : from[j] + (to[j] - from[j]) * i / spans;
    if (!options_.collision->check(q)) continue;
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["step"] = i;
    info["total"] = spans + 1;
    info["links"] = colliding_links(q);
    return info;
  }
  return std::nullopt;
}

namespace {

struct SharedPlaces {
  std::mutex lock;
  ServicePlaces places;
};
SharedPlaces& shared_places() {
  static auto* p = new SharedPlaces;  // never destroyed: read by late worker threads
  return *p;
}

}  // namespace

// The shared service asks for its library path once, when its solver is created, so a library path
// set after that has no effect on it.
void set_service_places(ServicePlaces p) {
  SharedPlaces& s = shared_places();
  std::lock_guard guard(s.lock);
  s.places = std::move(p);
}

// The place is looked up when the model asks for it, not when the model is built. The asset_root
// callback runs with the places lock held and must not call set_service_places, which would wait
// on the same mutex.
SelfCollisionModel& shared_collision_model() {
  static SelfCollisionModel model(SelfCollisionOptions{[] {
                                                         SharedPlaces& s = shared_places();
                                                         std::lock_guard guard(s.lock);
                                                         return s.places.asset_root
                                                                    ? s.places.asset_root()
                                                                    : app_paths::resource_dir() / "web";
                                                       },
                                                       {}});
  return model;
}

// The collision model is built while this service's arguments are evaluated, so it is finished
// first and destroyed after the service that points to it.
KinematicsService& kinematics_service() {
  static KinematicsService service(KinematicsServiceOptions{[] {
                                                              SharedPlaces& s = shared_places();
                                                              std::lock_guard guard(s.lock);
                                                              return s.places.library_path
                                                                         ? s.places.library_path()
                                                                         : default_library_path();
                                                            },
                                                            {},
                                                            &shared_collision_model()});
  return service;
}

// ---------------------------------------------------------------------------

double motor_move_time(double d, double v_rpm) {
  // A motor with nothing to travel adds no time, and a speed that is zero, negative or NaN never
  // reaches the time formula.
  if (d == 0 || !(v_rpm > 0)) return 0.0;
  return valdris::reCalculateTime(d, ACC_FAKE, v_rpm);
}

// The motors move together, so the slowest one sets the duration.
double joint_move_duration(std::span<const double> from_deg, std::span<const double> to_deg,
                           double speed_ratio) {
  require_six(from_deg, "from_deg");
  require_six(to_deg, "to_deg");
  // The floor keeps the speed above zero: a ratio of 0 is timed as 0.1.
  const double ratio = std::clamp(speed_ratio, 0.1, 1.0);
  double t = 0.0;
  for (int j = 0; j < JOINT_COUNT; ++j) {
    // Joint degrees become motor degrees; with a ratio of 50, a joint change of 10 is 500 at the
    // motor.
    const double d = std::abs(to_deg[j] - from_deg[j]) * MOTOR_RATIOS[j];
    t = std::max(t, motor_move_time(d, MOTORS_MAX_SPEED[j] * ratio));
  }
  return t;
}

// Gives the ramp time in seconds for each motor when all share one duration. Motors that stand
// still, or a duration that is not positive, keep 0.
Joints joint_move_ramps(std::span<const double> from_deg, std::span<const double> to_deg, double duration_s) {
  require_six(from_deg, "from_deg");
  require_six(to_deg, "to_deg");
  Joints ramps{};
  if (!(duration_s > 0)) return ramps;
  // One rpm is 6 degrees per second, so this is the acceleration in motor degrees per second
  // squared.
  const double a_deg = 6 * valdris::ramp_rpm_per_s(ACC_FAKE);
  for (int j = 0; j < JOINT_COUNT; ++j) {
    const double d = std::abs(to_deg[j] - from_deg[j]) * MOTOR_RATIOS[j];
    if (!(d > 0)) continue;
    // The fallback is the peak of a move that speeds up for half the time and slows down for the
    // other half. With a_deg = 600 and 2 seconds it is 600, a ramp of 1 second.
    const double peak =
        valdris::synchronised_peak_speed(d, duration_s, a_deg).value_or(a_deg * duration_s / 2);
    // Capped at half the duration so that speeding up and slowing down both fit.
    ramps[j] = std::min(peak / a_deg, duration_s / 2);
  }
  return ramps;
}

// One time for each row, the first being the way from from_deg to path[0]. Steps are timed at
// constant speed with no ramps, and an empty path gives an empty list.
std::vector<double> linear_path_step_times(std::span<const double> from_deg, std::span<const Joints> path) {
  Joints prev = to_joints(from_deg);
  std::vector<double> times;
  times.reserve(path.size());
  for (const Joints& row : path) {
    double t = 0.0;
    for (int j = 0; j < JOINT_COUNT; ++j) {
      // The factor 6 turns rpm into degrees per second. With a ratio of 50 and a limit of 500 rpm,
      // a joint change of 6 is 300 motor degrees at 3000 per second, so 0.1 s.
      t = std::max(t, std::abs(row[j] - prev[j]) * MOTOR_RATIOS[j] / (MOTORS_MAX_LINEAR_SPEED[j] * 6));
    }
    times.push_back(t);
    prev = row;
  }
  return times;
}

std::vector<double> linear_path_cum_times(std::span<const double> from_deg, std::span<const Joints> path) {
  auto times = linear_path_step_times(from_deg, path);
  // Summing in place is allowed: 0.1, 0.2, 0.3 become 0.1, 0.3, 0.6, each the time at which its
  // row is reached.
  std::partial_sum(times.begin(), times.end(), times.begin());
  return times;
}

double linear_path_duration(std::span<const double> from_deg, std::span<const Joints> path) {
  const auto times = linear_path_step_times(from_deg, path);
  // The start value must be 0.0; an integer 0 would make the sum an integer and cut off the
  // fractions.
  return std::accumulate(times.begin(), times.end(), 0.0);
}

}  // namespace quorvel::robot_model

// Straight-line Cartesian paths of the tool.
//
// solve_linear_path interpolates the pose from the forward kinematics of a
// start configuration to a target pose in small steps, solves the IK of every
// step, keeps at each step the solution nearest the previous one (re-splitting
// the two wrist rolls near the wrist singularity), and refuses the path when
// two neighbouring steps lie too far apart in joint space.
//
// Joint values are joint angles in degrees; positions at this interface are
// millimetres, inside the poses metres. Nothing here keeps state: calls may
// run on many threads at once as far as the given solver allows (an
// IKFastSolver does). Nothing is printed; refusals are results, errors
// (std::invalid_argument and the solver's own) reach the caller unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include "common/json.h"

#include "ik_solver/mervane.h"
#include "kinematics/pose_math.h"

namespace quorvel::kinematics {

using ik_solver::IKFastSolver;
using ik_solver::JOINT_OFFSETS_DEG;
using ik_solver::Joints;

inline constexpr double DEFAULT_STEP_SIZE_MM = 4.0;
// Default continuity limit: largest change of any joint between two steps.
inline constexpr double MAX_STEP_JOINT_DEG = 20.0;
// Largest size of one Euler angle of a pose target, degrees: one full turn
// either way writes every orientation, so anything beyond is a wrong value.
inline constexpr double MAX_EULER_ANGLE_DEG = 360.0;

namespace detail {
inline constexpr double SINGULARITY_EPS_DEG = 2.0;  // band around the solver zero of joint 5
inline constexpr std::array<std::size_t, 2> WRIST_ROLL_IDX = {3, 5};  // joints 4 and 6
inline constexpr std::size_t WRIST_PITCH_IDX = 4;                     // joint 5
inline constexpr double PROJECTION_TOL_MM = 0.1;   // position error allowed after a re-split
inline constexpr double PROJECTION_TOL_DEG = 0.1;  // orientation error allowed after a re-split

// ((x + 180) mod 360) - 180 with the floored modulo: [-180, 180).
double wrap180(double x);
}  // namespace detail

// A step check's refusal: the reason becomes the path's reason, the members
// of extra (an object, or null) are added to its info.
struct StepRefusal {
  std::string reason;
  nlohmann::ordered_json extra;
};
// Called with each step's chosen solution; nullopt accepts it.
using StepCheck = std::function<std::optional<StepRefusal>(const Joints&)>;
// Called after each accepted step with (steps accepted so far, step count).
using ProgressCallback = std::function<void(std::size_t, std::size_t)>;

// Success: path holds the steps (first: start pose, last: target), reason and
// info are empty. Failure: no path; reason "no_solution", "discontinuity" or
// the step check's reason; info an object with "step" (0-based) and "total",
// for a discontinuity also "joints", "deltas_deg", "max_delta_deg", "prev",
// "next" and "wrist_flip" (in that order).
struct LinearPathResult {
  std::optional<std::vector<Joints>> path;
  std::optional<std::string> reason;
  nlohmann::ordered_json info;  // null on success
};

// True when joint 5 lies strictly within 2 degrees of its solver zero.
bool near_wrist_singularity(const Joints& joints_deg);

// sol, or, when joint 5 of sol is in the singularity band, sol with the sum of
// its wrist rolls kept and its change from the seed split evenly between them.
// With a target given, the re-split is kept only when its FK reaches the
// target within 0.1 mm and 0.1 degrees; without one it is returned unchecked.
Joints resolve_wrist_redundancy(const IKFastSolver& solver, const Joints& sol, const Joints& seed_joints_deg,
                                const std::optional<Eigen::Vector3d>& target_xyz_mm = std::nullopt,
                                const std::optional<Eigen::Matrix3d>& target_R = std::nullopt);

// The solution nearest reference by Euclidean distance in degrees; of equal
// distances the first wins. nullopt when there is none.
std::optional<Joints> nearest_solution(std::span<const Joints> solutions, const Joints& reference);

// The (re-split) solution nearest the seed by Euclidean distance in degrees;
// of equal distances the first wins. nullopt when there is none.
std::optional<Joints> select_nearest(const IKFastSolver& solver, std::span<const Joints> solutions,
                                     const Joints& seed_joints_deg,
                                     const std::optional<Eigen::Vector3d>& target_xyz_mm = std::nullopt,
                                     const std::optional<Eigen::Matrix3d>& target_R = std::nullopt);

// The rotation of three Euler angles in degrees, multiplied onto `onto`
// (when given) one elementary rotation after the other: mode "xyz" is
// Rz(r2)*Ry(r1)*Rx(r0), "zyx" Rx(r2)*Ry(r1)*Rz(r0), compared exactly;
// nothing for any other mode. rotation_degrees holds at least three values;
// a finite angle beyond MAX_EULER_ANGLE_DEG either way throws
// std::invalid_argument (the pose move and the straight line share this rule).
std::optional<SE3> euler_rotation(std::span<const double> rotation_degrees, std::string_view mode,
                                  const SE3* onto = nullptr);

// Target pose in metres from millimetres and the first three of
// rotation_degrees: "xyz" is Rz(r2)*Ry(r1)*Rx(r0), "zyx" Rx(r2)*Ry(r1)*Rz(r0);
// the mode is compared exactly.
SE3 target_se3(std::span<const double> xyz_mm, std::span<const double> rotation_degrees,
               std::string_view rotation_mode = "xyz");

// from_joints_deg: six joint angles; xyz_mm: three values; rotation_degrees:
// at least three. An absent max_step_joint_deg switches the continuity test
// off. A zero step size is an error; a negative one gives two steps.
LinearPathResult solve_linear_path(const IKFastSolver& solver, std::span<const double> from_joints_deg,
                                   std::span<const double> xyz_mm, std::span<const double> rotation_degrees,
                                   std::string_view rotation_mode = "xyz",
                                   double step_size_mm = DEFAULT_STEP_SIZE_MM,
                                   std::optional<double> max_step_joint_deg = MAX_STEP_JOINT_DEG,
                                   const StepCheck& step_check = {},
                                   const ProgressCallback& progress_cb = {});

}  // namespace quorvel::kinematics

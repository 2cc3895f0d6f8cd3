/*
 * Turns a straight tool move into a list of joint sets. solve_linear_path takes the start pose
 * from forward kinematics, interpolates towards the goal, solves each pose and keeps the solution
 * nearest to the joints of the step before, so the choice at one step shapes the next. Near the
 * wrist singularity the solutions are first moved closer to those joints. The first step without a
 * solution, refused by the caller's check or jumping too far ends the run with a reason and
 * details instead of a path. Targets arrive in millimetres, while the solver works in metres.
 */
#include "kinematics/linear_ik_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "common/angles.h"
#include "common/py_format.h"
#include "common/rounding.h"

namespace quorvel::kinematics {
namespace {

// For reports only; the comparisons in discontinuity use the unrounded values.
nlohmann::ordered_json rounded(const Joints& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (double v : values) out.push_back(round_to(v, 1));
  return out;
}

// Step count of a line of distance_mm: the whole part of distance / step, at
// least 2.
int step_count(double distance_mm, double step_size_mm) {
  if (!std::isfinite(step_size_mm)) throw std::invalid_argument("step_size_mm must be a finite number");
  if (step_size_mm == 0.0) throw std::invalid_argument("step_size_mm must not be zero");
  const double steps = std::trunc(distance_mm / step_size_mm);
  // Written as a negation so that NaN is refused too. Casting a value beyond the int range would
  // be undefined behaviour.
  if (!(steps < std::numeric_limits<int>::max())) {
    throw std::invalid_argument("step_size_mm is too small for a line of this length");
  }
  // The minimum of 2 gives the line both its ends and keeps the division by n - 1 in
  // solve_linear_path away from zero.
  return std::max(2, static_cast<int>(steps));
}

// The "discontinuity" info when some joint changes by more than limit between
// prev and next, else null.
nlohmann::ordered_json discontinuity(const Joints& prev, const Joints& next, double limit, int step,
                                     int total) {
  Joints delta{};
  // A plain difference, not the shorter way round: going from 359 to 1 counts as 358 degrees of
  // travel.
  for (std::size_t k = 0; k < delta.size(); ++k) delta[k] = std::abs(next[k] - prev[k]);
  const double worst = *std::max_element(delta.begin(), delta.end());
  // A change of exactly the limit is still accepted.
  if (!(worst > limit)) return nullptr;
  nlohmann::ordered_json joints = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < delta.size(); ++k) {
    if (delta[k] > limit) joints.push_back(k);
  }
  // wrist_flip needs both roll joints to move by more than 90 degrees, whatever the limit is.
  const auto [roll_a, roll_b] = detail::WRIST_ROLL_IDX;
  return {{"step", step},
          {"total", total},
          {"joints", joints},
          {"deltas_deg", rounded(delta)},
          {"max_delta_deg", round_to(worst, 1)},
          {"prev", rounded(prev)},
          {"next", rounded(next)},
          {"wrist_flip", delta[roll_a] > 90 && delta[roll_b] > 90}};
}

}  // namespace

double detail::wrap180(double x) {
  // The result lies in [-180, 180): 190 shifts to 370, leaves 10 and returns -170, while 180
  // itself returns -180.
  const double shifted = x + 180.0;
  // Inside the open turn the floored remainder is the value itself.
  if (shifted > 0.0 && shifted < 360.0) return shifted - 180.0;
  return floor_mod(shifted, 360.0) - 180.0;
}

bool near_wrist_singularity(const Joints& joints_deg) {
  // Measured from the joint's solver zero and wrapped, since angles come in as 0 to 360: with an
  // offset of 0, a pitch of 359.9 is -0.1 and not far away.
  const double raw =
      detail::wrap180(joints_deg[detail::WRIST_PITCH_IDX] - JOINT_OFFSETS_DEG[detail::WRIST_PITCH_IDX]);
  return std::abs(raw) < detail::SINGULARITY_EPS_DEG;
}

Joints resolve_wrist_redundancy(const IKFastSolver& solver, const Joints& sol, const Joints& seed_joints_deg,
                                const std::optional<Eigen::Vector3d>& target_xyz_mm,
                                const std::optional<Eigen::Matrix3d>& target_R) {
  if (!near_wrist_singularity(sol)) return sol;
  const auto [a, b] = detail::WRIST_ROLL_IDX;
  const Joints& seed = seed_joints_deg;
  const double seed_total = seed[a] + seed[b];
  const double total = seed_total + detail::wrap180(sol[a] + sol[b] - seed_total);
  // Near the singularity the sum of the two rolls is what matters, so the sum is kept up to whole
  // turns and its change is split evenly. Seed rolls 10 and 20 with solution rolls 100 and 300:
  // 400 - 30 wraps to 10, each roll moves by 5, giving 15 and 25, whose sum 40 is 400 less one
  // turn.
  const double delta = (total - seed_total) / 2;
  Joints candidate = sol;
  candidate[a] = seed[a] + delta;
  candidate[b] = seed[b] + delta;
  // Without both parts of the target there is nothing to compare with, so the candidate goes back
  // unverified.
  if (!target_xyz_mm || !target_R) return candidate;

  // The trade between the rolls is exact only at the singularity itself, so forward kinematics
  // measures how far the candidate strays from the target.
  const ik_solver::FkPose fk = solver.quorvel_ikfast_fk(candidate);
  const double pos_err_mm = (1000.0 * fk.position - *target_xyz_mm).norm();
  const double cos_err = ((fk.rotation.transpose() * *target_R).trace() - 1.0) / 2.0;
  // Rounding can push the cosine just past 1, where acos gives NaN; the test below would then
  // reject a candidate that fits perfectly.
  const double rot_err_deg = std::acos(std::clamp(cos_err, -1.0, 1.0)) * RAD_TO_DEG;
  if (pos_err_mm < detail::PROJECTION_TOL_MM && rot_err_deg < detail::PROJECTION_TOL_DEG) {
    return candidate;
  }
  return sol;
}

namespace {

// The nearest candidate so far by Euclidean distance in degrees; a later one
// replaces it only when strictly nearer, so of equal distances the first wins.
class Nearest {
 public:
  explicit Nearest(const Joints& reference) : reference_(reference) {}

  void offer(const Joints& candidate) {
    double sq = 0;
    for (std::size_t k = 0; k < candidate.size(); ++k) {
      const double d = candidate[k] - reference_[k];
      sq += d * d;
    }
    const double distance = std::sqrt(sq);
    // Starting from infinity, the first finite distance is taken; a NaN distance is never less, so
    // such a candidate is passed over.
    if (distance < best_distance_) {
      best_distance_ = distance;
      best_ = candidate;
    }
  }

  const std::optional<Joints>& best() const { return best_; }

 private:
  // Held by reference, so the reference joints must outlive this object.
  const Joints& reference_;
  std::optional<Joints> best_;
  double best_distance_ = std::numeric_limits<double>::infinity();
};

}  // namespace

std::optional<Joints> nearest_solution(std::span<const Joints> solutions, const Joints& reference) {
  Nearest nearest(reference);
  for (const Joints& candidate : solutions) nearest.offer(candidate);
  return nearest.best();
}

std::optional<Joints> select_nearest(const IKFastSolver& solver, std::span<const Joints> solutions,
                                     const Joints& seed_joints_deg,
                                     const std::optional<Eigen::Vector3d>& target_xyz_mm,
                                     const std::optional<Eigen::Matrix3d>& target_R) {
  Nearest nearest(seed_joints_deg);
  for (const Joints& solution : solutions) {
    // Resolved before ranking, otherwise a solution with far-off rolls but the right sum would
    // lose to a worse one. The winner may therefore be a joint set that is not in solutions.
    nearest.offer(resolve_wrist_redundancy(solver, solution, seed_joints_deg, target_xyz_mm, target_R));
  }
  return nearest.best();
}

std::optional<SE3> euler_rotation(std::span<const double> rotation_degrees, std::string_view mode,
                                  const SE3* onto) {
  // Reads three angles without a length check; target_se3 makes sure of them before calling.
  const double r0 = rotation_degrees[0], r1 = rotation_degrees[1], r2 = rotation_degrees[2];
  for (const double r : {r0, r1, r2}) {
    // Non-finite values keep the elementary rotations' own error.
    if (std::isfinite(r) && std::fabs(r) > MAX_EULER_ANGLE_DEG) {
      throw std::invalid_argument("Euler angles must lie within -360 and 360 degrees, not " +
                                  format_double(r));
    }
  }
  SE3 first, second, third;
  // In both modes r2 goes into the leftmost factor, r1 into the middle and r0 into the rightmost;
  // the mode decides which elementary rotation takes r0 and which r2.
  if (mode == "zyx") {
    first = SE3::Rx(r2, "deg"), second = SE3::Ry(r1, "deg"), third = SE3::Rz(r0, "deg");
  } else if (mode == "xyz") {
    first = SE3::Rz(r2, "deg"), second = SE3::Ry(r1, "deg"), third = SE3::Rx(r0, "deg");
  } else {
    return std::nullopt;
  }
  // Left to right, onto the given pose, as the product is written.
  if (onto) return *onto * first * second * third;
  return first * second * third;
}

SE3 target_se3(std::span<const double> xyz_mm, std::span<const double> rotation_degrees,
               std::string_view rotation_mode) {
  if (xyz_mm.size() != 3) throw std::invalid_argument("xyz_mm must hold three values");
  if (rotation_degrees.size() < 3) {
    throw std::invalid_argument("rotation_degrees must hold three angles");
  }
  const SE3 translation =
      SE3::Tx(xyz_mm[0] / 1000.0) * SE3::Ty(xyz_mm[1] / 1000.0) * SE3::Tz(xyz_mm[2] / 1000.0);
  if (std::optional<SE3> pose = euler_rotation(rotation_degrees, rotation_mode, &translation)) return *pose;
  throw std::invalid_argument("rotation_mode must be 'zyx' or 'xyz'");
}

LinearPathResult solve_linear_path(const IKFastSolver& solver, std::span<const double> from_joints_deg,
                                   std::span<const double> xyz_mm, std::span<const double> rotation_degrees,
                                   std::string_view rotation_mode, double step_size_mm,
                                   std::optional<double> max_step_joint_deg, const StepCheck& step_check,
                                   const ProgressCallback& progress_cb) {
  // Also the check of from_joints_deg: a wrong length or a non-finite angle throws here, before
  // the copy into the fixed-size current below.
  const ik_solver::FkPose fk = solver.quorvel_ikfast_fk(from_joints_deg);
  const SE3 start = SE3::Rt(trnorm(fk.rotation), fk.position);
  const SE3 goal = target_se3(xyz_mm, rotation_degrees, rotation_mode);
  // A NaN limit would never compare as exceeded and would silently switch the jump check off.
  if (max_step_joint_deg && !std::isfinite(*max_step_joint_deg)) {
    throw std::invalid_argument("max_step_joint_deg must be a finite number");
  }

  // Only the translation counts, so a pure turn in place has length 0 and gets the minimum of two
  // poses.
  const double distance_mm = 1000.0 * (goal.t() - start.t()).norm();
  const int n = step_count(distance_mm, step_size_mm);

  Joints current{};
  std::copy(from_joints_deg.begin(), from_joints_deg.end(), current.begin());
  std::vector<Joints> path;
  path.reserve(n);
  // n counts poses, both ends included, so there are n - 1 gaps: 100 mm with a step of 20 gives 5
  // poses 25 mm apart.
  const double dt = 1.0 / (n - 1);
  for (int i = 0; i < n; ++i) {
    // The last pose uses exactly 1, as i * dt may miss it by rounding and the path would end
    // beside the goal.
    const double t = i == n - 1 ? 1.0 : i * dt;
    const SE3 pose = start.interp(goal, t);
    const Eigen::Matrix3d R = pose.R();
    const std::vector<Joints> solutions = solver.quorvel_ikfast_ik_from_R(pose.t(), R);
    const std::optional<Joints> sol =
        select_nearest(solver, solutions, current, Eigen::Vector3d(1000.0 * pose.t()), R);
    if (!sol) return {std::nullopt, "no_solution", {{"step", i}, {"total", n}}};

    if (step_check) {
      // Asked before the jump check, so when both would stop the step the caller's reason is the
      // one reported.
      if (std::optional<StepRefusal> refusal = step_check(*sol)) {
        nlohmann::ordered_json info = {{"step", i}, {"total", n}};
        if (refusal->extra.is_object()) {
          // Extra entries are written last, so a key named step or total replaces the value set
          // above.
          for (const auto& [key, value] : refusal->extra.items()) info[key] = value;
        }
        return {std::nullopt, refusal->reason, std::move(info)};
      }
    }
    if (max_step_joint_deg) {
      // At step 0 current still holds the starting joints, so a jump from the real start into the
      // first solution is caught as well.
      nlohmann::ordered_json info = discontinuity(current, *sol, *max_step_joint_deg, i, n);
      if (!info.is_null()) return {std::nullopt, "discontinuity", std::move(info)};
    }
    path.push_back(*sol);
    // Becomes the seed of the next step, which keeps the path on one arm configuration where the
    // solutions allow it.
    current = *sol;
    if (progress_cb) progress_cb(static_cast<std::size_t>(i) + 1, static_cast<std::size_t>(n));
  }
  return {std::move(path), std::nullopt, nullptr};
}

}  // namespace quorvel::kinematics

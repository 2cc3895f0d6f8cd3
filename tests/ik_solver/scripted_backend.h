// IK backends for tests: stand-ins for libmervane behind IKFastSolver.
//
// ScriptedBackend answers FK and IK through functions a test sets and records
// what the binding passed. ToyArm is a small analytic arm with a spherical
// wrist: position = 0.1 m per radian of joints 1-3, rotation =
// Rz(a4) * Ry(a5) * Rz(a6), so joint 5 at its solver zero is a true wrist
// singularity where only the sum of the two rolls matters.
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

#include <Eigen/Geometry>

#include "ik_solver/mervane.h"

namespace quorvel::testing {

using ik_solver::JOINT_OFFSETS_DEG;
using ik_solver::Joints;
using ik_solver::SolverAngles;

// The solver angle (rad) whose conversion back to joint degrees gives deg
// exactly, so scripted joint values survive the binding unchanged.
inline double exact_solver_angle(double deg, double offset_deg) {
  const double to_rad = std::numbers::pi / 180.0, to_deg = 180.0 / std::numbers::pi;
  const double guess = (deg - offset_deg) * to_rad;
  double up = guess, down = guess;
  for (int i = 0; i < 64; ++i) {
    if (up * to_deg + offset_deg == deg) return up;
    if (down * to_deg + offset_deg == deg) return down;
    up = std::nextafter(up, 10.0);
    down = std::nextafter(down, -10.0);
  }
  return guess;
}

inline SolverAngles exact_solver_angles(const Joints& deg) {
  SolverAngles rad(deg.size());
  for (std::size_t i = 0; i < deg.size(); ++i) rad[i] = exact_solver_angle(deg[i], JOINT_OFFSETS_DEG[i]);
  return rad;
}

inline Eigen::Matrix3d from_row_major(const double* r) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(r);
}

inline void write_row_major(const Eigen::Vector3d& t, const Eigen::Matrix3d& R, double* translation,
                            double* rotation) {
  for (int i = 0; i < 3 && translation != nullptr; ++i) translation[i] = t[i];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation[3 * r + c] = R(r, c);
  }
}

class ScriptedBackend : public ik_solver::IkBackend {
 public:
  using FkFn = std::function<void(const std::vector<double>& joints, Eigen::Vector3d& t, Eigen::Matrix3d& R)>;
  using IkFn = std::function<std::vector<SolverAngles>(const Eigen::Vector3d& t, const Eigen::Matrix3d& R)>;

  int num_joints = 6;
  FkFn fk = [](const std::vector<double>&, Eigen::Vector3d& t, Eigen::Matrix3d& R) {
    t.setZero();
    R.setIdentity();
  };
  IkFn ik = [](const Eigen::Vector3d&, const Eigen::Matrix3d&) { return std::vector<SolverAngles>{}; };
  std::optional<int> reported_count;   // count written instead of the true one
  std::optional<int> reported_result;  // result returned instead of the true one

  // What the binding passed, call by call.
  mutable std::vector<std::vector<double>> fk_inputs;
  mutable std::vector<Eigen::Vector3d> ik_translations;
  mutable std::vector<Eigen::Matrix3d> ik_rotations;

  int get_num_joints() const override { return num_joints; }

  void compute_fk(const double* joints, double* translation, double* rotation) const override {
    fk_inputs.emplace_back(joints, joints + num_joints);
    Eigen::Vector3d t;
    Eigen::Matrix3d R;
    fk(fk_inputs.back(), t, R);
    write_row_major(t, R, translation, rotation);
  }

  int compute_ik(const double* translation, const double* rotation, double* solutions,
                 int* count) const override {
    ik_translations.emplace_back(translation[0], translation[1], translation[2]);
    ik_rotations.push_back(from_row_major(rotation));
    const std::vector<SolverAngles> sols = ik(ik_translations.back(), ik_rotations.back());
    const std::size_t rows = std::min<std::size_t>(sols.size(), ik_solver::MAX_IK_SOLUTIONS);
    for (std::size_t i = 0; i < rows; ++i) {
      for (int k = 0; k < num_joints; ++k) solutions[i * num_joints + k] = sols[i][k];
    }
    *count = reported_count.value_or(static_cast<int>(rows));
    return reported_result.value_or(rows > 0 ? 1 : 0);
  }

  void rot_to_quat(const double* rotation, double* q) const override {
    const Eigen::Quaterniond quat(from_row_major(rotation));
    q[0] = quat.w(), q[1] = quat.x(), q[2] = quat.y(), q[3] = quat.z();
  }

  void quat_to_rot(const double* q, double* rotation) const override {
    const Eigen::Quaterniond quat(q[0], q[1], q[2], q[3]);
    write_row_major(Eigen::Vector3d::Zero(), quat.toRotationMatrix(), nullptr, rotation);
  }
};

// The toy arm of the header comment, as FK and IK functions.
struct ToyArm {
  static constexpr double METRES_PER_RAD = 0.1;

  static Eigen::Matrix3d wrist(double a4, double a5, double a6) {
    using Eigen::AngleAxisd;
    using Eigen::Vector3d;
    return (AngleAxisd(a4, Vector3d::UnitZ()) * AngleAxisd(a5, Vector3d::UnitY()) *
            AngleAxisd(a6, Vector3d::UnitZ()))
        .toRotationMatrix();
  }

  static void fk(const std::vector<double>& a, Eigen::Vector3d& t, Eigen::Matrix3d& R) {
    t = METRES_PER_RAD * Eigen::Vector3d(a[0], a[1], a[2]);
    R = wrist(a[3], a[4], a[5]);
  }

  // Both wrist branches (pitch positive first); one solution at the
  // singularity, with the whole roll on joint 4.
  static std::vector<SolverAngles> ik(const Eigen::Vector3d& t, const Eigen::Matrix3d& R) {
    const Eigen::Vector3d arm = t / METRES_PER_RAD;
    if (arm.cwiseAbs().maxCoeff() > std::numbers::pi) return {};
    const double s5 = std::hypot(R(0, 2), R(1, 2));
    if (s5 < 1e-9) {
      return {{arm[0], arm[1], arm[2], std::atan2(R(1, 0), R(0, 0)), 0.0, 0.0}};
    }
    const double a5 = std::atan2(s5, R(2, 2));
    const double a4 = std::atan2(R(1, 2), R(0, 2));
    const double a6 = std::atan2(R(2, 1), -R(2, 0));
    auto flip = [](double a) { return a > 0 ? a - std::numbers::pi : a + std::numbers::pi; };
    return {{arm[0], arm[1], arm[2], a4, a5, a6}, {arm[0], arm[1], arm[2], flip(a4), -a5, flip(a6)}};
  }

  static std::shared_ptr<ScriptedBackend> backend() {
    auto b = std::make_shared<ScriptedBackend>();
    b->fk = fk;
    b->ik = ik;
    return b;
  }
};

}  // namespace quorvel::testing

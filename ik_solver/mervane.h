// IKFastSolver: the controller's only door to the IK library libmervane.
//
// It loads the library by path at run time, binds its five C entry points and
// offers two layers:
//   - library units: forward kinematics of solver angles (rad) and all IK
//     solutions of a pose in metres (compute_fk, compute_ik);
//   - robot units: the same in joint degrees, with the joint offsets applied,
//     angles wrapped into [0, 360) and IK solutions filtered to JOINT_RANGES
//     (quorvel_ikfast_fk, quorvel_ikfast_ik_from_R).
//
// Solver angle (rad) = radians(joint angle - JOINT_OFFSETS_DEG).
//
// An IKFastSolver holds nothing mutable after construction: every call uses
// arrays of its own, so one instance may be called from many threads at once.
// Copies share the loaded library, which stays loaded while any copy lives.
//
// Errors are exceptions: std::invalid_argument for bad input (wrong lengths
// or shapes, non-finite numbers), LibraryNotFoundError and LibraryLoadError
// at construction. Nothing is printed.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "arm/arm_description.h"

namespace quorvel::ik_solver {

inline constexpr int NUM_ROBOT_JOINTS = arm::JOINT_COUNT;

// Joint angle of each joint, degrees, at which its solver angle is zero.
using arm::JOINT_OFFSETS_DEG;

// Limits of the inverse direction, degrees, both ends allowed.
using arm::JOINT_RANGES;
using arm::JointRange;

// Room for this many solutions in the IK result buffer; the library never
// reports more.
inline constexpr int MAX_IK_SOLUTIONS = 8;

// Six joint angles in degrees (robot joint frame).
using Joints = std::array<double, NUM_ROBOT_JOINTS>;

// No library file at any path of the search list.
class LibraryNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file exists (or was named) but could not be loaded or lacks an entry
// point; the text names the file (and the entry point), then the platform
// loader's own reason.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The five entry points of the library, as seen by the binding. Arrays are
// owned by the caller; rotations are 3x3 row-major, positions in metres,
// angles in solver radians. The loaded library is one implementation; tests
// put a scripted one behind the binding.
class IkBackend {
 public:
  virtual ~IkBackend() = default;
  virtual int get_num_joints() const = 0;
  virtual void compute_fk(const double* joints, double* translation, double* rotation) const = 0;
  // Writes at most MAX_IK_SOLUTIONS rows of get_num_joints() angles; returns
  // 0 (and count 0) when there is no solution.
  virtual int compute_ik(const double* translation, const double* rotation, double* solutions,
                         int* count) const = 0;
  virtual void rot_to_quat(const double* rotation, double* quaternion_wxyz) const = 0;
  virtual void quat_to_rot(const double* quaternion_wxyz, double* rotation) const = 0;
};

// Forward kinematics result: tool flange pose in the base frame.
struct FkPose {
  Eigen::Vector3d position;  // metres
  Eigen::Matrix3d rotation;
};

// Solver angles (rad) of one IK solution, get_num_joints() values.
using SolverAngles = std::vector<double>;

class IKFastSolver {
 public:
  // Loads the library from library_path, or, when absent, from the first path
  // of library_search_paths() that exists (LibraryNotFoundError when none
  // does). A load failure throws LibraryLoadError.
  explicit IKFastSolver(const std::optional<std::string>& library_path = std::nullopt);
  // Binds an already loaded (or scripted) set of entry points.
  explicit IKFastSolver(std::shared_ptr<const IkBackend> backend);

  int num_joints() const { return num_joints_; }

  // Library units.
  FkPose compute_fk(std::span<const double> joint_angles) const;
  std::vector<SolverAngles> compute_ik(const Eigen::Vector3d& position,
                                       const Eigen::Matrix3d& rotation) const;
  std::vector<SolverAngles> compute_ik(const Eigen::Vector3d& position,
                                       const Eigen::Vector4d& quaternion_wxyz) const;
  // Position and rotation of dynamic shape (from a client's request): the
  // position must hold 3 values, the rotation be 3x3 or a quaternion of 4
  // values (a 4x1 or 1x4 matrix).
  std::vector<SolverAngles> compute_ik(std::span<const double> position,
                                       const Eigen::MatrixXd& rotation) const;
  // Any other rotation expression (Identity(), a block, a product): 3x3 and
  // 4-vector shapes go to the overloads above, dynamic ones are checked.
  template <typename Derived>
  std::vector<SolverAngles> compute_ik(const Eigen::Vector3d& position,
                                       const Eigen::MatrixBase<Derived>& rotation) const {
    constexpr int rows = Derived::RowsAtCompileTime, cols = Derived::ColsAtCompileTime;
    if constexpr (rows == 3 && cols == 3) {
      return compute_ik(position, Eigen::Matrix3d(rotation));
    } else if constexpr (rows * cols == 4 && (rows == 1 || cols == 1)) {
      return compute_ik(position, Eigen::Vector4d(rotation.reshaped()));
    } else {
      return compute_ik(std::span<const double>(position.data(), 3), Eigen::MatrixXd(rotation));
    }
  }
  Eigen::Vector4d rot_to_quat(const Eigen::Matrix3d& rotation) const;
  Eigen::Matrix3d quat_to_rot(const Eigen::Vector4d& quaternion_wxyz) const;

  // Robot units: six joint angles in degrees.
  FkPose quorvel_ikfast_fk(std::span<const double> degrees_list) const;
  // Solutions within JOINT_RANGES, in the library's order (duplicates kept).
  std::vector<Joints> quorvel_ikfast_ik_from_R(const Eigen::Vector3d& xyz,
                                               const Eigen::Matrix3d& rotation_matrix) const;

 private:
  std::vector<SolverAngles> solve(const double* translation, const double* rotation) const;
  // The checks of solve and the library's call into the caller's buffer of
  // MAX_IK_SOLUTIONS rows; returns the number of rows it holds.
  int solve_rows(const double* translation, const double* rotation, std::span<double> buffer) const;

  std::shared_ptr<const IkBackend> lib_;
  int num_joints_ = 0;
};

// Library file names of this platform, as listed in the not-found message.
std::vector<std::string> library_names();
// Paths tried when no path is given, in order (relative ones against the
// current directory).
std::vector<std::string> library_search_paths();
// The program's own copy of the library, seen from the folder that holds one
// of the program's binaries (install_layout.h): ik_solver/ in that folder (a
// build tree's lib/, or beside the program on Windows), in ../lib/ (a build
// tree's programs in bin/), or in the installed resource folder. The first
// that exists; the installed place when none does, so that a load names
// where the file belongs.
std::filesystem::path shipped_library_path(const std::filesystem::path& binary_dir);
// The same, seen from the folder of the binary that holds this binding.
std::filesystem::path shipped_library_path();
// The first candidate that exists; LibraryNotFoundError
// "Could not find <names>. Please specify library_path explicitly." otherwise.
std::string find_library_path(const std::vector<std::string>& candidates);

}  // namespace quorvel::ik_solver

/*
 * Finds and loads the mervane shared library and calls its kinematics in solver radians or in
 * robot joint degrees. Construction picks a path, binds the entry points in LoadedLibrary and
 * reads the joint count, which later sizes and strides the solution rows. Both IK layers go
 * through solve_rows, which checks the pose, calls the library and returns how many rows of the
 * caller's buffer may be read. One layer copies those rows into vectors, the other converts them
 * to degrees and drops those outside the joint ranges. Rotations cross the border as row-major
 * arrays, as Eigen stores column-major by default.
 */
#include "ik_solver/mervane.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <utility>

#include "common/angles.h"
#include "common/install_layout.h"
#include "common/shared_library.h"

namespace quorvel::ik_solver {
namespace {

// The library's five entry points, bound once at load time.
class LoadedLibrary final : public IkBackend {
 public:
  // The function try block covers the member initialiser too, so a failed open and a missing entry
  // point both leave as LibraryLoadError.
  explicit LoadedLibrary(const std::string& path) try : library_(SharedLibrary::open(path)) {
    bind(get_num_joints_, "ikfast_get_num_joints");
    bind(compute_fk_, "ikfast_compute_fk");
    bind(compute_ik_, "ikfast_compute_ik");
    bind(rot_to_quat_, "ikfast_rot_to_quat");
    bind(quat_to_rot_, "ikfast_quat_to_rot");
  } catch (const SharedLibraryError& e) {
    throw LibraryLoadError(e.what());
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  int get_num_joints() const override { return get_num_joints_(); }
  void compute_fk(const double* j, double* t, double* r) const override { compute_fk_(j, t, r); }
  int compute_ik(const double* t, const double* r, double* s, int* n) const override {
    return compute_ik_(t, r, s, n);
  }
  void rot_to_quat(const double* r, double* q) const override { rot_to_quat_(r, q); }
  void quat_to_rot(const double* q, double* r) const override { quat_to_rot_(q, r); }

 private:
  template <typename Fn>
  void bind(Fn*& fn, const char* name) {
    // Fn is deduced from the pointer field, int() for get_num_joints_, so the field's type must
    // match the library's C signature; a lookup by name cannot check it.
    fn = library_.function<Fn>(name);
  }

  // Declared before the pointers, which lead into the loaded library and are valid only while it
  // stays loaded.
  SharedLibrary library_;
  int (*get_num_joints_)() = nullptr;
  void (*compute_fk_)(const double*, double*, double*) = nullptr;
  int (*compute_ik_)(const double*, const double*, double*, int*) = nullptr;
  void (*rot_to_quat_)(const double*, double*) = nullptr;
  void (*quat_to_rot_)(const double*, double*) = nullptr;
};

// ---- checks and conversions -----------------------------------------------

void require_finite(std::span<const double> values, const char* what) {
  for (double v : values) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " must be finite numbers");
  }
}

// Row-major copy of a 3x3 matrix.
std::array<double, 9> row_major(const Eigen::Matrix3d& m) {
  std::array<double, 9> out{};
  // The row-major map puts element (0,1) at out[1]; copying Eigen's own storage would hand over
  // the transpose, which for a rotation is its inverse.
  Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(out.data()) = m;
  return out;
}

Eigen::Matrix3d from_row_major(const double* values) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(values);
}

// Into [0, 360): the remainder of a whole-turn division, then the two edge
// corrections (a tiny negative value rounds up to 360 when shifted). The
// remainder of a value below a turn in magnitude is the value itself.
double wrap_360(double deg) {
  // fmod keeps the sign of deg, hence the shift that follows: -370 leaves -10 and ends as 350,
  // while 725 leaves 5 and stays there.
  if (!(std::fabs(deg) < 360.0)) deg = std::fmod(deg, 360.0);
  if (deg < 0) deg += 360.0;
  if (deg >= 360.0) deg -= 360.0;
  return deg;
}

// The solution in joint degrees when every joint lies within its range.
std::optional<Joints> to_robot_joints(std::span<const double> rad) {
  Joints deg{};
  for (int i = 0; i < NUM_ROBOT_JOINTS; ++i) {
    const double a = rad[i] * RAD_TO_DEG + JOINT_OFFSETS_DEG[i];
    // Must come before the range test: NaN compares false with both limits and would pass as a
    // valid joint.
    if (!std::isfinite(a)) return std::nullopt;
    deg[i] = wrap_360(a);
    // The limits apply to the wrapped angle, so -10 is tested as 350. One joint outside its range
    // discards the whole solution.
    if (deg[i] < JOINT_RANGES[i].low || deg[i] > JOINT_RANGES[i].high) return std::nullopt;
  }
  return deg;
}

}  // namespace

// ---- library search -------------------------------------------------------

std::vector<std::string> library_names() { return shared_library_names("mervane"); }

std::vector<std::string> library_search_paths() {
#if defined(_WIN32)
  std::vector<std::string> paths = {"./mervane.dll", "./libmervane.dll", "../lib/mervane.dll",
                                    "./build/mervane.dll"};
#elif defined(__APPLE__)
  std::vector<std::string> paths = {"./libmervane.dylib",
                                    "./libmervane.so",
                                    "../lib/libmervane.dylib",
                                    "../lib/libmervane.so",
                                    "./build/libmervane.dylib",
                                    "./build/libmervane.so",
                                    "/usr/local/lib/libmervane.dylib"};
#else
  // The first existing path wins, so a copy near the current directory takes precedence over the
  // one in /usr/local/lib.
  std::vector<std::string> paths = {"./libmervane.so", "../lib/libmervane.so", "./build/libmervane.so",
                                    "/usr/local/lib/libmervane.so"};
#endif
  return paths;
}

std::filesystem::path shipped_library_path(const std::filesystem::path& binary_dir) {
  namespace fs = std::filesystem;
  // Kept by name because it is both the last folder searched and the fallback answer.
  const fs::path installed = install_layout::resource_dir(binary_dir) / "ik_solver";
  const fs::path folders[] = {binary_dir / "ik_solver", binary_dir / ".." / "lib" / "ik_solver", installed};
  std::error_code ec;
  for (const fs::path& folder : folders) {
    for (const std::string& name : library_names()) {
      const fs::path file = (folder / name).lexically_normal();
      // With the error_code overload a path that cannot be examined counts as absent and the
      // search goes on, where the plain overload would throw.
      if (fs::is_regular_file(file, ec)) return file;
    }
  }
  return (installed / library_names().front()).lexically_normal();
}

std::filesystem::path shipped_library_path() {
  // The function serves only as an address inside this binary, from which the binary's own file is
  // looked up.
  const std::string self = SharedLibrary::file_containing(reinterpret_cast<const void*>(&library_names));
  return shipped_library_path(std::filesystem::path(self).parent_path());
}

std::string find_library_path(const std::vector<std::string>& candidates) {
  if (std::optional<std::string> path = SharedLibrary::first_existing(candidates)) return *path;
  std::string names;
  for (const std::string& name : library_names()) names += (names.empty() ? "" : ", ") + name;
  throw LibraryNotFoundError("Could not find " + names + ". Please specify library_path explicitly.");
}

// ---- IKFastSolver ---------------------------------------------------------

IKFastSolver::IKFastSolver(const std::optional<std::string>& library_path)
    : IKFastSolver(std::make_shared<LoadedLibrary>(
          library_path ? *library_path : find_library_path(library_search_paths()))) {}

IKFastSolver::IKFastSolver(std::shared_ptr<const IkBackend> backend) : lib_(std::move(backend)) {
  if (!lib_) throw std::invalid_argument("IK backend must not be null");
  num_joints_ = lib_->get_num_joints();
  // Checked here once because solve multiplies the count into its buffer size and row offsets; a
  // zero or negative count would make both meaningless.
  if (num_joints_ < 1 || num_joints_ > 64) {
    throw LibraryLoadError("IK library reports an invalid joint count " + std::to_string(num_joints_));
  }
}

FkPose IKFastSolver::compute_fk(std::span<const double> joint_angles) const {
  // Compares the unsigned size with the signed count by value, without the implicit conversion of
  // a plain !=.
  if (std::cmp_not_equal(joint_angles.size(), num_joints_)) {
    throw std::invalid_argument("Expected " + std::to_string(num_joints_) + " joint angles, got " +
                                std::to_string(joint_angles.size()));
  }
  require_finite(joint_angles, "joint angles");
  const std::vector<double> angles(joint_angles.begin(), joint_angles.end());
  double translation[3] = {0, 0, 0};
  double rotation[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  lib_->compute_fk(angles.data(), translation, rotation);
  return {Eigen::Vector3d(translation[0], translation[1], translation[2]), from_row_major(rotation)};
}

std::vector<SolverAngles> IKFastSolver::compute_ik(const Eigen::Vector3d& position,
                                                   const Eigen::Matrix3d& rotation) const {
  const std::array<double, 9> r = row_major(rotation);
  return solve(position.data(), r.data());
}

std::vector<SolverAngles> IKFastSolver::compute_ik(const Eigen::Vector3d& position,
                                                   const Eigen::Vector4d& quaternion_wxyz) const {
  // Checked before the conversion so that the error names the quaternion; solve then checks the
  // resulting matrix as well.
  require_finite({quaternion_wxyz.data(), 4}, "quaternion");
  double r[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  lib_->quat_to_rot(quaternion_wxyz.data(), r);
  return solve(position.data(), r);
}

std::vector<SolverAngles> IKFastSolver::compute_ik(std::span<const double> position,
                                                   const Eigen::MatrixXd& rotation) const {
  if (position.size() != 3) throw std::invalid_argument("Position must be [x, y, z]");
  const Eigen::Vector3d p(position[0], position[1], position[2]);
  // The explicit Matrix3d selects the fixed-size overload. Passing the dynamic matrix on would
  // pick the header's template, which calls this function again without end.
  if (rotation.rows() == 3 && rotation.cols() == 3) return compute_ik(p, Eigen::Matrix3d(rotation));
  // The size alone is not enough, since a 2x2 matrix also has four values; it falls through to the
  // error.
  if (rotation.size() == 4 && (rotation.rows() == 1 || rotation.cols() == 1)) {
    return compute_ik(p, Eigen::Vector4d(rotation.reshaped()));
  }
  throw std::invalid_argument("Rotation must be 3x3 matrix or quaternion [w, x, y, z]");
}

int IKFastSolver::solve_rows(const double* translation, const double* rotation,
                             std::span<double> buffer) const {
  require_finite({translation, 3}, "position");
  require_finite({rotation, 9}, "rotation");
  int count = 0;
  const int found = lib_->compute_ik(translation, rotation, buffer.data(), &count);
  // No solution is a normal result, not an error. Either a zero return value or a count that is
  // not positive means that no row is read.
  if (found == 0 || count <= 0) return 0;
  // Callers step through the buffer by this number, so it is capped at the rows the buffer has: a
  // count of 9 would be read as 8.
  return std::min(count, MAX_IK_SOLUTIONS);
}

std::vector<SolverAngles> IKFastSolver::solve(const double* translation, const double* rotation) const {
  // Sized for the fullest answer before the call, as the library is given no length: with six
  // joints, 8 * 6 = 48 values.
  std::vector<double> buffer(static_cast<std::size_t>(MAX_IK_SOLUTIONS) * num_joints_, 0.0);
  const int rows = solve_rows(translation, rotation, buffer);
  std::vector<SolverAngles> solutions;
  if (rows == 0) return solutions;
  solutions.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    // Rows lie end to end, so with six joints row 2 covers values 12 to 17.
    const auto row = buffer.begin() + static_cast<std::ptrdiff_t>(i) * num_joints_;
    solutions.emplace_back(row, row + num_joints_);
  }
  return solutions;
}

Eigen::Vector4d IKFastSolver::rot_to_quat(const Eigen::Matrix3d& rotation) const {
  const std::array<double, 9> r = row_major(rotation);
  Eigen::Vector4d q = Eigen::Vector4d::Zero();
  lib_->rot_to_quat(r.data(), q.data());
  return q;
}

Eigen::Matrix3d IKFastSolver::quat_to_rot(const Eigen::Vector4d& quaternion_wxyz) const {
  double r[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  lib_->quat_to_rot(quaternion_wxyz.data(), r);
  return from_row_major(r);
}

FkPose IKFastSolver::quorvel_ikfast_fk(std::span<const double> degrees_list) const {
  if (degrees_list.size() != NUM_ROBOT_JOINTS) {
    throw std::invalid_argument("Expected " + std::to_string(NUM_ROBOT_JOINTS) + " joint angles, got " +
                                std::to_string(degrees_list.size()));
  }
  require_finite(degrees_list, "joint angles");
  Joints rad{};
  for (int i = 0; i < NUM_ROBOT_JOINTS; ++i) {
    // Exact reverse of to_robot_joints, without its wrap or range test: with an offset of 90, a
    // joint at 120 becomes 30 degrees, about 0.524 rad.
    rad[i] = (degrees_list[i] - JOINT_OFFSETS_DEG[i]) * DEG_TO_RAD;
  }
  // compute_fk compares the six angles with the library's joint count, so a library for another
  // number of joints is refused there.
  return compute_fk(rad);
}

std::vector<Joints> IKFastSolver::quorvel_ikfast_ik_from_R(const Eigen::Vector3d& xyz,
                                                           const Eigen::Matrix3d& rotation_matrix) const {
  // The buffer below is strided by the compile-time joint count, while the library writes rows of
  // its own count; if they differed, rows would be misread or overrun the buffer.
  if (num_joints_ != NUM_ROBOT_JOINTS) {
    throw std::invalid_argument("Expected " + std::to_string(NUM_ROBOT_JOINTS) + " joint angles, got " +
                                std::to_string(num_joints_));
  }
  // As compute_ik, with the rows read straight from a buffer of its own.
  const std::array<double, 9> r = row_major(rotation_matrix);
  std::array<double, static_cast<std::size_t>(MAX_IK_SOLUTIONS) * NUM_ROBOT_JOINTS> buffer{};
  const int rows = solve_rows(xyz.data(), r.data(), buffer);
  std::vector<Joints> kept;
  kept.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    const std::span<const double> sol(buffer.data() + static_cast<std::ptrdiff_t>(i) * NUM_ROBOT_JOINTS,
                                      NUM_ROBOT_JOINTS);
    // Filtering can empty the list even when the library found solutions, so an empty result does
    // not prove the pose unreachable.
    if (std::optional<Joints> deg = to_robot_joints(sol)) kept.push_back(*deg);
  }
  return kept;
}

}  // namespace quorvel::ik_solver

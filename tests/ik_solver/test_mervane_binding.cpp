/*
 * Tests IKFastSolver at three depths: over a scripted backend that records what it receives, over
 * small stub libraries loaded from disk, and over the real library. The quorvel_ikfast_ calls take
 * and return joint degrees, while compute_fk and compute_ik work in the solver's radians, and the
 * scripted tests pin the conversion, the input checks and the range filter between them. The
 * library search is tested with files in temporary folders. The tests on the real library feed FK
 * poses back through IK, serially and from several threads.
 */
#include "ik_solver/mervane.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/ik_solver/real_library.h"
#include "tests/ik_solver/scripted_backend.h"

namespace quorvel::ik_solver {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using testing::exact_solver_angles;
using ::testing::HasSubstr;
using testing::ScriptedBackend;
constexpr double PI = std::numbers::pi;
const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
// The joint degrees that map to solver zero, so these numbers must equal the per-joint offsets of
// the conversion. Several tests below rely on that.
const Joints DEFAULT = {180, 90, 83, 30, 110, 30};

// Turns about all three axes give a matrix that is not symmetric, so a mix-up of rows and columns
// changes it.
Matrix3d some_rotation() {
  return (Eigen::AngleAxisd(0.3, Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.7, Vector3d::UnitY()) *
          Eigen::AngleAxisd(1.1, Vector3d::UnitX()))
      .toRotationMatrix();
}

// Each test gets a new backend with empty call records, which the check that no call was made
// depends on.
class Binding : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedBackend> lib = std::make_shared<ScriptedBackend>();
  // Must stay declared after lib, since members are initialised in declaration order. Both refer
  // to the same backend, so a test can change its answers after the solver exists.
  IKFastSolver solver{lib};

  // The library answers every IK call with these rows.
  void library_solutions(std::vector<SolverAngles> rows) {
    // Captures the rows by value because the parameter is gone by the time the solver asks for
    // them.
    lib->ik = [rows](const Vector3d&, const Matrix3d&) { return rows; };
  }
};

TEST_F(Binding, ForwardKinematicsConvertsJointDegreesToSolverRadians) {
  struct Case {
    Joints degrees;
    std::array<double, 6> radians;
  };
  // The radians are (degrees - offset) * pi / 180. In the second row joint 1 gives 270 - 180 = 90
  // degrees or pi / 2, and joint 6 gives 210 - 30 = 180 degrees or pi.
  const std::vector<Case> cases = {
      {DEFAULT, {0, 0, 0, 0, 0, 0}},
      {{270, 0, 173, 30, 20, 210}, {PI / 2, -PI / 2, PI / 2, 0, -PI / 2, PI}},
  };
  for (const Case& c : cases) {
    solver.quorvel_ikfast_fk(c.degrees);
    ASSERT_EQ(lib->fk_inputs.back().size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(lib->fk_inputs.back()[i], c.radians[i], 1e-15) << i;
  }
  // front() is the call made with DEFAULT, so that case has to stay first in the table.
  for (double a : lib->fk_inputs.front()) EXPECT_EQ(a, 0.0);  // the zero pose exactly
}

TEST_F(Binding, ForwardKinematicsReturnsTheLibraryPoseRowByRow) {
  const Matrix3d R = some_rotation();
  lib->fk = [R](const std::vector<double>&, Vector3d& t, Matrix3d& rot) {
    t = Vector3d(0.1, -0.2, 0.3);
    rot = R;
  };
  // Position and rotation are compared exactly, since the binding should only copy them.
  const FkPose pose = solver.quorvel_ikfast_fk(DEFAULT);
  EXPECT_EQ(pose.position, Vector3d(0.1, -0.2, 0.3));
  EXPECT_EQ(pose.rotation, R);
}

TEST_F(Binding, BadInputFailsBeforeTheLibraryIsCalled) {
  struct Case {
    std::string name;
    // Takes the solver by const reference, so each call must also be possible on a const solver.
    std::function<void(const IKFastSolver&)> call;
    std::string message;
  };
  const std::vector<double> five = {1, 2, 3, 4, 5}, two = {0.1, 0.2}, p = {0.1, 0.2, 0.3};
  const std::vector<Case> cases = {
      {"fk five angles", [&](auto& s) { s.compute_fk(five); }, "Expected 6 joint angles, got 5"},
      {"robot fk five angles", [&](auto& s) { s.quorvel_ikfast_fk(five); }, "Expected 6 joint angles, got 5"},
      {"robot fk nan",
       [](auto& s) {
         // Six values, so the count check passes and the finiteness check is the one that answers.
         s.quorvel_ikfast_fk(Joints{180, QUIET_NAN, 83, 30, 110, 30});
       },
       "joint angles must be finite numbers"},
      {"two-value position", [&](auto& s) { s.compute_ik(two, Eigen::MatrixXd::Identity(3, 3)); },
       "Position must be [x, y, z]"},
      {"three-value rotation", [&](auto& s) { s.compute_ik(p, Eigen::MatrixXd::Ones(3, 1)); },
       "Rotation must be 3x3 matrix or quaternion [w, x, y, z]"},
      {"2x2 rotation", [&](auto& s) { s.compute_ik(p, Eigen::MatrixXd::Identity(2, 2)); },
       "Rotation must be 3x3 matrix or quaternion [w, x, y, z]"},
      {"infinite position",
       [](auto& s) {
         s.quorvel_ikfast_ik_from_R(Vector3d(std::numeric_limits<double>::infinity(), 0, 0),
                                    Matrix3d::Identity());
       },
       "position must be finite numbers"},
      {"nan rotation",
       [](auto& s) {
         // One bad entry in an otherwise valid matrix shows that single entries are examined, not
         // just the shape.
         Matrix3d R = Matrix3d::Identity();
         R(1, 2) = QUIET_NAN;
         s.compute_ik(Vector3d(0, 0, 0.3), R);
       },
       "rotation must be finite numbers"},
      {"nan quaternion",
       [](auto& s) { s.compute_ik(Vector3d(0, 0, 0.3), Eigen::Vector4d(QUIET_NAN, 0, 0, 0)); },
       "quaternion must be finite numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(solver);
      // Reached only when the call returned normally; the loop then goes on with the next case.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // One check after the loop covers all cases, as any call that got through would have left an
  // entry.
  EXPECT_TRUE(lib->fk_inputs.empty());
  EXPECT_TRUE(lib->ik_translations.empty());
}

TEST_F(Binding, RotationShapesOfADynamicRequest) {
  // A single row makes a result size of 1 the sign that the request was accepted and answered.
  library_solutions({{0, 0, 0, 0, 0, 0}});
  const std::vector<double> p = {0.1, 0.2, 0.3};
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()));
  Eigen::MatrixXd column(4, 1), row(1, 4);
  // Written component by component because the binding expects w first, while Eigen stores a
  // quaternion with w last.
  column << q.w(), q.x(), q.y(), q.z();
  row = column.transpose();

  EXPECT_EQ(solver.compute_ik(p, Eigen::MatrixXd(some_rotation())).size(), 1u);
  // A matrix is handed on unchanged and can be compared exactly. A quaternion is first turned into
  // a matrix, hence the tolerance below.
  EXPECT_EQ(lib->ik_rotations.back(), some_rotation());
  for (const Eigen::MatrixXd& quat : {column, row}) {
    EXPECT_EQ(solver.compute_ik(p, quat).size(), 1u);
    EXPECT_TRUE(lib->ik_rotations.back().isApprox(q.toRotationMatrix(), 1e-15));
    EXPECT_EQ(lib->ik_translations.back(), Vector3d(0.1, 0.2, 0.3));
  }
}

TEST_F(Binding, SolutionsAreWrappedFilteredToTheRangesAndKeptInOrder) {
  // Rows as the library's angles would read in joint degrees before the wrap.
  const Joints lower = {0, 0, 0, 0, 0, 0};
  // With the zeros above, these values sit on the ends of the accepted ranges, which must be
  // inclusive. For joints 4 and 6, -25 + 360 = 335.
  const Joints upper = {340, 180, 163, -25, 220, -25};  // joints 4 and 6 wrap to 335
  const Joints full_turn = {360, 90, 83, 30, 110, 30};  // joint 1 wraps to 0
  // Only 0.001 degrees over the limit of joint 3, so the row must go without any tolerance.
  const Joints joint3_high = {180, 90, 163.001, 30, 110, 30};
  const Joints joint6_wraps_high = {180, 90, 83, 30, 110, -24};  // 336
  SolverAngles joint2_low = exact_solver_angles(DEFAULT);
  joint2_low[1] = -1.6;  // -91.67 + 90 = -1.67, wraps to 358.33, beyond 180
  SolverAngles broken = exact_solver_angles(DEFAULT);
  // A NaN in one joint must drop the whole row and leave its neighbours alone.
  broken[4] = QUIET_NAN;

  // Exact solver angles matter here: a limit such as 163 that came back a rounding step higher
  // would be filtered out. Rows 2, 4, 5 and 7 are to be dropped, and the repeated last row shows
  // that duplicates are kept.
  library_solutions({exact_solver_angles(upper), joint2_low, exact_solver_angles(lower),
                     exact_solver_angles(joint3_high), broken, exact_solver_angles(full_turn),
                     exact_solver_angles(joint6_wraps_high), exact_solver_angles(upper)});
  const std::vector<Joints> got =
      solver.quorvel_ikfast_ik_from_R(Vector3d(0.1, 0, 0.3), Matrix3d::Identity());
  const Joints upper_wrapped = {340, 180, 163, 335, 220, 335};
  const Joints full_turn_wrapped = {0, 90, 83, 30, 110, 30};
  const std::vector<Joints> expected = {upper_wrapped, lower, full_turn_wrapped, upper_wrapped};
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_THAT(got[i], ::testing::Pointwise(::testing::DoubleNear(1e-12), expected[i])) << i;
  }
}

TEST_F(Binding, NeverReadsBeyondTheEighthSolution) {
  struct Case {
    std::string name;
    int rows;
    // An empty count or result lets the backend report the truth; a value overrides it.
    std::optional<int> count;
    std::optional<int> result;
    std::size_t expected;
  };
  // Two rules are covered: a count of 12 is cut to the 8 rows the buffer holds, and a result of 0
  // or a count of 0 or less gives nothing even though three rows were written.
  const std::vector<Case> cases = {
      {"count beyond the buffer", 8, 12, std::nullopt, 8}, {"all eight", 8, std::nullopt, std::nullopt, 8},
      {"result 0 with rows", 3, std::nullopt, 0, 0},       {"result 1 with count 0", 3, 0, std::nullopt, 0},
      {"negative count", 3, -2, std::nullopt, 0},          {"no solution", 0, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library_solutions(std::vector<SolverAngles>(c.rows, exact_solver_angles(DEFAULT)));
    // Both fields are assigned in every round, empty ones too, so an override does not leak into
    // the next case.
    lib->reported_count = c.count;
    lib->reported_result = c.result;
    EXPECT_EQ(solver.compute_ik(Vector3d(0, 0, 0.3), Matrix3d::Identity()).size(), c.expected);
  }
}

TEST(LibrarySearch, NamesTheMissingFilesWhenNoCandidateExists) {
  try {
    // Both candidates end in the same file name, and the message gives that name once without the
    // folders.
    find_library_path({"/nonexistent/libmervane.so", "./surely/not/here/libmervane.so"});
    FAIL() << "no error";
  } catch (const LibraryNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find libmervane.so. Please specify library_path explicitly.");
  }
}

TEST(LibrarySearch, TakesTheFirstExistingCandidateOfTheUsualList) {
  // The seed and the address of a local variable go into the name to keep runs in the shared
  // temporary folder apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("mervane_search_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       std::to_string(reinterpret_cast<std::uintptr_t>(&dir)));
  std::filesystem::create_directories(dir);
  // a.so is deliberately not created. The answer must skip it and stop at b.so although c.so
  // exists too. Each temporary stream closes at the end of its statement, so the files are there
  // before the search.
  std::ofstream(dir / "b.so") << "x";
  std::ofstream(dir / "c.so") << "x";
  EXPECT_EQ(find_library_path({(dir / "a.so").string(), (dir / "b.so").string(), (dir / "c.so").string()}),
            (dir / "b.so").string());
  std::filesystem::remove_all(dir);

  // No build tree's folder is compiled into the list.
  EXPECT_EQ(library_search_paths(),
            (std::vector<std::string>{"./libmervane.so", "../lib/libmervane.so", "./build/libmervane.so",
                                      "/usr/local/lib/libmervane.so"}));
}

// Where the program's own copy is found from the folder of one of its
// binaries, in a build tree and in the installed layout.
TEST(LibrarySearch, TheShippedLibraryIsFoundFromTheFolderOfTheProgramsBinaries) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("mervane_shipped_" + std::to_string(reinterpret_cast<std::uintptr_t>(&root)));
  struct Case {
    const char* name;
    const char* library;     // where the file lies, under root
    const char* binary_dir;  // the asking binary's folder, under root
    const char* expected;    // the answer, under root
  };
  // In the last row the library lies where it is not looked for, and the answer is still the
  // installed place: the function returns a path even when no file is there.
  const Case cases[] = {
      {"build tree, a library or plug-in", "build/lib/ik_solver", "build/lib", "build/lib/ik_solver"},
      {"build tree, a program", "build/lib/ik_solver", "build/bin", "build/lib/ik_solver"},
      {"installed, a library", "prefix/share/Quorvel1/ik_solver", "prefix/lib",
       "prefix/share/Quorvel1/ik_solver"},
      {"installed, the program", "prefix/share/Quorvel1/ik_solver", "prefix/bin",
       "prefix/share/Quorvel1/ik_solver"},
      {"missing: the installed place", "elsewhere", "prefix/lib", "prefix/share/Quorvel1/ik_solver"},
  };
  for (const Case& c : cases) {
    // Clears the previous layout, since a library left under prefix/share would turn the last case
    // into an ordinary hit.
    fs::remove_all(root);
    fs::create_directories(root / c.library);
    fs::create_directories(root / c.binary_dir);
    std::ofstream(root / c.library / "libmervane.so") << "x";
    // Paths compare by their text, element by element, so the expected one is normalised and the
    // result must come without dot-dot parts.
    EXPECT_EQ(shipped_library_path(root / c.binary_dir),
              (root / c.expected / "libmervane.so").lexically_normal())
        << c.name;
  }
  fs::remove_all(root);
  // This build's own copy exists where the binding finds it.
  EXPECT_TRUE(fs::is_regular_file(shipped_library_path()));
}

TEST(LibraryLoading, BindsTheEntryPointsOfALibraryFile) {
  const IKFastSolver solver(std::string(MERVANE_STUB_PATH));
  EXPECT_EQ(solver.num_joints(), 6);
  // The stub copies the first three joints into the position, and its IK copies the position back
  // into the first three angles. The same three numbers can therefore be followed exactly through
  // both calls.
  const FkPose pose = solver.compute_fk(std::vector<double>{0.1, 0.2, 0.3, 0, 0, 0});
  EXPECT_EQ(pose.position, Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(pose.rotation, Matrix3d::Identity());
  const auto solutions = solver.compute_ik(Vector3d(0.1, 0.2, 0.3), Eigen::Vector4d(1, 0, 0, 0));
  ASSERT_EQ(solutions.size(), 1u);
  EXPECT_EQ(solutions[0], (SolverAngles{0.1, 0.2, 0.3, 0, 0, 0}));
}

TEST(LibraryLoading, LoadFailuresCarryTheLoadersText) {
  // This library lacks one entry point, and constructing the solver is enough to fail. Symbols are
  // thus resolved up front, not at the first quaternion request.
  EXPECT_THAT([] { IKFastSolver s(std::string(MERVANE_PARTIAL_PATH)); },
              ::testing::ThrowsMessage<LibraryLoadError>(HasSubstr("ikfast_quat_to_rot")));
  EXPECT_THAT([] { IKFastSolver s(std::string("/nonexistent/libmervane.so")); },
              ::testing::ThrowsMessage<LibraryLoadError>(HasSubstr("/nonexistent/libmervane.so")));
}

// ---- the real library -----------------------------------------------------

class RealLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    solver = testing::real_solver();
    // Only an empty optional skips, and a skip here keeps the test body from running. A library
    // that cannot be loaded makes real_solver throw, which fails the test.
    if (!solver) GTEST_SKIP() << "libmervane is not built";
  }
  std::optional<IKFastSolver> solver;
};

TEST_F(RealLibrary, DefaultPoseIsTheZeroPoseAndSolvesBack) {
  const FkPose zero = solver->compute_fk(std::vector<double>(6, 0.0));
  const FkPose home = solver->quorvel_ikfast_fk(DEFAULT);
  // Exact equality is justified because DEFAULT converts to six true zeros, so both calls give the
  // library the same input.
  EXPECT_EQ(home.position, zero.position);
  EXPECT_EQ(home.rotation, zero.rotation);
  EXPECT_TRUE((home.rotation.transpose() * home.rotation).isApprox(Matrix3d::Identity(), 1e-12));

  // Every joint lies inside the ranges the filter accepts, otherwise the pose could not come back
  // among the solutions.
  const Joints pose = {200, 70, 100, 60, 140, 80};
  const FkPose fk = solver->quorvel_ikfast_fk(pose);
  const std::vector<Joints> solutions = solver->quorvel_ikfast_ik_from_R(fk.position, fk.rotation);
  ASSERT_FALSE(solutions.empty());
  bool found = false;
  // Two demands of different strength: each solution must reproduce the pose through FK, but only
  // one has to match the original joints, with its worst joint off by less than 1e-6 degrees.
  for (const Joints& s : solutions) {
    double worst = 0;
    for (int i = 0; i < 6; ++i) worst = std::max(worst, std::abs(s[i] - pose[i]));
    found = found || worst < 1e-6;
    const FkPose back = solver->quorvel_ikfast_fk(s);
    EXPECT_TRUE(back.position.isApprox(fk.position, 1e-9));
    EXPECT_TRUE(back.rotation.isApprox(fk.rotation, 1e-9));
  }
  EXPECT_TRUE(found);
}

TEST_F(RealLibrary, QuaternionAndMatrixGiveTheSameSolutions) {
  const FkPose fk = solver->quorvel_ikfast_fk(Joints{150, 100, 60, 90, 80, 200});
  const Eigen::Quaterniond q(fk.rotation);
  const auto by_matrix = solver->compute_ik(fk.position, fk.rotation);
  // The matrix rebuilt from the quaternion differs from fk.rotation by rounding, so the angles
  // below get a tolerance. They are paired by index, which also requires the same order of
  // solutions.
  const auto by_quat = solver->compute_ik(fk.position, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
  ASSERT_EQ(by_matrix.size(), by_quat.size());
  ASSERT_FALSE(by_matrix.empty());
  for (std::size_t i = 0; i < by_matrix.size(); ++i) {
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(by_matrix[i][k], by_quat[i][k], 1e-9);
  }
}

TEST_F(RealLibrary, OutOfReachGivesNoSolution) {
  // The target is about 8.7 from the origin. An unreachable pose is an ordinary empty answer in
  // both interfaces, not an exception.
  EXPECT_TRUE(solver->compute_ik(Vector3d(5, 5, 5), Matrix3d::Identity()).empty());
  EXPECT_TRUE(solver->quorvel_ikfast_ik_from_R(Vector3d(5, 5, 5), Matrix3d::Identity()).empty());
}

TEST_F(RealLibrary, ConcurrentCallsAgreeWithSerialOnes) {
  std::vector<Joints> poses;
  for (int i = 0; i < 16; ++i)
    poses.push_back({120.0 + 5 * i, 60.0 + 3 * i, 50.0 + 4 * i, 100, 60.0 + 2 * i, 100});
  std::vector<std::vector<Joints>> expected;
  // The serial answers are completed before any thread starts, and the threads only read them.
  for (const Joints& p : poses) {
    const FkPose fk = solver->quorvel_ikfast_fk(p);
    expected.push_back(solver->quorvel_ikfast_ik_from_R(fk.position, fk.rotation));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // All threads use the one solver by reference. Each repeats FK as well as IK, so both are
    // exercised concurrently, with 4 * 50 * 16 = 3200 comparisons in total.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < poses.size(); ++i) {
          const FkPose fk = solver->quorvel_ikfast_fk(poses[i]);
          // Compares joint values exactly, without tolerance: the same input must give the same
          // numbers whatever other threads do. The atomic counter collects differences for a
          // single check at the end.
          if (solver->quorvel_ikfast_ik_from_R(fk.position, fk.rotation) != expected[i]) ++mismatches;
        }
      }
    });
  }
  // The joins must come before the counter is read and before the captured locals go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quorvel::ik_solver

/*
 * Checks the solver library from both sides: the functions linked into the test program, and the
 * same names looked up at run time in the built shared library. Reachable targets come from
 * forward kinematics, are handed to the inverse solver, and the returned rows and count are
 * compared with expectations or with the solver interface's own solution list. Output buffers are
 * pre-filled with a marker value, so a write in the wrong place shows up. The quaternion
 * conversions are tested by exact tables first and then by a round trip over real arm poses.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "ik_solver/libmervane/entry_points.h"
#include "ik_solver/libmervane/solver_interface.h"
#include "ik_test_util.h"

namespace quorvel::mervane::test {
namespace {

// Far outside the range of a wrapped joint angle and exact as a double, so a plain equality check
// tells whether an element was written.
constexpr double SENTINEL = -12345.0;

// GetFreeParameters is null because there are no free parameters to list. The decimal type number
// equals 0x67000001, the form used for the shared library below.
TEST(EntryPoints, SolverInterfaceConstants) {
  EXPECT_EQ(ikfast_get_num_joints(), 6);
  EXPECT_EQ(GetNumJoints(), 6);
  EXPECT_EQ(GetNumFreeParameters(), 0);
  EXPECT_EQ(GetFreeParameters(), nullptr);
  EXPECT_EQ(GetIkRealSize(), 8);
  EXPECT_EQ(GetIkType(), 1728053249);
  EXPECT_STREQ(GetKinematicsHash(), "d9435514226c04e46d3ac3fedb7b0a25");
  EXPECT_STREQ(GetIkFastVersion(), "0x10000049");
}

TEST(EntryPoints, SharedLibraryExportsTheFiveEntryPoints) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached through
  // this handle; RTLD_NOW makes an unresolved symbol fail here instead of at a later call.
  void* lib = dlopen(MERVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"ikfast_get_num_joints", "ikfast_compute_fk", "ikfast_compute_ik",
                           "ikfast_rot_to_quat", "ikfast_quat_to_rot"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  using NumJoints = int (*)();
  using ComputeIkFn = int (*)(const double*, const double*, double*, int*);
  // dlsym returns an untyped pointer, so the signatures above are written by hand and must follow
  // the library's; the compiler cannot notice a mismatch.
  auto num = reinterpret_cast<NumJoints>(dlsym(lib, "ikfast_get_num_joints"));
  auto ik = reinterpret_cast<ComputeIkFn>(dlsym(lib, "ikfast_compute_ik"));
  ASSERT_NE(num, nullptr);
  ASSERT_NE(ik, nullptr);
  EXPECT_EQ(num(), 6);
  const Pose target = Fk({0.2, 0.1, -0.3, 0.4, 0.5, 0.6});
  // Eight rows of six joint angles, the most that ikfast_compute_ik fills.
  double rows[48];
  int count = 0;
  EXPECT_EQ(ik(target.p.data(), target.r.data(), rows, &count), 1);
  EXPECT_GE(count, 2);
  dlclose(lib);
}

// The solver interface is found by its plain names, and the dynamic symbol
// table holds the fifteen names and nothing else.
TEST(EntryPoints, SharedLibraryExportsTheSolverInterfaceUnderPlainNamesOnly) {
  void* lib = dlopen(MERVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::set<std::string> interface_names = {
      "ComputeFk",         "ComputeIk",     "ComputeIk2", "GetNumJoints",      "GetNumFreeParameters",
      "GetFreeParameters", "GetIkRealSize", "GetIkType",  "GetKinematicsHash", "GetIkFastVersion"};
  for (const std::string& name : interface_names) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  using IntFn = int (*)();
  using TextFn = const char* (*)();
  using FkFn = void (*)(const double*, double*, double*);
  // A missing name has already been reported by the loop above; the guard only prevents a call
  // through a null pointer, so the remaining checks still run.
  if (auto type = reinterpret_cast<IntFn>(dlsym(lib, "GetIkType"))) {
    EXPECT_EQ(type(), 0x67000001);
  }
  if (auto version = reinterpret_cast<TextFn>(dlsym(lib, "GetIkFastVersion"))) {
    EXPECT_STREQ(version(), "0x10000049");
  }
  if (auto fk = reinterpret_cast<FkFn>(dlsym(lib, "ComputeFk"))) {
    const std::array<double, 6> joints = {0.2, 0.1, -0.3, 0.4, 0.5, 0.6};
    const Pose want = Fk(joints);
    Pose got{};
    fk(joints.data(), got.p.data(), got.r.data());
    // Exact equality is intended: the library and the linked code must give the same bits for the
    // same joints.
    EXPECT_EQ(got.p, want.p);
    EXPECT_EQ(got.r, want.r);
  }
  dlclose(lib);

  // Ten interface names plus the five C entry points make the fifteen expected ones.
  std::set<std::string> want = interface_names;
  want.insert({"ikfast_get_num_joints", "ikfast_compute_fk", "ikfast_compute_ik", "ikfast_rot_to_quat",
               "ikfast_quat_to_rot"});
  // popen succeeds even when the shell cannot find nm; that case appears only in the exit status
  // read by pclose.
  FILE* nm = popen("nm -D --defined-only '" MERVANE_LIBRARY_PATH "' 2>/dev/null", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[4096];
  while (std::fgets(line, sizeof line, nm)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A line with fewer than three fields is ignored.
    if (fields >> address >> kind >> name) exported.insert(name);
  }
  // The test is skipped only if nm failed and printed no symbol. If names were read, they are
  // compared whatever the exit status.
  if (pclose(nm) != 0 && exported.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(exported, want);
}

// Targets that have no solution: the count is 0 and the buffer untouched,
// whether the walk simply ends or a numeric function fails on the way.
TEST(EntryPoints, NoSolutionLeavesBufferUntouched) {
  const double nan = std::nan("");
  // Only the rotation is used. Its tool axis is z, so the target {0, 0, 0.5} has its wrist centre
  // at 0.5 - 0.055 = 0.445 on the z axis, with x and y zero.
  const Pose identity = {{0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  struct Case {
    const char* name;
    std::array<double, 3> p;
    std::array<double, 9> r;
  } cases[] = {
      {"ten metres away", {10, 0, 0}, identity.r},
      {"out of reach", {1, 0, 0.5}, identity.r},
      {"wrist centre on the base axis", {0, 0, 0.5}, identity.r},
      {"NaN x", {nan, 0, 0.4}, identity.r},
      {"NaN z (caught failure)", {0.3, 0, nan}, identity.r},
      {"NaN g22 (caught failure)", {0.3, 0, 0.3}, {1, 0, 0, 0, 1, 0, 0, 0, nan}},
  };
  for (const auto& c : cases) {
    double rows[48];
    std::fill(std::begin(rows), std::end(rows), SENTINEL);
    // Starts at a nonzero value so that the check below proves the count is written even without a
    // solution.
    int count = 99;
    EXPECT_EQ(ikfast_compute_ik(c.p.data(), c.r.data(), rows, &count), 0) << c.name;
    EXPECT_EQ(count, 0) << c.name;
    for (double v : rows) ASSERT_EQ(v, SENTINEL) << c.name;
  }
  // The failure does reach the caller of the solver interface.
  IkSolutionList<IkReal> list;
  // The same target as the "NaN z" case: ikfast_compute_ik turns the exception into a return of 0,
  // while ComputeIk lets it through.
  const double p[3] = {0.3, 0, nan};
  EXPECT_THROW(ComputeIk(p, identity.r.data(), nullptr, list), std::runtime_error);
}

using Mat = std::array<double, 9>;

// Row-major product; r must start at zero because the inner loop adds to it.
Mat Mul(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}

// Stands in for the inverse of the orthogonal factors below.
Mat Transposed(const Mat& a) {
  Mat r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * j + i];
  return r;
}

// A flange target whose wrist residual on the arm branch (j0, j1, j2) is n:
// the given rotation G relates to n by n = C' (Rz(j0) Ry(j1 + j2))' G P (T P)' C,
// with P the quarter turn of the adjusted target, T the tool turn and C the
// frame change that maps the wrist axes x, y onto z, x.
Pose TargetWithResidual(double j0, double j12sum, const std::array<double, 3>& wrist_centre, const Mat& n) {
  // All three are orthogonal, so the relation can be solved for G by transposing them. n itself is
  // never inverted and therefore need not be a rotation.
  const Mat C = {0, 0, 1, -1, 0, 0, 0, -1, 0}, T = {0, 0, 1, 0, -1, 0, 1, 0, 0},
            P = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const Mat rz = {std::cos(j0), -std::sin(j0), 0, std::sin(j0), std::cos(j0), 0, 0, 0, 1};
  const Mat ry = {std::cos(j12sum), 0, std::sin(j12sum), 0, 1, 0, -std::sin(j12sum), 0, std::cos(j12sum)};
  const Mat arm = Mul(rz, ry);
  const Mat b = Mul(Transposed(Mul(T, P)), C);
  // G = arm C n b' P'
  const Mat g = Mul(Mul(Mul(Mul(arm, C), n), Transposed(b)), Transposed(P));
  Pose pose;
  pose.r = g;
  // Moves from the wrist centre to the flange, 0.055 along the third column of g.
  for (int k = 0; k < 3; ++k) pose.p[k] = wrist_centre[k] + 0.055 * g[3 * k + 2];
  return pose;
}

// A target that is not a rotation can give more records than the buffer has
// rows: here one arm branch yields eight records through the quartic.
TEST(EntryPoints, RowLimitOnATargetWithMoreThanEightSolutions) {
  // The wrist joints are zero, since only the wrist centre is taken from this pose; stepping back
  // 0.055 along its tool axis gives the centre.
  const Pose arm = Fk({0.3, 0.2, -0.4, 0, 0, 0});
  std::array<double, 3> centre;
  for (int k = 0; k < 3; ++k) centre[k] = arm.p[k] - 0.055 * arm.r[3 * k + 2];
  // The last row is (0, 0, 0.99999874), shorter than 1, which no rotation has.
  const Mat n = {
      -0.38017498867817234, 0.92491455204465445, 0, -0.92491356819453585, -0.38017420708017519, 0, 0, 0,
      0.99999874347602846};
  const Pose target = TargetWithResidual(0.3, 0.2 - 0.4, centre, n);

  IkSolutionList<IkReal> list;
  ASSERT_TRUE(ComputeIk(target.p.data(), target.r.data(), nullptr, list));
  // Without more than eight records the row limit would not be exercised.
  ASSERT_GT(list.GetNumSolutions(), 8u);

  // 48 elements for the eight permitted rows and 12 more as a guard area, checked after the call.
  double rows[60];
  std::fill(std::begin(rows), std::end(rows), SENTINEL);
  int count = 0;
  ASSERT_EQ(ikfast_compute_ik(target.p.data(), target.r.data(), rows, &count), 1);
  ASSERT_EQ(count, 8);
  // The rows must be the first eight records in list order, so the surplus is cut from the end.
  for (int i = 0; i < 8; ++i) {
    const double zeros[6] = {};
    double want[6];
    list.GetSolution(i).GetSolution(want, zeros);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(rows[6 * i + k], want[k]) << "row " << i;
  }
  for (int e = 48; e < 60; ++e) EXPECT_EQ(rows[e], SENTINEL);
  // The index one past the last record is refused with an exception.
  EXPECT_THROW(list.GetSolution(list.GetNumSolutions()), std::runtime_error);
}

// A record whose j3 follows the free j5 is read at t = 0 and wrapped once.
TEST(EntryPoints, FreeJointRecordsReadAtZero) {
  // At t = 0 the value is the offset alone, whatever the factor. The literal 3.141592653589793
  // lies just above the solver's PI and wraps by TWO_PI, while PI itself stays, so the upper
  // comparison is strict.
  const struct {
    double offset;
    double fmul;
    double expected;
  } cases[] = {
      {3.141592653589793, -1, 3.141592653589793 - TWO_PI},
      {PI, 1, PI},
      {-3.141592653589793, 1, -3.141592653589793 + TWO_PI},
      {1.0, -1, 1.0},
  };
  for (const auto& c : cases) {
    IkSolutionList<IkReal> list;
    IkSingleDOFSolutionBase<IkReal> joints[6];
    joints[3].foffset = c.offset;
    joints[3].fmul = c.fmul;
    joints[3].freeind = 0;
    joints[5].fmul = 1;
    joints[5].freeind = 0;
    const int free[1] = {5};
    list.AddSolution(joints, free);
    double rows[48];
    int count = 0;
    // Called directly on a hand-made list, so the wrapping is tested without the solver.
    CopyRows(list, rows, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rows[3], c.expected) << c.offset;
    EXPECT_EQ(rows[5], 0.0);
  }
}

// Quaternions are ordered w, x, y, z. A zero trace does not take the trace branch, and equal
// diagonal elements end in the z branch: for the all-zero matrix z is sqrt(1 + 0) / 2 = 0.5.
TEST(EntryPoints, RotationToQuaternion) {
  const struct {
    const char* name;
    std::array<double, 9> r;
    std::array<double, 4> q;
  } cases[] = {
      {"identity (trace)", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
      {"x branch", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
      {"z branch", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
      {"zero trace passes on to z", {0, 0, 1, 1, 0, 0, 0, 1, 0}, {0.5, 0.5, 0.5, 0.5}},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0.5}},
      {"y branch", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    double q[4];
    ikfast_rot_to_quat(c.r.data(), q);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q[k], c.q[k]) << c.name << " element " << k;
  }
  // NaN on the diagonal ends in the z branch; the radicand is NaN.
  const double nan = std::nan("");
  // Comparisons with NaN are false, so the trace and x and y choices are all passed over.
  const double r[9] = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
  double q[4];
  ikfast_rot_to_quat(r, q);
  EXPECT_TRUE(std::isnan(q[3]));
}

// The input is not normalised. With x = 2 the second diagonal element is 1 - 2 * 4 = -7, while w =
// 2 alone still gives the identity because w does not enter the diagonal.
TEST(EntryPoints, QuaternionToRotation) {
  const struct {
    std::array<double, 4> q;
    std::array<double, 9> r;
  } cases[] = {
      {{1, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{0, 1, 0, 0}, {1, 0, 0, 0, -1, 0, 0, 0, -1}},
      {{2, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {{0, 2, 0, 0}, {1, 0, 0, 0, -7, 0, 0, 0, -7}},
  };
  for (const auto& c : cases) {
    double r[9];
    ikfast_quat_to_rot(c.q.data(), r);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(r[k], c.r[k]) << c.q[0] << "," << c.q[1] << " element " << k;
  }
  // Round trip through every branch of the conversion.
  for (const auto& q : std::array<std::array<double, 6>, 4>{{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
                                                             {0, 0, 0, 0, 3.0, 0},
                                                             {0, 0, 0, 2.0, 2.9, 0.4},
                                                             {1.5, 0.2, -0.3, 3.0, 1.0, 0}}}) {
    const Pose pose = Fk(q);
    double quat[4], back[9];
    ikfast_rot_to_quat(pose.r.data(), quat);
    ikfast_quat_to_rot(quat, back);
    // Matrices are compared, not quaternions, because q and -q describe the same rotation.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(back[k], pose.r[k], 1e-15);
  }
}

}  // namespace
}  // namespace quorvel::mervane::test

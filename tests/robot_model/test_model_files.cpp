// The shipped robot model files: they are what the generator writes, the
// arm's chain is the IK library's, and the tools have the joints and bodies
// the page and the collision model rely on.
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "arm/arm_description.h"
#include "robot_model/stl_mesh.h"
#include "robot_model/tools/model_generator.h"
#include "robot_model/urdf_document.h"
#include "tests/ik_solver/real_library.h"

namespace quorvel::robot_model {
namespace {

namespace fs = std::filesystem;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;

const fs::path WEB = fs::path(QUORVEL_SOURCE_DIR) / "web";

// A file that can't be opened gives an empty string instead of an error, so a missing model file
// shows up below as a byte mismatch. Binary mode keeps line endings untranslated.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModelFiles, RegeneratingGivesTheCommittedBytes) {
  const auto files = generator::model_files();
  std::set<std::string> expected;
  for (const auto& [rel, bytes] : files) {
    expected.insert(rel);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files, as EXPECT_EQ
    // would; the message names the file instead.
    EXPECT_TRUE(read_bytes(WEB / rel) == bytes)
        << rel << " differs from what the generator writes; run quorvel_generate_models web";
  }
  // The loop above catches missing and changed files. This walk catches the opposite case, a
  // leftover file that the generator no longer writes.
  std::set<std::string> found;
  for (const char* dir : {"assets/urdf", "assets/meshes"}) {
    for (const auto& e : fs::recursive_directory_iterator(WEB / dir)) {
      // The path is made relative to WEB with forward slashes so that it compares equal to the
      // generator's keys on every platform.
      if (e.is_regular_file()) found.insert(fs::relative(e.path(), WEB).generic_string());
    }
  }
  EXPECT_EQ(found, expected);
}

TEST(ModelFiles, MeshesAreBinaryStlOfReasonableSize) {
  for (const auto& [rel, bytes] : generator::model_files()) {
    if (!rel.ends_with(".STL")) continue;
    SCOPED_TRACE(rel);
    // Text STL files start with "solid", and readers often tell the two formats apart by that
    // word.
    EXPECT_NE(bytes.substr(0, 5), "solid");
    const auto mesh = parse_binary_stl(bytes);
    ASSERT_TRUE(mesh);
    // Twelve triangles are what a plain box needs, two for each of its six faces.
    EXPECT_GE(mesh->size(), 12u);
    EXPECT_LE(mesh->size(), 2000u);
    if (rel.starts_with("assets/meshes/visual/")) {
      EXPECT_GE(mesh->size(), 200u);
    }
  }
}

// URDF roll, pitch and yaw turn about fixed axes, roll first, hence the product Rz * Ry * Rx. With
// rpy = (90°, 0, 90°), roll takes the y axis to z and yaw leaves it there; in the reverse order it
// would end at -x.
Matrix4d origin_transform(const UrdfOrigin& o) {
  Matrix4d t = Matrix4d::Identity();
  t.topLeftCorner<3, 3>() =
      (Eigen::AngleAxisd(o.rpy[2], Vector3d::UnitZ()) * Eigen::AngleAxisd(o.rpy[1], Vector3d::UnitY()) *
       Eigen::AngleAxisd(o.rpy[0], Vector3d::UnitX()))
          .toRotationMatrix();
  t.topRightCorner<3, 1>() = Vector3d(o.xyz[0], o.xyz[1], o.xyz[2]);
  return t;
}

TEST(ArmFile, SixRevoluteJointsInChainOrderWithTheRangesAsLimits) {
  const UrdfDocument doc = read_urdf(WEB / "assets/urdf/quorvel1_urdf_1113.urdf");
  // The loop below indexes six joints, so a wrong count has to stop the test here.
  ASSERT_EQ(doc.joints.size(), 6u);
  const char* links[] = {"base_link", "link1", "link2", "link3", "link4", "link5", "link6"};
  for (int i = 0; i < 6; ++i) {
    const UrdfJoint& j = doc.joints[static_cast<std::size_t>(i)];
    SCOPED_TRACE(j.name);
    EXPECT_EQ(j.name, "joint" + std::to_string(i + 1));
    EXPECT_EQ(j.type, "revolute");
    EXPECT_EQ(j.parent, links[i]);
    EXPECT_EQ(j.child, links[i + 1]);
    EXPECT_TRUE(j.has_axis);
    ASSERT_TRUE(j.has_limit);
    const double to_rad = std::numbers::pi / 180;
    // The file's zero pose lies at the joint offset, so the offset is subtracted before converting
    // to radians. A range of 0 to 360 degrees with an offset of 180 would give limits of -π and π.
    EXPECT_DOUBLE_EQ(j.lower, (arm::JOINT_RANGES[i].low - arm::JOINT_OFFSETS_DEG[i]) * to_rad);
    EXPECT_DOUBLE_EQ(j.upper, (arm::JOINT_RANGES[i].high - arm::JOINT_OFFSETS_DEG[i]) * to_rad);
  }
  for (const UrdfLink& l : doc.links) {
    EXPECT_TRUE(l.rgba) << l.name;
    EXPECT_TRUE(l.has_mesh) << l.name;
  }
}

TEST(ArmFile, ChainGivesTheIkLibrarysForwardKinematics) {
  const auto solver = testing::real_solver();
  if (!solver) GTEST_SKIP() << "libmervane not built";
  const UrdfDocument doc = read_urdf(WEB / "assets/urdf/quorvel1_urdf_1113.urdf");
  // The fixed seed repeats the same poses on each run, so a failure can be reproduced.
  std::mt19937_64 rng(1113);
  // Largest absolute difference of any single element, shared by positions and rotation matrices,
  // so one tolerance covers both.
  double worst = 0;
  for (int n = 0; n < 2000; ++n) {
    std::array<double, 6> q{};
    Matrix4d t = Matrix4d::Identity();
    for (int i = 0; i < 6; ++i) {
      const UrdfJoint& j = doc.joints[static_cast<std::size_t>(i)];
      // The angle is in radians from the file's own zero and goes to the solver unchanged, so the
      // test also requires both to agree on the zero pose.
      q[static_cast<std::size_t>(i)] = std::uniform_real_distribution<double>(j.lower, j.upper)(rng);
      Matrix4d r = Matrix4d::Identity();
      r.topLeftCorner<3, 3>() = Eigen::AngleAxisd(q[static_cast<std::size_t>(i)],
                                                  Vector3d(j.axis[0], j.axis[1], j.axis[2]).normalized())
                                    .toRotationMatrix();
      // The joint's origin places its frame in the parent link, then r turns about the axis within
      // that frame. With the two swapped, a joint's rotation would also swing its own offset.
      t = t * origin_transform(j.origin) * r;
    }
    const ik_solver::FkPose fk = solver->compute_fk(q);
    worst = std::max(worst, (t.topRightCorner<3, 1>() - fk.position).cwiseAbs().maxCoeff());
    worst = std::max(worst, (t.topLeftCorner<3, 3>() - fk.rotation).cwiseAbs().maxCoeff());
  }
  EXPECT_LE(worst, 1e-12);
}

TEST(ToolFiles, GripperHasOneDriveJointMimicFingersAndACameraOnABracket) {
  const UrdfDocument doc = read_urdf(WEB / "assets/urdf/gripper.urdf");
  int drives = 0;
  bool offset_mimic = false;
  const UrdfJoint* camera = nullptr;
  for (const UrdfJoint& j : doc.joints) {
    // A revolute joint with a mimic entry follows another joint, so it doesn't count as a drive.
    if (j.type == "revolute" && !j.mimic) {
      ++drives;
      ASSERT_TRUE(j.has_limit);
      EXPECT_EQ(j.lower, 0);
      EXPECT_NEAR(j.upper * 180 / std::numbers::pi, 110, 1e-9);
    }
    if (j.mimic && j.mimic->offset != 0) offset_mimic = true;
    if (j.child == "camera_link" && !camera) camera = &j;
  }
  EXPECT_EQ(drives, 1);
  EXPECT_TRUE(offset_mimic);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->type, "fixed");
  for (const UrdfLink& l : doc.links) {
    if (l.name != camera->parent) continue;
    // The camera joint's origin is given in the parent link's frame. Without a scale or visual
    // offset, the mesh file's coordinates are in that same frame, so the origin can be passed to
    // mesh_bodies unconverted.
    EXPECT_FALSE(l.mesh_scale);
    for (double v : l.visual_origin.xyz) EXPECT_EQ(v, 0);
    for (double v : l.visual_origin.rpy) EXPECT_EQ(v, 0);
    // Only the file name is taken from the URDF's mesh reference; the folder is supplied here.
    const auto mesh = read_binary_stl(WEB / "assets/meshes/gripper" / fs::path(*l.mesh_filename).filename());
    ASSERT_TRUE(mesh);
    const auto& c = camera->origin.xyz;
    const auto parts = mesh_bodies(*mesh, Vector3d(c[0], c[1], c[2]));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].role, "bracket");
  }
}

TEST(ToolFiles, SuctionCupSitsOnAFixedJoint) {
  const UrdfDocument doc = read_urdf(WEB / "assets/urdf/suction.urdf");
  // Checked with ASSERT because the next line reads the first joint.
  ASSERT_EQ(doc.joints.size(), 1u);
  EXPECT_EQ(doc.joints[0].type, "fixed");
  EXPECT_EQ(doc.links.size(), 2u);
}

}  // namespace
}  // namespace quorvel::robot_model

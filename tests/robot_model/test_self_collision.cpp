// The self-collision model on small synthetic arms and tools made of boxes.
#include "robot_model/self_collision.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "arm/arm_description.h"
#include "tests/robot_model/asset_fixture.h"

namespace quorvel::robot_model::test {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joint angles at which every joint of the synthetic arms stands at zero.
constexpr arm::Joints ZERO = arm::JOINT_OFFSETS_DEG;

// A model on an asset folder, with its log lines kept.
struct Rig {
  AssetFolder assets;
  std::atomic<int> root_asked{0};
  std::mutex lock;
  std::vector<std::string> lines;
  std::map<std::string, int> reads;  // "<mesh folder>/<file>" -> times read
  SelfCollisionModel model{{[this] {
                              ++root_asked;
                              return assets.root();
                            },
                            [this](std::string_view line) {
                              std::lock_guard<std::mutex> g(lock);
                              lines.emplace_back(line);
                            },
                            false,
                            [this](const std::filesystem::path& file) {
                              {
                                std::lock_guard<std::mutex> g(lock);
                                ++reads[(file.parent_path().filename() / file.filename()).string()];
                              }
                              return read_binary_stl(file);
                            }}};

  // The arm file with one link per mesh, in this order, and these joints.
  void arm(const std::vector<std::pair<std::string, TriangleList>>& links, const std::string& joints) {
    std::string body;
    for (const auto& [name, mesh] : links) {
      body += arm_link(name);
      assets.mesh("visual", name + ".STL", mesh);
    }
    assets.urdf("quorvel1_urdf_1113.urdf", robot("arm", body + joints));
  }
};

std::size_t brute_force_count(const TriangleList& a, const TriangleList& b) {
  std::size_t n = 0;
  for (const Triangle& p : a) {
    for (const Triangle& q : b) n += triangles_intersect(p.data(), q.data());
  }
  return n;
}

TEST(SelfCollisionPairs, RevoluteNeighboursAreLeftOutFixedOnesAndLinksWithoutMeshesAreNot) {
  Rig r;
  r.assets.urdf(
      "quorvel1_urdf_1113.urdf",
      robot("arm", arm_link("base_link") + arm_link("link1") + arm_link("link2") + arm_link("cover") +
                       arm_link("bad") + arm_link("text") + "<link name=\"none\"/>\n" +
                       revolute("joint1", "base_link", "link1") + fixed("f", "link1", "cover") +
                       revolute("joint2", "link1", "link2") + revolute("joint3", "link2", "bad") +
                       revolute("joint4", "link2", "text") + revolute("joint5", "link2", "none")));
  for (const char* name : {"base_link", "link1", "link2", "cover"}) {
    r.assets.mesh("visual", std::string(name) + ".STL", box(0, 0, 0, 1, 1, 1));
  }
  r.assets.raw("visual", "bad.STL", binary_stl_bytes(box(0, 0, 0, 1, 1, 1), "x") + "!");
  r.assets.raw("visual", "text.STL", "solid t\nendsolid t\n");
  EXPECT_THAT(r.model.tested_pairs(),
              ElementsAre(LinkPair{"base_link", "cover"}, LinkPair{"base_link", "link2"},
                          LinkPair{"cover", "link1"}, LinkPair{"cover", "link2"}));
  EXPECT_TRUE(r.model.available());
  EXPECT_TRUE(r.lines.empty());
}

// base_link -> link1 -> link2 -> link3 -> link4, every joint about z at the
// origin. base_link and link2 overlap, link2 and link4 overlap, link1 and
// link3 stand far off.
struct ChainRig : Rig {
  TriangleList base = box(0, 0, 0, 1, 1, 1);
  TriangleList l2 = box(0.5, 0.25, 0.25, 1.5, 0.75, 0.75);
  TriangleList l4 = box(1.2, 0.1, 0.1, 2, 0.6, 0.6);
  ChainRig() {
    arm({{"base_link", base},
         {"link1", box(0, 0, 10, 1, 1, 11)},
         {"link2", l2},
         {"link3", box(0, 0, -11, 1, 1, -10)},
         {"link4", l4}},
        revolute("joint1", "base_link", "link1") + revolute("joint2", "link1", "link2") +
            revolute("joint3", "link2", "link3") + revolute("joint4", "link3", "link4"));
  }
};

TEST(SelfCollisionChecks, HitsInPairOrderWithBruteForceCounts) {
  ChainRig r;
  const auto hits = r.model.check_all(ZERO);
  EXPECT_THAT(hits, ElementsAre(PairHit{{"base_link", "link2"}, brute_force_count(r.base, r.l2)},
                                PairHit{{"link2", "link4"}, brute_force_count(r.l2, r.l4)}));
  EXPECT_GT(hits[0].count, 0u);
  EXPECT_THAT(r.model.check_all(ZERO, true), ElementsAre(hits[0]));
  EXPECT_EQ(r.model.check(ZERO), (LinkPair{"base_link", "link2"}));
  EXPECT_THAT(r.model.colliding_links(ZERO), ElementsAre("base_link", "link2", "link4"));
}

TEST(SelfCollisionChecks, JointAnglesTurnLinksAboutTheirAxesFromTheOffsets) {
  ChainRig r;
  // Joint 2 half a turn: link2 and everything after it swing to -x, away
  // from base_link, and stay together.
  arm::Joints turned = ZERO;
  turned[1] += 180;
  EXPECT_THAT(r.model.colliding_links(turned), ElementsAre("link2", "link4"));
  // Joint 4 half a turn: link4 leaves link2, base_link and link2 still meet.
  turned = ZERO;
  turned[3] += 180;
  EXPECT_THAT(r.model.colliding_links(turned), ElementsAre("base_link", "link2"));
}

// A plate fixed 5 m above link1 (a flange, a bracket), with link2 turning on
// it: base_link -joint1-> link1 -fixed-> plate -joint2-> link2, and a post on
// joint3 of the base that pierces the plate's top. At the origin the plate
// would sit in base_link.
struct FixedLinkRig : Rig {
  TriangleList post = box(0.2, 0.2, 5.3, 0.8, 0.8, 5.8);
  FixedLinkRig() {
    arm({{"base_link", box(0, 0, 0, 1, 1, 1)},
         {"link1", box(0, 0, 2, 1, 1, 3)},
         {"plate", box(0, 0, 0, 1, 1, 0.5)},
         {"link2", box(0, 0, 1, 1, 1, 2)},  // 6 to 7 m up, clear of the post
         {"post", post}},
        revolute("joint1", "base_link", "link1") + fixed("flange", "link1", "plate", "0 0 5") +
            revolute("joint2", "plate", "link2") + revolute("joint3", "base_link", "post"));
  }
};

TEST(SelfCollisionChecks, ALinkOnAFixedJointMovesWithItsParentAndIsTested) {
  FixedLinkRig r;
  const auto hits = r.model.check_all(ZERO);
  EXPECT_THAT(hits,
              ElementsAre(PairHit{{"plate", "post"}, brute_force_count(box(0, 0, 5, 1, 1, 5.5), r.post)}));
  EXPECT_EQ(r.model.check(ZERO), (LinkPair{"plate", "post"}));
  // The fixed joint takes no joint angle: three angles serve the three
  // revolute joints, and the third turns the post.
  const std::array<double, 3> three = {180, 90, 83};
  EXPECT_EQ(r.model.check(three), (LinkPair{"plate", "post"}));
  struct Case {
    const char* name;
    std::size_t joint;
    std::optional<LinkPair> hit;
  };
  const Case cases[] = {
      {"joint1 swings link1 and the plate off the post", 0, std::nullopt},
      {"joint2 turns only link2 above the plate", 1, LinkPair{"plate", "post"}},
      {"joint3 swings the post out of the plate", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm::Joints turned = ZERO;
    turned[c.joint] += 180;
    EXPECT_EQ(r.model.check(turned), c.hit);
  }
  EXPECT_TRUE(r.lines.empty());
}

TEST(SelfCollisionChecks, BadJointAnglesAreRefusedBeforeAnyTransform) {
  ChainRig r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  arm::Joints bad = ZERO;
  bad[2] = nan;
  EXPECT_THROW(r.model.check_all(bad), std::invalid_argument);
  bad[2] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(r.model.check(bad), std::invalid_argument);
  const std::array<double, 3> short_list = {180, 90, 83};
  EXPECT_THROW(r.model.check(short_list), std::invalid_argument);
  // Angles beyond the arm's joints are not used.
  std::array<double, 5> extra = {180, 90, 83, 30, nan};
  EXPECT_TRUE(r.model.check(extra));
}

TEST(SelfCollisionBuild, BuildsOnceForConcurrentCallers) {
  ChainRig r;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) found += r.model.check(ZERO).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 160);
  EXPECT_EQ(r.root_asked, 1);
}

TEST(SelfCollisionBuild, AModelThatCannotBeBuiltLogsNothingAndFindsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> arm;  // nothing: no arm file
    const char* error_part;
  };
  std::string seven;
  for (int i = 0; i < 7; ++i) {
    seven += revolute("j" + std::to_string(i), "l" + std::to_string(i), "l" + std::to_string(i + 1));
  }
  // Past the caps of a model file: links without meshes, and fixed joints
  // between links that are not there.
  std::string links, joints;
  for (std::size_t i = 0; i <= MAX_URDF_LINKS; ++i) links += "<link name=\"n" + std::to_string(i) + "\"/>\n";
  for (std::size_t i = 0; i <= MAX_URDF_JOINTS; ++i) {
    joints += fixed("f" + std::to_string(i), "m" + std::to_string(i), "m" + std::to_string(i + 1));
  }
  const Case cases[] = {
      {"no arm file", std::nullopt, "cannot open"},
      {"not XML", "<robot", "not well-formed"},
      {"one link only", robot("arm", arm_link("base_link")), "URDF 未解析出可检查的 link 对"},
      {"seven revolute joints", robot("arm", arm_link("l0") + arm_link("l2") + seven),
       "more than the 6 joint angles"},
      {"a fixed joint without its child",
       robot("arm", arm_link("l0") + arm_link("l2") +
                        "<joint name=\"f\" type=\"fixed\"><parent link=\"l0\"/></joint>\n"),
       "joint f lacks a parent or child link"},
      {"more links than a model file may have", robot("arm", arm_link("l0") + arm_link("l2") + links),
       "more than 512 links"},
      {"more joints than a model file may have", robot("arm", arm_link("l0") + arm_link("l2") + joints),
       "more than 512 joints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.arm) r.assets.urdf("quorvel1_urdf_1113.urdf", *c.arm);
    r.assets.mesh("visual", "base_link.STL", box(0, 0, 0, 1, 1, 1));
    r.assets.mesh("visual", "l0.STL", box(0, 0, 0, 1, 1, 1));
    r.assets.mesh("visual", "l2.STL", box(0, 0, 0, 1, 1, 1));
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(r.model.check_all(ZERO).empty());
      EXPECT_EQ(r.model.check(ZERO), std::nullopt);
    }
    EXPECT_FALSE(r.model.available());
    ASSERT_TRUE(r.model.error_message());
    EXPECT_THAT(*r.model.error_message(), HasSubstr(c.error_part));
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.root_asked, 1);
  }
}

// A mesh file that many links name (a tool of a person's own may do so) is
// read and indexed once; each link still stands where its own visual origin
// and scale put it.
TEST(SelfCollisionBuild, AMeshFileThatManyLinksNameIsReadOnce) {
  Rig r;
  const auto link = [](const std::string& name, const std::string& file, double x, const char* extra = "") {
    return "<link name=\"" + name + "\"><visual><origin xyz=\"" + std::to_string(x) +
           " 0 0\"/><geometry><mesh filename=\"" + file + "\"" + extra + "/></geometry></visual></link>\n";
  };
  // Eight unit boxes 0.75 apart on fixed joints: each overlaps its neighbours only.
  std::string arm;
  for (int i = 0; i < 8; ++i) {
    arm += link("l" + std::to_string(i), "package://quorvel1_urdf_1113/meshes/visual/shared.STL", 0.75 * i);
    if (i > 0) arm += fixed("f" + std::to_string(i), "l" + std::to_string(i - 1), "l" + std::to_string(i));
  }
  r.assets.urdf("quorvel1_urdf_1113.urdf", robot("arm", arm + revolute("j6", "l7", "link6")));
  const TriangleList unit = box(0, 0, 0, 1, 1, 1);
  r.assets.mesh("visual", "shared.STL", unit);
  // The gripper's body, a scaled finger and the camera all name one file.
  const std::string shared = "package://gripper/meshes/shared.STL";
  r.assets.urdf("gripper.urdf",
                robot("gripper", link("body", shared, 0) + link("finger", shared, 0, " scale=\"2 2 2\"") +
                                     link("camera_link", shared, 0) + fixed("a", "body", "finger") +
                                     fixed("b", "body", "camera_link")));
  r.assets.mesh("gripper", "shared.STL", unit);

  TriangleList next = unit;
  for (Triangle& t : next) {
    for (Vector3d& v : t) v.x() += 0.75;
  }
  std::vector<PairHit> want;
  for (int i = 0; i < 7; ++i) {
    want.push_back({{"l" + std::to_string(i), "l" + std::to_string(i + 1)}, brute_force_count(unit, next)});
  }
  EXPECT_EQ(r.model.check_all(ZERO), want);
  r.model.set_tool_state("gripper", true);
  const auto finger = r.model.world_triangles(ZERO, "gripper:finger");
  ASSERT_TRUE(finger);
  EXPECT_TRUE((finger->all.hi - finger->all.lo).isApprox(Vector3d(2, 2, 2), 1e-9));
  EXPECT_EQ(r.reads, (std::map<std::string, int>{{"gripper/shared.STL", 1}, {"visual/shared.STL", 1}}));
}

// --- tools ------------------------------------------------------------------

std::string packaged_tool_link(std::string_view pkg, std::string_view name) {
  return "<link name=\"" + std::string(name) + "\"><visual><geometry><mesh filename=\"package://" +
         std::string(pkg) + "/meshes/" + std::string(name) + ".STL\"/></geometry></visual></link>\n";
}

// A six-joint arm whose flange (link6) stands 1 m above the base; link1
// carries two obstacles: one across the gripper's camera bracket, one across
// the top of the camera's box. The gripper has a drive joint, a finger on a
// mimic joint (multiplier -1, offset 0.1) and the camera on a bracket.
struct ToolRig : Rig {
  ToolRig() {
    std::string arm = arm_link("base_link") + arm_link("link1") + arm_link("link3");
    for (int i : {2, 4, 5, 6}) arm += "<link name=\"link" + std::to_string(i) + "\"/>\n";
    arm += revolute("joint1", "base_link", "link1");
    for (int i = 2; i <= 6; ++i) {
      arm += revolute("joint" + std::to_string(i), "link" + std::to_string(i - 1), "link" + std::to_string(i),
                      i == 6 ? "0 0 1" : "0 0 0");
    }
    assets.urdf("quorvel1_urdf_1113.urdf", robot("arm", arm));
    assets.mesh("visual", "base_link.STL", box(-5, -5, -1, 5, 5, -0.5));
    assets.mesh("visual", "link1.STL",
                joined(box(0.38, -0.02, 1.02, 0.45, 0.02, 1.08),      // across the bracket
                       box(0.33, -0.01, 1.19, 0.37, 0.01, 1.25)));    // across the camera box
    assets.mesh("visual", "link3.STL", box(20, 20, 20, 21, 21, 21));  // far off
    assets.urdf(
        "gripper.urdf",
        robot("gripper", packaged_tool_link("gripper", "body") + packaged_tool_link("gripper", "finger") +
                             packaged_tool_link("gripper", "camera_link") +
                             packaged_tool_link("gripper", "loose") + revolute("drive", "body", "gear") +
                             revolute("finger_joint", "body", "finger", "0.5 0 0", "0 0 1",
                                      "<mimic joint=\"drive\" multiplier=\"-1\" offset=\"0.1\"/>") +
                             fixed("cam", "body", "camera_link", "0.35 0 0.15")));
    assets.mesh("gripper", "body.STL",
                joined(box(-0.1, -0.1, 0, 0.1, 0.1, 0.1), box(0.3, -0.05, 0, 0.4, 0.05, 0.1)));
    assets.mesh("gripper", "finger.STL", box(0, 0, 0, 0.05, 0.01, 0.01));
    // One thin triangle; the model takes its whole box.
    assets.mesh("gripper", "camera_link.STL",
                {{Vector3d(-0.05, -0.05, 0), Vector3d(0.05, 0.05, 0.05), Vector3d(0.05, -0.05, 0)}});
    assets.mesh("gripper", "loose.STL", box(0, 0, 0, 1, 1, 1));
    assets.urdf("suction.urdf", robot("suction", packaged_tool_link("suction", "mount") +
                                                     packaged_tool_link("suction", "cup") +
                                                     fixed("c", "mount", "cup", "0 0 0.02")));
    assets.mesh("suction", "mount.STL", box(-0.01, -0.01, 0, 0.01, 0.01, 0.02));
    assets.mesh("suction", "cup.STL", box(-0.02, -0.02, 0, 0.02, 0.02, 0.01));
  }
};

std::vector<std::string> first_names(const std::vector<PairHit>& hits) {
  std::vector<std::string> out;
  for (const PairHit& h : hits) out.push_back(h.links.first + "|" + h.links.second);
  return out;
}

TEST(SelfCollisionTools, CameraOnAndOffMountYawAndTheToolTable) {
  ToolRig r;
  struct Case {
    const char* name;
    ordered_json kind;
    bool loaded;
    double yaw;
    bool camera;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"no tool", nullptr, false, 0, true, {}},
      {"gripper, camera fitted",
       "gripper",
       true,
       0,
       true,
       {"gripper:body|link1", "gripper:camera_link|link1"}},
      {"gripper without camera: bracket and camera box gone", "gripper", true, 0, false, {}},
      {"gripper turned half round", "gripper", true, 180, true, {}},
      {"gripper not loaded", "gripper", false, 0, true, {}},
      {"unknown kind", "drill", true, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.model.set_tool_state(c.kind, c.loaded, 0.0, c.yaw, c.camera);
    EXPECT_EQ(first_names(r.model.check_all(ZERO)), c.hits);
  }
  EXPECT_TRUE(r.lines.empty());
}

TEST(SelfCollisionTools, PairsOfEachToolState) {
  ToolRig r;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [a, b] : r.model.tested_pairs()) out.push_back(a + "|" + b);
    return out;
  };
  // base_link, link1 and link3 have geometry; no tool pair names link6; the
  // loose link has geometry but no joint and is never placed.
  const std::vector<std::string> arm = {"base_link|link3", "link1|link3"};
  EXPECT_EQ(names(), arm);
  auto with_tool = [&](std::vector<std::string> tool_links) {
    std::vector<std::string> out = arm;
    for (const auto& t : tool_links) {
      for (const char* a : {"base_link", "link1", "link3"}) out.push_back(t + "|" + a);
    }
    return out;
  };
  r.model.set_tool_state("gripper", true);
  // The loose link is paired but never placed.
  EXPECT_EQ(names(), with_tool({"gripper:body", "gripper:camera_link", "gripper:finger", "gripper:loose"}));
  r.model.set_tool_state("gripper", true, 0.0, 0.0, false);
  EXPECT_EQ(names(), with_tool({"gripper:body", "gripper:finger", "gripper:loose"}));
  EXPECT_FALSE(r.model.world_triangles(ZERO, "gripper:loose"));
  r.model.set_tool_state("suction", false);
  EXPECT_EQ(names(), arm);
  EXPECT_FALSE(r.model.world_triangles(ZERO, "suction:cup"));
  r.model.set_tool_state("suction", true);
  EXPECT_EQ(names(), with_tool({"suction:cup", "suction:mount"}));
  // The suction tool sits on the flange itself.
  const auto cup = r.model.world_triangles(ZERO, "suction:cup");
  ASSERT_TRUE(cup);
  EXPECT_EQ(cup->all.lo, Vector3d(-0.02f, -0.02f, 1.02));
}

TEST(SelfCollisionTools, MimicJointsFollowTheDriveWithMultiplierAndOffset) {
  ToolRig r;
  for (double drive_deg : {0.0, 30.0, 110.0}) {
    for (double yaw : {0.0, 90.0}) {
      SCOPED_TRACE(std::to_string(drive_deg) + " deg, yaw " + std::to_string(yaw));
      r.model.set_tool_state("gripper", true, drive_deg, yaw);
      const auto finger = r.model.world_triangles(ZERO, "gripper:finger");
      ASSERT_TRUE(finger);
      const double turn = -drive_deg * M_PI / 180 + 0.1;
      const Eigen::Matrix3d yawed = Eigen::AngleAxisd(yaw * M_PI / 180, Vector3d::UnitZ()).toRotationMatrix();
      const Eigen::Matrix3d turned = Eigen::AngleAxisd(turn, Vector3d::UnitZ()).toRotationMatrix();
      auto expected = [&](const Vector3d& v) -> Vector3d {
        return Vector3d(0, 0, 1.005) + yawed * (Vector3d(0.5, 0, 0) + turned * v);
      };
      const TriangleList local = box(0, 0, 0, 0.05, 0.01, 0.01);
      for (std::size_t k = 0; k < local.size(); ++k) {
        for (int v = 0; v < 3; ++v) {
          const Eigen::Vector3f in_file = local[k][v].cast<float>();
          const Vector3d stored = in_file.cast<double>();
          EXPECT_LT((finger->triangle(k)[v] - expected(stored)).norm(), 1e-12);
        }
      }
    }
  }
}

TEST(SelfCollisionTools, AToolThatCannotBeBuiltIsLoggedAndLeftOut) {
  ToolRig r;
  r.assets.urdf("gripper.urdf", "<robot");
  r.model.set_tool_state("gripper", true);
  EXPECT_TRUE(r.model.check_all(ZERO).empty());
  EXPECT_TRUE(r.model.available());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_THAT(r.lines[0], HasSubstr("gripper"));
  r.model.set_tool_state("suction", true);
  EXPECT_EQ(r.model.tested_pairs().size(), 8u);  // the suction tool is still there
}

TEST(ToolState, ConversionsAndTheFirstBadValueKeepingTheRest) {
  ToolRig r;
  struct Case {
    ordered_json kind;
    bool loaded;
    ordered_json angle, yaw;
    bool camera;
    ToolState expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"gripper", true, 30, 90, false, {"gripper", true, 30, 90, false}},
      {"suction", true, "12.5", " 180 ", true, {"suction", true, 12.5, 180, true}},
      {"drill", true, 1, 2, true, {std::nullopt, false, 1, 2, true}},
      {nullptr, true, "x", 5, false, {std::nullopt, false, 1, 2, false}},  // angle bad: both stay
      {"gripper", true, 7, nullptr, true, {"gripper", true, 7, 2, true}},  // yaw bad: yaw stays
      {"gripper", false, inf, 9, true, {"gripper", false, 7, 2, true}},
      {"gripper", true, 8, std::nan(""), true, {"gripper", true, 8, 2, true}},
  };
  for (const Case& c : cases) {
    r.model.set_tool_state(c.kind, c.loaded, c.angle, c.yaw, c.camera);
    EXPECT_EQ(r.model.tool_state(), c.expected) << c.kind << " " << c.angle << " " << c.yaw;
  }
}

}  // namespace
}  // namespace quorvel::robot_model::test

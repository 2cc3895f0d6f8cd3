// The shipped arm and tools: clear at the default pose in every tool
// configuration, clear by at least 2 mm over the normal working range, and
// colliding at the recorded poses.
#include <random>

#include <gtest/gtest.h>

#include "robot_model/self_collision.h"
#include "tests/robot_model/geometry_oracle.h"
#include "tests/robot_model/shipped_model.h"

namespace quorvel::robot_model::test {
namespace {

constexpr double CLEARANCE = 0.002;  // metres

struct ToolConfig {
  const char* kind;  // nullptr: no tool
  double angle_deg;
  double yaw_deg;
  bool camera;
};

std::vector<ToolConfig> every_tool_config() {
  std::vector<ToolConfig> out = {{nullptr, 0, 0, true}, {"suction", 0, 0, true}};
  for (double angle : {0.0, 110.0}) {
    for (double yaw : {0.0, 90.0, 180.0, 270.0}) {
      for (bool camera : {true, false}) out.push_back({"gripper", angle, yaw, camera});
    }
  }
  return out;
}

void apply(SelfCollisionModel& m, const ToolConfig& c) {
  if (c.kind) {
    m.set_tool_state(c.kind, true, c.angle_deg, c.yaw_deg, c.camera);
  } else {
    m.set_tool_state(nullptr, false);
  }
}

std::string describe(const ToolConfig& c) {
  if (!c.kind) return "no tool";
  return std::string(c.kind) + " angle " + std::to_string(c.angle_deg) + " yaw " + std::to_string(c.yaw_deg) +
         (c.camera ? " camera" : " no camera");
}

// The smallest gap of any tested pair, looked for up to CLEARANCE.
std::pair<double, LinkPair> smallest_gap(SelfCollisionModel& m, const arm::Joints& q) {
  std::pair<double, LinkPair> best{CLEARANCE, {}};
  for (const LinkPair& p : m.tested_pairs()) {
    const auto a = m.world_triangles(q, p.first), b = m.world_triangles(q, p.second);
    if (!a || !b) continue;
    const double d = oracle::set_distance(*a, *b, CLEARANCE);
    if (d < best.first) best = {d, p};
  }
  return best;
}

TEST(ShippedModel, BuildsWithEveryToolAndTestsTheBase) {
  SelfCollisionModel m({[] { return shipped_web_dir(); }, {}});
  ASSERT_TRUE(m.available()) << m.error_message().value_or("");
  m.set_tool_state("gripper", true);
  const auto pairs = m.tested_pairs();
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), LinkPair{"gripper:camera_link", "link1"}), pairs.end());
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), LinkPair{"base_link", "link2"}), pairs.end());
  EXPECT_TRUE(m.world_triangles(arm::DEFAULT_POSITION, "base_link"));
}

TEST(ShippedModel, DefaultPoseIsClearByTwoMillimetresInEveryToolConfiguration) {
  SelfCollisionModel m({[] { return shipped_web_dir(); }, {}});
  for (const ToolConfig& c : every_tool_config()) {
    SCOPED_TRACE(describe(c));
    apply(m, c);
    EXPECT_TRUE(m.check_all(arm::DEFAULT_POSITION).empty());
    const auto [gap, pair] = smallest_gap(m, arm::DEFAULT_POSITION);
    EXPECT_GE(gap, CLEARANCE) << pair.first << " - " << pair.second;
  }
}

// The normal working range: joints 1, 4 and 6 anywhere, joints 2 and 3
// within 45 degrees of the default pose, joint 5 within 90.
TEST(ShippedModel, TheNormalWorkingRangeIsClearByTwoMillimetres) {
  SelfCollisionModel m({[] { return shipped_web_dir(); }, {}});
  const double reach[6] = {180, 45, 45, 180, 90, 180};
  const std::vector<ToolConfig> configs = every_tool_config();
  std::mt19937_64 rng(2026);
  for (int n = 0; n < 120; ++n) {
    arm::Joints q{};
    for (int i = 0; i < 6; ++i) {
      const double lo = std::max(arm::JOINT_RANGES[i].low, arm::DEFAULT_POSITION[i] - reach[i]);
      const double hi = std::min(arm::JOINT_RANGES[i].high, arm::DEFAULT_POSITION[i] + reach[i]);
      q[static_cast<std::size_t>(i)] = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    const ToolConfig& c = configs[static_cast<std::size_t>(n) % configs.size()];
    apply(m, c);
    SCOPED_TRACE(describe(c));
    ASSERT_TRUE(m.check_all(q).empty()) << "pose " << n;
    const auto [gap, pair] = smallest_gap(m, q);
    ASSERT_GE(gap, CLEARANCE) << "pose " << n << ": " << pair.first << " - " << pair.second;
  }
}

TEST(ShippedModel, RecordedPosesCollideWithTheirKindOfPair) {
  SelfCollisionModel m({[] { return shipped_web_dir(); }, {}});
  m.set_tool_state("gripper", true, 0.0, 0.0, true);
  EXPECT_EQ(m.check(ARM_ARM_HIT), (LinkPair{"link2", "link4"}));
  const auto tool = m.colliding_links(TOOL_ARM_HIT);
  EXPECT_EQ(tool, (std::vector<std::string>{"gripper:finger_left", "link2", "gripper:gripper_base"}));
  EXPECT_EQ(m.colliding_links(CAMERA_ARM_HIT), (std::vector<std::string>{"gripper:camera_link", "link1"}));
  // Without the camera the camera pose is clear; without a tool only the
  // arm's own pose collides.
  m.set_tool_state("gripper", true, 0.0, 0.0, false);
  EXPECT_EQ(m.check(CAMERA_ARM_HIT), std::nullopt);
  m.set_tool_state(nullptr, false);
  EXPECT_EQ(m.check(TOOL_ARM_HIT), std::nullopt);
  EXPECT_TRUE(m.check(ARM_ARM_HIT));
}

}  // namespace
}  // namespace quorvel::robot_model::test

namespace quorvel::robot_model::test {
namespace {

// The box-tree search must give every verdict and count of the plain
// cascade: compared over many poses, a third across the whole joint ranges
// and the rest around the recorded colliding poses, so that many collide
// and many come close.
TEST(ShippedModel, TreeSearchGivesThePlainCascadesVerdictsAndCounts) {
  SelfCollisionModel fast({[] { return shipped_web_dir(); }, {}});
  SelfCollisionModel plain({[] { return shipped_web_dir(); }, {}, true});
  const std::vector<ToolConfig> configs = every_tool_config();
  std::mt19937_64 rng(1113);
  int colliding = 0;
  for (int n = 0; n < 1500; ++n) {
    const arm::Joints around[] = {ARM_ARM_HIT, TOOL_ARM_HIT, CAMERA_ARM_HIT};
    arm::Joints q{};
    for (int i = 0; i < 6; ++i) {
      const auto& r = arm::JOINT_RANGES[i];
      q[static_cast<std::size_t>(i)] =
          n % 3 == 0 ? std::uniform_real_distribution<double>(r.low, r.high)(rng)
                     : std::clamp(around[n % 3 == 1 ? 0 : (n / 3) % 2 + 1][static_cast<std::size_t>(i)] +
                                      std::uniform_real_distribution<double>(-15, 15)(rng),
                                  r.low, r.high);
    }
    const ToolConfig& c = configs[static_cast<std::size_t>(n) % configs.size()];
    apply(fast, c);
    apply(plain, c);
    const auto expected = plain.check_all(q);
    ASSERT_EQ(fast.check_all(q), expected) << "pose " << n << ", " << describe(c);
    const std::optional<LinkPair> first =
        expected.empty() ? std::nullopt : std::optional<LinkPair>(expected.front().links);
    ASSERT_EQ(fast.check(q), first) << "pose " << n;
    colliding += !expected.empty();
  }
  EXPECT_GT(colliding, 300);
}

// Every verdict and count of the checks against the plain count of each
// tested pair's world triangles, at poses right at contact (the last clear
// and the first colliding pose on the way from the default pose to a
// colliding one), where the box tree's rejections come closest to a hit.
TEST(ShippedModel, ChecksAtContactMatchThePlainCountOfEveryPair) {
  SelfCollisionModel m({[] { return shipped_web_dir(); }, {}});
  const std::vector<ToolConfig> configs = every_tool_config();
  std::mt19937_64 rng(3380);
  auto lerp = [](const arm::Joints& a, const arm::Joints& b, double s) {
    arm::Joints out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + (b[i] - a[i]) * s;
    return out;
  };
  int poses = 0, colliding = 0;
  for (int n = 0; poses < 240; ++n) {
    const ToolConfig& c = configs[static_cast<std::size_t>(n) % configs.size()];
    apply(m, c);
    arm::Joints q{};
    for (std::size_t i = 0; i < q.size(); ++i) {
      q[i] = std::uniform_real_distribution<double>(arm::JOINT_RANGES[i].low, arm::JOINT_RANGES[i].high)(rng);
    }
    if (!m.check(q)) continue;
    double lo = 0, hi = 1;
    for (int k = 0; k < 40; ++k) {
      const double mid = (lo + hi) / 2;
      (m.check(lerp(arm::DEFAULT_POSITION, q, mid)) ? hi : lo) = mid;
    }
    for (const double s : {lo, hi}) {
      const arm::Joints p = lerp(arm::DEFAULT_POSITION, q, s);
      std::vector<PairHit> expected;
      for (const LinkPair& pair : m.tested_pairs()) {
        const auto a = m.world_triangles(p, pair.first), b = m.world_triangles(p, pair.second);
        if (!a || !b) continue;
        if (const std::size_t count = oracle::cascade_count(*a, *b)) expected.push_back({pair, count});
      }
      SCOPED_TRACE("pose " + std::to_string(poses) + ", " + describe(c));
      ASSERT_EQ(m.check_all(p), expected);
      const std::optional<LinkPair> first =
          expected.empty() ? std::nullopt : std::optional<LinkPair>(expected.front().links);
      ASSERT_EQ(m.check(p), first);
      ASSERT_EQ(m.check_all(p, true), expected.empty() ? expected : std::vector<PairHit>{expected.front()});
      colliding += !expected.empty();
      ++poses;
    }
  }
  EXPECT_EQ(colliding, 120);
}

}  // namespace
}  // namespace quorvel::robot_model::test

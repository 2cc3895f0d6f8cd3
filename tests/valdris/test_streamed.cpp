// Streamed moves carried out: what is sent, what is remembered, when.
#include <gtest/gtest.h>

#include <cmath>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

using nlohmann::ordered_json;

// Keeps the ids of the 8-byte frames that start with 0xFD, in sending order and with repeats, so a
// test can check which joints were commanded and how often. Frames of another length or first byte
// are left out.
std::vector<std::uint32_t> commanded(const std::vector<Frame>& frames) {
  std::vector<std::uint32_t> ids;
  for (const auto& f : frames)
    if (f.data.size() == 8 && f.data[0] == 0xFD) ids.push_back(f.id);
  return ids;
}

const ordered_json GOAL = {{"1", 180}, {"2", 90}, {"3", 83}, {"4", 30}, {"5", 110}, {"6", 30}};

// Joint 1 is preset to 40000, which is already its target, so 0x100 gets no frame. The pulses
// follow from motor degrees at 3200 pulses per 360: joint 1 is 180 * 25 = 4500 degrees, or 40000
// pulses. Fractions are cut, not rounded: joint 4 is 30 * 10 = 300 degrees, or 2666.67 pulses,
// stored as 2666.
TEST(DynamicMove, SendsChangedJointsAndRemembersTheirTargets) {
  Rig rig;
  const std::vector<double> speeds{90, 45, 200, 200, 200, 100};
  rig.mc->last_pulse_count = Pulses6{40000, 0, 0, 0, 0, 0};
  EXPECT_EQ(rig.mc->dynamic_move(GOAL, {0, 0, 0, 0, 0, 0}, speeds), 0.001);
  EXPECT_EQ(commanded(rig.bus->frames()), (std::vector<std::uint32_t>{0x200, 0x300, 0x400, 0x500, 0x600}));
  EXPECT_EQ(rig.mc->last_pulse_count.load(), (Pulses6{40000, 16000, 18444, 2666, 3911, 266}));
  const auto first = rig.bus->frames().front();
  EXPECT_EQ(first.data[4], 0);  // acceleration value 0

  // Same targets again: nothing differs from what was sent, nothing goes out.
  rig.bus->clear_frames();
  EXPECT_EQ(rig.mc->dynamic_move(GOAL, {0, 0, 0, 0, 0, 0}, speeds), 0.001);
  EXPECT_TRUE(rig.bus->frames().empty());
  // No change against the caller's pulses: goal_pos comes back unchanged.
  EXPECT_EQ(rig.mc->dynamic_move(GOAL, {40000, 16000, 18444, 2666, 3911, 266}, speeds), GOAL);
}

// All four refused calls share one rig, so the two checks at the end cover them together: no frame
// went out and the remembered pulses are still the zeros of a new rig.
TEST(DynamicMove, BadInputIsRefusedBeforeAnythingIsSent) {
  Rig rig;
  const std::vector<double> speeds{90, 45, 200, 200, 200, 100};
  ordered_json out_of_range = GOAL;
  // Just above the upper limit of 163 for joint 3; the three decimals show that the message rounds
  // the angle to two, giving 170.46.
  out_of_range["3"] = 170.456;
  try {
    rig.mc->dynamic_move(out_of_range, {0, 0, 0, 0, 0, 0}, speeds);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "关节3超出运动范围: 当前角度 170.46度, 安全范围 [0, 163]度");
  }
  ordered_json missing = GOAL;
  missing.erase("6");
  EXPECT_THROW(rig.mc->dynamic_move(missing, {0, 0, 0, 0, 0, 0}, speeds), std::out_of_range);
  // Three pulses where six are needed.
  EXPECT_THROW(rig.mc->dynamic_move(GOAL, {0, 0, 0}, speeds), std::invalid_argument);
  EXPECT_THROW(rig.mc->dynamic_move(GOAL, {0, 0, 0, 0, 0, 0}, {70000, 45, 200, 200, 200, 100}),
               std::invalid_argument);
  EXPECT_TRUE(rig.bus->frames().empty());
  EXPECT_EQ(rig.mc->last_pulse_count.load(), (Pulses6{0, 0, 0, 0, 0, 0}));
}

// Builds a trajectory point from joint angles in degrees. Positions are radians relative to the
// offsets, so {180, 90, 83, 30, 110, 30} becomes six zeros and 181 for joint 1 becomes 1 degree,
// about 0.01745 rad. t is the point's time in seconds from the start of the segment.
Pt point_at(const Joints6& joints_deg, double t) {
  std::vector<double> positions;
  const Joints6 offsets{180, 90, 83, 30, 110, 30};
  for (int i = 0; i < 6; ++i) positions.push_back((joints_deg[i] - offsets[i]) * M_PI / 180);
  return Pt(positions, {}, t);
}

TEST(VelocityPoint, WaitsUntilDueFromTheSegmentOriginAndLatePointsGoAtOnce) {
  Rig rig;
  EXPECT_THROW(rig.mc->dynamic_move_with_velocity(nullptr), std::invalid_argument);
  // No real target equals -1, so each joint counts as changed and the first point commands all
  // six.
  rig.mc->last_pulse_count = Pulses6{-1, -1, -1, -1, -1, -1};
  const Pt first = point_at({180, 90, 83, 30, 110, 30}, 0);
  EXPECT_EQ(rig.mc->dynamic_move_with_velocity(&first), 0);
  const auto origin = rig.mc->_trajectory_start_time.load();
  ASSERT_TRUE(origin);
  EXPECT_EQ(commanded(rig.bus->frames()).size(), 6u);  // every joint after the reset

  // 0.2 s of the 0.5 s have passed when the second point arrives, which leaves the wait of 0.3 s
  // checked below.
  rig.clock->sleep_seconds(0.2);
  const Pt second = point_at({181, 90, 83, 30, 110, 30}, 0.5);
  const double waited = rig.mc->dynamic_move_with_velocity(&second);
  EXPECT_NEAR(waited, 0.3, 1e-4);
  EXPECT_NEAR(rig.clock->now_s() - *origin, 0.5, 1e-4);
  EXPECT_EQ(commanded(rig.bus->frames()).size(), 7u);  // joint 1 only
  EXPECT_EQ(rig.mc->last_degrees.load()[0], 181.0 * 25);

  // The clock now stands about 1.5 s after the origin, so a point due at 1.0 is late: it returns 0
  // without waiting, and the origin must not shift to make up for it.
  rig.clock->sleep_seconds(1.0);
  const Pt late = point_at({182, 90, 83, 30, 110, 30}, 1.0);
  EXPECT_EQ(rig.mc->dynamic_move_with_velocity(&late), 0);
  EXPECT_EQ(rig.mc->_trajectory_start_time.load(), origin);
}

// The angles are stored before the range check throws, so last_degrees holds joint 3 as 170 * 25 =
// 4250 motor degrees while the pulse counts stay at zero. Code that reads last_degrees can
// therefore see a target that was never sent.
TEST(VelocityPoint, OutOfRangeStoresTheAnglesButSendsNothing) {
  Rig rig;
  const Pt outside = point_at({180, 90, 170, 30, 110, 30}, 0);
  EXPECT_THROW(rig.mc->dynamic_move_with_velocity(&outside), std::invalid_argument);
  EXPECT_TRUE(rig.bus->frames().empty());
  EXPECT_EQ(rig.mc->last_degrees.load()[2], 170 * 25.0);
  EXPECT_EQ(rig.mc->last_pulse_count.load(), (Pulses6{0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvel::valdris::test

// Angle reads: complete, incomplete, noisy and duplicated replies.
#include <gtest/gtest.h>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

// Counts the frames whose whole payload is 0x36 0x6B, whatever their id. One pass asks six
// drivers, so the tests take 6 as a single pass and 12 as a pass that had to be repeated.
size_t angle_requests(const std::vector<Frame>& frames) {
  size_t n = 0;
  for (const auto& f : frames) n += f.data == std::vector<std::uint8_t>{0x36, 0x6B};
  return n;
}

// The angle is count * 360 / 65536 divided by the joint's ratio, rounded to two decimals: 16384
// counts are 90 motor degrees, and 90 / 25 gives 3.6. The largest count comes out just below
// 1179648 and rounds up to it; read as a signed number it would be -1 and land near zero.
TEST(AngleReads, CountsBecomeRoundedJointAngles) {
  struct Case {
    int joint;
    std::uint32_t count;
    double angle;
  };
  const std::vector<Case> cases = {
      {5, 65536, 360.0},           // one revolution, ratio 1
      {0, 16384, 3.6},             // ratio 25
      {5, 1024, 5.62},             // 5.625 exactly: ties to even
      {4, 12345, 16.95},           // 16.952...: ratio 4
      {1, 0xFFFFFFFF, 1179648.0},  // unsigned 32-bit count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Rig rig;
    rig.bus->counts[c.joint] = c.count;
    const auto angles = rig.mc->read_motor_angles();
    // Ends the test on an empty result, which the next line must not dereference.
    ASSERT_TRUE(angles);
    EXPECT_EQ((*angles)[c.joint], c.angle);
  }
}

TEST(AngleReads, AllSixRepliesInTheFirstWindow) {
  Rig rig;
  rig.bus->counts = {0, 0, 0, 0, 0, 65536 / 2};
  const auto angles = rig.mc->read_motor_angles();
  ASSERT_TRUE(angles);
  EXPECT_EQ(*angles, (Joints6{0, 0, 0, 0, 0, 180.0}));
  EXPECT_EQ(angle_requests(rig.bus->frames()), 6u);  // no second pass
}

// One missing reply empties the whole result, even though five joints answered. Their values
// appear only in the printed line, with None in third place for driver 0x300, and the line comes
// once although two passes were made.
TEST(AngleReads, SilentDriverGivesNothingAndTheLostList) {
  Rig rig;
  rig.mc->set_language("en");
  rig.bus->silent[2] = true;
  rig.bus->counts = {16384, 0, 0, 0, 0, 1024};
  LineCapture out;
  EXPECT_FALSE(rig.mc->read_motor_angles());
  EXPECT_EQ(angle_requests(rig.bus->frames()), 12u);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{"Some motor angle data lost due to CAN bus block: [3.6, 0.0, None, "
                                     "0.0, 0.0, 5.62], please try again later"});
}

TEST(AngleReads, NoiseFramesAreSkippedAndTheLaterDuplicateWins) {
  Rig rig;
  // With its own answers off, the bus delivers just the queued frames, so the order of the pushes
  // decides what the read sees.
  rig.bus->answer = false;
  rig.bus->push(0x100, {0x3B, 0x03, 0x6B});                    // another reply kind
  rig.bus->push(0x700, {0x36, 0x01, 0, 0, 0x40, 0, 0, 0x6B});  // not a driver
  rig.bus->push(0x101, {0x36, 0x01, 0, 0, 0x40, 0, 0, 0x6B});  // not a driver id
  for (std::uint32_t id = 0x100; id <= 0x600; id += 0x100)
    rig.bus->push(id, {0x36, 0x01, 0, 0, 0x04, 0x00, 0, 0x6B});   // count 1024
  // If this copy were used, joint 6 would read 11.25 instead of 5.62.
  rig.bus->push(0x600, {0x36, 0x01, 0, 0, 0x08, 0x00, 0, 0x6B});  // count 2048, later
  // The window ends with the sixth reply, before the surplus copy of joint 6.
  const auto first = rig.mc->read_motor_angles();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[5], 5.62);

  Rig dup;
  dup.bus->answer = false;
  for (std::uint32_t id = 0x100; id <= 0x500; id += 0x100)
    dup.bus->push(id, {0x36, 0x01, 0, 0, 0, 0, 0, 0x6B});
  // This second reply of joint 5 comes before the sixth driver has answered, so the window is
  // still open and count 256 replaces the earlier 0.
  dup.bus->push(0x500, {0x36, 0x01, 0, 0, 0x01, 0x00, 0, 0x6B});  // count 256, joint 5
  dup.bus->push(0x600, {0x36, 0x01, 0, 0, 0, 0, 0, 0x6B});
  const auto second = dup.mc->read_motor_angles();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[4], 0.35);  // 256 * 360 / 65536 / 4 = 0.3515625
}

TEST(AngleReads, NothingAtOnceWhileAPositionCommandIsBeingSent) {
  Rig rig;
  LineCapture out;
  // Set by hand, this counter looks like a position command in progress, so no second thread is
  // needed. The read must then give up without a request and without the lost-data line.
  rig.mc->_high_priority_write = 1;
  EXPECT_FALSE(rig.mc->read_motor_angles());
  EXPECT_TRUE(rig.bus->frames().empty());
  EXPECT_TRUE(out.lines().empty());
}

TEST(AngleReads, StillReadUnderEmergencyStop) {
  Rig rig;
  rig.mc->emergency_stop_active = true;
  rig.bus->counts[0] = 16384;
  const auto angles = rig.mc->read_motor_angles();
  ASSERT_TRUE(angles);
  EXPECT_EQ((*angles)[0], 3.6);
}

// Unlike read_motor_angles, this read returns an entry for each joint and leaves just the silent
// one empty, while still printing one line about the loss.
TEST(AngleReads, OlderReadKeepsEmptyEntries) {
  Rig rig;
  rig.bus->silent[1] = true;
  rig.bus->counts[5] = 65536;
  LineCapture out;
  const auto angles = rig.mc->read_motor_angles_old();
  EXPECT_EQ(angles[0], 0.0);
  EXPECT_FALSE(angles[1]);
  EXPECT_EQ(angles[5], 360.0);
  EXPECT_EQ(out.lines().size(), 1u);
  EXPECT_NE(out.lines()[0].find("[0.0, None, 0.0, 0.0, 0.0, 360.0]"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::valdris::test

// Tools, driver enable and free mode.
#include <gtest/gtest.h>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

// The expected driver frames for ids 0x100 to 0x600 in ascending order. flag is the third byte: 1
// energises the drivers and 0 releases them, which is the reverse of the free mode argument.
std::vector<Frame> enable_frames(std::uint8_t flag) {
  std::vector<Frame> out;
  for (std::uint32_t id = 0x100; id <= 0x600; id += 0x100)
    out.push_back(ext(id, {0xF3, 0xAB, flag, 0x00, 0x6B}));
  return out;
}

TEST(Tools, EnableSpacesItsFramesTenMillisecondsApart) {
  Rig rig;
  const double t0 = rig.clock->now_s();
  rig.mc->enable_motors();
  // Six driver frames at 10 ms each would make 60 ms; the bounds expect 70 ms in total, with less
  // than 1 ms to spare, on the rig's own clock.
  EXPECT_GE(rig.clock->now_s() - t0, 0.07);
  EXPECT_LT(rig.clock->now_s() - t0, 0.071);
}

TEST(FreeMode, ReleaseAndStiffen) {
  Rig rig;
  EXPECT_EQ(rig.mc->set_free_mode(1), 0.1);
  EXPECT_TRUE(rig.mc->free_mode);
  // true converts to 1, so this repeats the call above. A second release is not skipped as
  // redundant.
  EXPECT_EQ(rig.mc->set_free_mode(true), 0.1);  // twice: sent twice
  auto twice = enable_frames(0);
  for (const auto& f : enable_frames(0)) twice.push_back(f);
  EXPECT_EQ(rig.bus->frames(), twice);

  // Measured [180, 90, 83, 30, 110, 30] becomes the last commanded motor angles.
  rig.bus->counts = {819200, 327680, 377742, 54613, 80099, 5461};
  rig.bus->clear_frames();
  EXPECT_EQ(rig.mc->set_free_mode(0), 0.1);
  EXPECT_FALSE(rig.mc->free_mode);
  const auto frames = rig.bus->frames();
  ASSERT_GE(frames.size(), 6u);
  // Only the first six frames are compared, because stiffening goes on to read the angles after it
  // has enabled the drivers.
  EXPECT_EQ(std::vector<Frame>(frames.begin(), frames.begin() + 6), enable_frames(1));
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{4500, 1800, 2075, 300, 440, 30}));
}

// Values other than 0 and 1 return the same 0.1 as a real switch, so the return value alone does
// not show that anything was sent.
TEST(FreeMode, OtherValuesDoNothing) {
  Rig rig;
  rig.mc->last_degrees = Joints6{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(rig.mc->set_free_mode(2), 0.1);
  EXPECT_EQ(rig.mc->set_free_mode(-1), 0.1);
  EXPECT_TRUE(rig.bus->frames().empty());
  EXPECT_FALSE(rig.mc->free_mode);
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{1, 2, 3, 4, 5, 6}));
}

// The stop is checked before the value is looked at: even 2, which otherwise does nothing and
// returns 0.1, gives nullopt and prints the message. Each turn uses a new rig, so no state carries
// over.
TEST(FreeMode, RefusedUnderEmergencyStop) {
  for (const int enable : {1, 0, 2}) {
    SCOPED_TRACE(enable);
    Rig rig;
    rig.mc->emergency_stop_active = true;
    LineCapture out;
    EXPECT_EQ(rig.mc->set_free_mode(enable), std::nullopt);
    EXPECT_TRUE(rig.bus->frames().empty());
    EXPECT_FALSE(rig.mc->free_mode);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"紧急停止状态，无法执行新的运动命令！"});
  }
}

TEST(FreeMode, StiffeningWithoutAnglesFailsAndKeepsLastDegrees) {
  Rig rig;
  rig.mc->set_free_mode(1);
  rig.mc->last_degrees = Joints6{1, 2, 3, 4, 5, 6};
  // One driver does not answer, so the angles cannot be read. The failure comes after the enable
  // frames, hence free_mode is already false, and the old last_degrees must survive whole.
  rig.bus->silent[3] = true;
  EXPECT_THROW(rig.mc->set_free_mode(0), std::runtime_error);
  EXPECT_FALSE(rig.mc->free_mode);  // drivers are energised already
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{1, 2, 3, 4, 5, 6}));
}

TEST(Tools, UnderEmergencyStopEveryFrameIsRefusedAndNamed) {
  Rig rig;
  rig.mc->emergency_stop_active = true;
  LineCapture out;
  rig.mc->enable_motors();
  rig.mc->servo_gripper(300);
  EXPECT_TRUE(rig.bus->frames().empty());
  const auto lines = out.lines();
  // Six lines from enable_motors and one from servo_gripper. The bytes are printed in decimal:
  // 243, 171 and 107 are 0xF3, 0xAB and 0x6B, and the gripper's 300 appears as its high and low
  // bytes, 1 * 256 + 44.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "紧急停止状态下，忽略新命令：(243, 171, 1, 0, 107)");
  EXPECT_EQ(lines[6], "紧急停止状态下，忽略新命令：(174, 1, 44, 107)");
}

}  // namespace
}  // namespace quorvel::valdris::test

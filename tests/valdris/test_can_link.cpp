// Frames of the CAN link byte for byte, its two guards and its failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

// Pairs one call with the complete list of frames it must put on the bus, in order.
struct FrameCase {
  std::string name;
  std::function<void(MotorControl&)> send;
  std::vector<Frame> expected;
};

// Repeats one payload for the six driver ids in ascending order, the order in which commands to
// all drivers go out. The tool controller at 0x700 is not among them.
std::vector<Frame> each_driver(std::vector<std::uint8_t> data) {
  std::vector<Frame> out;
  for (std::uint32_t id = 0x100; id <= 0x600; id += 0x100) out.push_back(ext(id, data));
  return out;
}

// A position command is split over two frames, the second on id + 1. Pulse count 100000 is
// 0x000186A0: 00 01 86 end the first frame and A0 opens the second after the command byte. A count
// of -1 travels as four 0xFF bytes. The servo angle keeps its low byte only, so 300 becomes 44 and
// -1 becomes 255.
TEST(CanLink, EveryCommandFrameByteForByte) {
  const std::vector<FrameCase> cases = {
      {"position",
       [](MotorControl& m) { m.position_mode(0x300, 0, 200, 10, 100000, 1, 0); },
       {ext(0x300, {0xFD, 0x00, 0x00, 0xC8, 0x0A, 0x00, 0x01, 0x86}),
        ext(0x301, {0xFD, 0xA0, 0x01, 0x00, 0x6B})}},
      {"position, pulse count -1",
       [](MotorControl& m) { m.position_mode(0x100, 1, 300, 0, -1, 1, 0); },
       {ext(0x100, {0xFD, 0x01, 0x01, 0x2C, 0x00, 0xFF, 0xFF, 0xFF}),
        ext(0x101, {0xFD, 0xFF, 0x01, 0x00, 0x6B})}},
      {"speed",
       [](MotorControl& m) { m.speed_mode(0x200, 1, 300, 10); },
       {ext(0x200, {0xF6, 0x01, 0x01, 0x2C, 0x0A, 0x00, 0x6B})}},
      {"homing start",
       [](MotorControl& m) { m.trigger_home(0x400, 2); },
       {ext(0x400, {0x9A, 0x02, 0x00, 0x6B})}},
      {"stop", [](MotorControl& m) { m.emergency_stop(); }, each_driver({0xFE, 0x98, 0x00, 0x6B})},
      {"synchronous start", [](MotorControl& m) { m.sync_motion(0x100); }, {ext(0x100, {0xFF, 0x66, 0x6B})}},
      {"system parameters",
       [](MotorControl& m) { m.read_system_params(0x500); },
       {ext(0x500, {0x43, 0x7A, 0x6B})}},
      {"enable", [](MotorControl& m) { m.enable_motors(); }, each_driver({0xF3, 0xAB, 0x01, 0x00, 0x6B})},
      {"release", [](MotorControl& m) { m.enable_motors(false); },
       each_driver({0xF3, 0xAB, 0x00, 0x00, 0x6B})},
      {"vacuum on", [](MotorControl& m) { m.gripper_on(); }, {ext(0x700, {0xAD, 0x01, 0x00, 0x6B})}},
      {"vacuum off", [](MotorControl& m) { m.gripper_off(); }, {ext(0x700, {0xAD, 0x00, 0x00, 0x6B})}},
      {"servo", [](MotorControl& m) { m.servo_gripper(110); }, {ext(0x700, {0xAE, 0x01, 110, 0x6B})}},
      {"servo 300", [](MotorControl& m) { m.servo_gripper(300); }, {ext(0x700, {0xAE, 0x01, 44, 0x6B})}},
      {"servo -1", [](MotorControl& m) { m.servo_gripper(-1); }, {ext(0x700, {0xAE, 0x01, 255, 0x6B})}},
      {"angle request", [](MotorControl& m) { m.read_motor_angles(); }, each_driver({0x36, 0x6B})},
      {"home-status request",
       [](MotorControl& m) { m.check_home_status(0x300); },
       {ext(0x300, {0x3B, 0x6B})}},
      {"homing-parameter request",
       [](MotorControl& m) { EXPECT_THROW(m.read_zero_parameters(0x200, false), std::runtime_error); },
       {ext(0x200, {0x22, 0x6B})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.send(*rig.mc);
    // Compares the whole record, so an extra, missing or reordered frame fails too. The
    // homing-parameter call throws for want of a reply, but its request has already gone out by
    // then.
    EXPECT_EQ(rig.bus->frames(), c.expected);
  }
}

// The gate goes by the payload: stop frames and angle requests pass, and the rest is dropped with
// a printed line. Homing is refused with a message of its own that shows no bytes.
TEST(CanLink, EmergencyGateLetsOnlyStopAndAngleRequestsThrough) {
  Rig rig;
  rig.mc->emergency_stop_active = true;
  LineCapture out;

  rig.mc->emergency_stop();
  rig.mc->WriteMessages(0x100, {0x36, 0x6B});
  rig.mc->gripper_on();
  rig.mc->trigger_home(0x100, 2);
  rig.mc->position_mode(0x100, 0, 100, 10, 8000, 1, 0);

  auto expected = each_driver({0xFE, 0x98, 0x00, 0x6B});
  expected.push_back(ext(0x100, {0x36, 0x6B}));
  EXPECT_EQ(rig.bus->frames(), expected);
  // Payloads are printed in decimal: 173 is 0xAD and 253 is 0xFD. The position command gives two
  // lines, one per frame, with its pulse count 8000 (0x1F40) split into 31 at the end of the first
  // and 64 in the second.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "紧急停止状态下，忽略新命令：(173, 1, 0, 107)",
                             "紧急停止状态，无法执行新的运动命令！",
                             "紧急停止状态下，忽略新命令：[253, 0, 0, 100, 10, 0, 0, 31]",
                             "紧急停止状态下，忽略新命令：[253, 64, 1, 0, 107]",
                         }));
  // A refused position command must give its priority back too; a counter left above zero would
  // keep turning low-priority frames away.
  EXPECT_EQ(rig.mc->_high_priority_write.load(), 0);
}

TEST(CanLink, LowPriorityFrameIsRefusedWhileAPositionCommandIsBeingSent) {
  Rig rig;
  std::optional<bool> refused_write;
  // The callback runs inside the write of the first position frame, which places the other
  // thread's attempt in the middle of the command. Joining it there also shows that the refusal
  // comes at once: a thread that waited for the command to finish would hang the test.
  rig.bus->on_write = [&](const can::TPCANMsg& msg) {
    if (msg.ID != 0x100 || refused_write) return;
    rig.mc->emergency_stop_active = true;  // the rule holds under an emergency stop too
    // The last argument marks the frame as low priority. An angle request passes the emergency
    // gate, so a refusal here can come only from the priority guard.
    std::thread other([&] { refused_write = rig.mc->WriteMessages(0x200, {0x36, 0x6B}, true); });
    other.join();
    rig.mc->emergency_stop_active = false;
  };
  rig.mc->position_mode(0x100, 0, 100, 10, 8000, 1, 0);
  ASSERT_TRUE(refused_write.has_value());
  EXPECT_FALSE(*refused_write);
  EXPECT_EQ(rig.bus->frames().size(), 2u);  // the two position frames only
  // The same frame passes once the command is over, so the refusal was tied to the command and not
  // to the frame.
  EXPECT_TRUE(rig.mc->WriteMessages(0x200, {0x36, 0x6B}, true));
}

// Reading takes the frame out of the queue, so the read after it finds nothing. An empty queue
// gives an empty result, not an error.
TEST(CanLink, ReadGivesOneWaitingFrameOrNothing) {
  Rig rig;
  EXPECT_FALSE(rig.mc->ReadMessages());
  rig.bus->push(0x600, {0x36, 0x01, 0x00, 0x01, 0x00, 0x00, 0xAA, 0xBB});
  const auto msg = rig.mc->ReadMessages();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->ID, 0x600u);
  EXPECT_EQ(msg->DATA[3], 0x01);
  EXPECT_FALSE(rig.mc->ReadMessages());
}

TEST(CanLink, FailedWritesAreCountedWithOneWarningPerBurst) {
  Rig rig;
  rig.mc->set_language("en");
  LineCapture out;
  rig.bus->write_status = can::PCAN_ERROR_BUSOFF;
  // The return value says that the guards let the frame through, not that it reached the bus: it
  // is true even though the write fails. The failure shows in the counter.
  EXPECT_TRUE(rig.mc->WriteMessages(0x700, {0xAD, 1, 0, 0x6B}));
  rig.mc->position_mode(0x100, 0, 100, 10, 8000, 1, 0);
  // One gripper frame and two position frames failed, three in a row, with a single warning
  // between them.
  EXPECT_EQ(rig.mc->failed_write_count(), 3u);
  // A successful write ends the burst but leaves the count alone. The next failure therefore
  // prints a new warning and raises the total from 3 to 4.
  rig.bus->write_status = can::PCAN_ERROR_OK;
  rig.mc->gripper_off();
  rig.bus->write_status = can::PCAN_ERROR_XMTFULL;
  rig.mc->gripper_off();
  EXPECT_EQ(rig.mc->failed_write_count(), 4u);
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{
                "CAN write failed (status 16), frame not sent; further failures in a row are only "
                "counted",
                "CAN write failed (status 1), frame not sent; further failures in a row are only "
                "counted"}));
}

// Speeds have two bytes in the frame, so 65536 is the first value too large, and negative ones are
// refused. The pulse count is a signed 32-bit number, which 2^31 exceeds by one. A payload needs
// one to eight bytes.
TEST(CanLink, FieldsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  Rig rig;
  EXPECT_THROW(rig.mc->position_mode(0x100, 0, 70000, 10, 8000, 1, 0), std::out_of_range);
  EXPECT_THROW(rig.mc->position_mode(0x100, 0, -1, 10, 8000, 1, 0), std::out_of_range);
  EXPECT_THROW(rig.mc->position_mode(0x100, 0, 100, 10, std::int64_t{1} << 31, 1, 0), std::out_of_range);
  EXPECT_THROW(rig.mc->speed_mode(0x100, 0, 65536, 10), std::out_of_range);
  EXPECT_THROW(rig.mc->WriteMessages(0x100, {}), std::invalid_argument);
  EXPECT_THROW(rig.mc->WriteMessages(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9}), std::invalid_argument);
  // The checks come before the first frame, so no half command is left on the bus, and an
  // exception must not leave the priority counter raised.
  EXPECT_TRUE(rig.bus->frames().empty());
  EXPECT_EQ(rig.mc->_high_priority_write.load(), 0);
}

}  // namespace
}  // namespace quorvel::valdris::test

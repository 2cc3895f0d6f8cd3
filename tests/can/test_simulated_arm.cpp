/*
 * Drives a simulated robot arm through its PCAN-style calls and checks how motor drivers, tool
 * controller and bus react to the frames. The fixture tests put frames on the bus, move a clock
 * forward by hand and then look at replies, motor state, the frame log or the violation counters,
 * which lets them check timing to the microsecond. Motor index n listens on identifier (n + 1) *
 * 0x100, and a position command takes a second frame on that identifier plus one. The last tests
 * do without the fixture: they cover timestamp splitting, the process-wide instance and use from
 * several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "can/bus_timing.h"
#include "sim_fixture.h"

namespace quorvel::can::testing {
namespace {

using std::chrono::microseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Joins data bytes 2 to 5, high byte first, into a 32-bit count. The casts come before the shifts
// so that a high byte of 0x80 or more is not shifted into the sign bit of an int.
std::uint32_t reply_count(const TPCANMsg& m) {
  return (std::uint32_t{m.DATA[2]} << 24) | (std::uint32_t{m.DATA[3]} << 16) |
         (std::uint32_t{m.DATA[4]} << 8) | m.DATA[5];
}

TEST_F(SimArmTest, AngleReplyCarriesShaftCountsAfterBusAndLatency) {
  arm->set_motor_position(5, 360.0);
  send(0x600, {0x36, 0x6B});
  // request 83 bits, 100 us latency, reply 131 bits: 166 + 100 + 262 us
  const auto arrival = frame_duration(true, 2) + arm->reply_latency() + frame_duration(true, 8);
  EXPECT_EQ(arrival, microseconds(528));
  // Stops 1 us short of the predicted arrival, finds the queue empty, then steps over it. A reply
  // that is early or late by a single microsecond fails one of the two reads.
  clock->advance(arrival - microseconds(1));
  TPCANMsg m;
  TPCANTimestamp ts;
  EXPECT_EQ(arm->Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_QRCVEMPTY);
  clock->advance(microseconds(1));
  ASSERT_EQ(arm->Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_OK);
  EXPECT_EQ(m.ID, 0x600u);
  EXPECT_EQ(m.MSGTYPE, PCAN_MESSAGE_EXTENDED);
  // 360 degrees are 65536 counts, so bytes 2 to 5 read 00 01 00 00. The reply repeats the function
  // code 0x36 in front and closes with 0x6B.
  EXPECT_THAT(payload(m), ElementsAre(0x36, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x6B));
  EXPECT_EQ(timestamp_micros(ts), 528u);
}

// The shaft stands 20 counts below home. As an unsigned 32-bit value that is 2^32 - 20, or
// 0xFFFFFFEC, which is why the comparison uses the raw pattern and not a negative number.
TEST_F(SimArmTest, AngleCountsBelowHomeWrapAsTwosComplement) {
  arm->set_motor_position(0, -360.0 / 65536 * 20);
  const auto r = ask(0x100, {0x36, 0x6B});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(reply_count(r[0].msg), 0xFFFFFFECu);
}

// The speed 00 C8 is 200 rpm and 0A is the acceleration. The pulse count is split over the frames:
// 00 01 86 ends the first and A0 opens the payload of the second, giving 0x000186A0 = 100000. One
// millisecond is enough for both frames, which take 262 + 214 us.
TEST_F(SimArmTest, PositionCommandDecodesTheControllerFramesByteForByte) {
  send(0x300, {0xFD, 0x00, 0x00, 0xC8, 0x0A, 0x00, 0x01, 0x86});
  send(0x301, {0xFD, 0xA0, 0x01, 0x00, 0x6B});
  advance_ms(1);
  const MotorState s = arm->motor(2);
  EXPECT_EQ(s.target_pulses, 100000);
  EXPECT_EQ(s.commanded_rpm, 200);
  EXPECT_EQ(s.acceleration, 10);
  EXPECT_TRUE(s.moving);
  EXPECT_EQ(s.position_commands, 1u);
  EXPECT_EQ(arm->violation_counts().total(), 0u);
}

// Moves from rest follow the drivers' ramp: 1 rpm per (256 - acc) x 50 us.
struct RampCase {
  const char* name;
  int rpm, acc;
  std::int32_t pulses;
  double expected_s;  // whole move
};

// Times are worked out by hand from the ramp and compared with the simulated motion at half time
// and around the end. One turn is 3200 pulses, so a pulse is 0.1125 degrees, and 1 rpm is 6
// degrees per second.
TEST_F(SimArmTest, MovesTakeTheTimeOfTheirRamp) {
  // Value 10 means 246 * 50 us = 12.3 ms for each rpm, so about 81.3 rpm/s.
  const double a10 = 1 / (246 * 50e-6);  // rpm/s for value 10
  // With both ramps the move lasts distance / speed + speed / acceleration: 720 / 540 + 90 / 81.3
  // is about 2.44 s. The 89-pulse move (10.0125 degrees) is too short to reach 100 rpm. It turns
  // round at about 11.6 rpm and lasts 2 * sqrt(distance / acceleration), about 0.29 s.
  // Acceleration 0 has no ramp at all, while 255 is the shortest one, 50 us per rpm, and adds 5 ms
  // to the 0.6 s at full speed.
  const RampCase cases[] = {
      {"trapezoid 720 deg at 90 rpm", 90, 10, 6400, 720.0 / 540 + 90 / a10},
      {"triangle 10 deg at 100 rpm", 100, 10, 88 + 1, 2 * std::sqrt((89 * 0.1125) / (6 * a10))},
      {"instant start at acc 0", 30, 0, 3200, 360.0 / 180},
      {"steepest ramp acc 255", 100, 255, 3200, 360.0 / 600 + 100 / (1 / 50e-6)},
  };
  for (const RampCase& c : cases) {
    SCOPED_TRACE(c.name);
    arm->set_motor_position(0, 0);
    position(0, 0, c.rpm, c.acc, c.pulses);
    const double target = c.pulses * 360.0 / 3200;
    // the move starts when the second frame has passed
    const double start =
        clock->seconds() + duration_to_seconds(frame_duration(true, 8) + frame_duration(true, 5));
    // Goes to the middle of the move. Since speeding up and slowing down mirror each other, half
    // the time must mean half the way, whatever the shape of the ramp.
    clock->advance(seconds_to_duration(start - clock->seconds() + c.expected_s / 2));
    EXPECT_NEAR(arm->motor(0).position_deg, target / 2, 1e-6 * target);  // symmetric ramps
    EXPECT_TRUE(arm->motor(0).moving);
    // Lands 1 us before the computed end; the 2 us step below then lands 1 us after it. The motor
    // must still be moving at the first point and rest exactly on the target at the second.
    clock->advance(seconds_to_duration(c.expected_s / 2 - 1e-6));
    EXPECT_TRUE(arm->motor(0).moving);
    clock->advance(microseconds(2));
    EXPECT_FALSE(arm->motor(0).moving);
    EXPECT_DOUBLE_EQ(arm->motor(0).position_deg, target);
  }
}

TEST_F(SimArmTest, SpeedRisesWithTheRampAndHoldsTheTop) {
  // Ten turns are long enough that slowing down has not begun when the last check runs: after 2.5
  // s the shaft has covered about 2.9 of them.
  position(0, 0, 90, 10, 32000);
  advance_ms(0.6);  // both frames on the bus
  const double a10 = 1 / (246 * 50e-6);
  advance_ms(500);
  // Half a second at 81.3 rpm/s gives about 40.7 rpm. The tolerance absorbs the small gap between
  // the 0.6 ms wait and the real end of the second frame.
  EXPECT_NEAR(arm->motor(0).speed_rpm, a10 * 0.5, 0.5);
  advance_ms(2000);
  EXPECT_DOUBLE_EQ(arm->motor(0).speed_rpm, 90.0);
}

// A speed command has no target, so the shaft turns until another command changes it. Direction
// byte 1 makes the angle fall while the reported speed stays positive.
TEST_F(SimArmTest, SpeedModeRunsUntilStopped) {
  send(0x400, {0xF6, 0x01, 0x00, 0x3C, 0x00, 0x00, 0x6B});  // 60 rpm down, instant start
  advance_ms(1000);
  // 60 rpm is 360 degrees per second. The motion starts when the frame has passed, so the shaft is
  // a little short of a full turn after the second; the 1 degree tolerance covers that.
  EXPECT_NEAR(arm->motor(3).position_deg, -360.0, 1.0);
  EXPECT_DOUBLE_EQ(arm->motor(3).speed_rpm, 60.0);
  send(0x400, {0xF6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6B});  // speed 0 stops
  advance_ms(1);
  const double stopped = arm->motor(3).position_deg;
  advance_ms(1000);
  EXPECT_FALSE(arm->motor(3).moving);
  EXPECT_DOUBLE_EQ(arm->motor(3).position_deg, stopped);
}

// Runs three moves in a row on one motor, each starting where the last one ended: 90 to 180
// degrees absolute, back by 800 pulses to 90, then to an absolute -1 pulse. A mistake in one step
// therefore shows in the following ones.
TEST_F(SimArmTest, TargetsAreAbsoluteUnlessTheFlagSaysRelative) {
  arm->set_motor_position(1, 90.0);  // 800 pulses
  position(1, 1, 100, 0, 1600);      // absolute: direction ignored
  advance_ms(2000);
  EXPECT_DOUBLE_EQ(arm->motor(1).position_deg, 180.0);
  // relative, direction 1 counts down
  send(0x200, {0xFD, 0x01, 0x00, 0x64, 0x00, 0x00, 0x00, 0x03});
  // The third byte of the second frame is the absolute flag; 0 makes the move relative. 00 00 03
  // plus 20 is 0x320 = 800 pulses, so the target becomes 1600 - 800 = 800, stored as an absolute
  // count.
  send(0x201, {0xFD, 0x20, 0x00, 0x00, 0x6B});
  advance_ms(2000);
  EXPECT_DOUBLE_EQ(arm->motor(1).position_deg, 180.0 - 800 * 0.1125);
  EXPECT_EQ(arm->motor(1).target_pulses, 800);
  // pulse count -1: FF FF FF FF
  position(1, 0, 100, 0, -1);
  advance_ms(2000);
  EXPECT_EQ(arm->motor(1).target_pulses, -1);
  EXPECT_DOUBLE_EQ(arm->motor(1).position_deg, -0.1125);
}

TEST_F(SimArmTest, StopHaltsWhereTheShaftIs) {
  position(3, 0, 60, 0, 32000);  // 360 deg/s
  advance_ms(0.6);
  const double at_stop_request = arm->motor(3).position_deg;
  send(0x400, {0xFE, 0x98, 0x00, 0x6B});
  advance_ms(1000);
  const MotorState s = arm->motor(3);
  EXPECT_FALSE(s.moving);
  EXPECT_EQ(s.stops, 1u);
  // The shaft goes on turning until the 4-byte stop frame has crossed the bus, about 198 us or
  // 0.07 degrees at 360 degrees per second. The bound of 0.36 degrees allows a full millisecond.
  EXPECT_NEAR(s.position_deg, at_stop_request, 360.0 * 0.001);  // within the stop frame's bus time
}

// Byte 2 of the 0xF3 command switches the driver off (0) or on (1). While it is off the motor
// ignores moves and does not count them, yet it keeps tracking its angle and still answers angle
// requests.
TEST_F(SimArmTest, ReleasedArmIsLimpAndMovesByHandOnly) {
  EXPECT_FALSE(arm->move_by_hand(4, 50));  // energised: holds
  send(0x500, {0xF3, 0xAB, 0x00, 0x00, 0x6B});
  advance_ms(1);
  EXPECT_FALSE(arm->motor(4).enabled);
  EXPECT_TRUE(arm->move_by_hand(4, 50));
  position(4, 0, 100, 0, 3200);  // ignored while limp
  advance_ms(2000);
  EXPECT_DOUBLE_EQ(arm->motor(4).position_deg, 50.0);
  EXPECT_EQ(arm->motor(4).position_commands, 0u);
  const auto r = ask(0x500, {0x36, 0x6B});
  ASSERT_EQ(r.size(), 1u);
  // 50 degrees are 9102.2 counts, which rounds to 9102. The driver sees movement made by hand, so
  // the position is not lost while the arm is limp.
  EXPECT_EQ(reply_count(r[0].msg), static_cast<std::uint32_t>(std::llround(50 * 65536 / 360.0)));
  send(0x500, {0xF3, 0xAB, 0x01, 0x00, 0x6B});
  position(4, 0, 100, 0, 3200);
  advance_ms(2000);
  // The target is absolute, so the move ends at 360 degrees and not at 50 + 360: releasing and
  // re-energising leaves the zero point alone.
  EXPECT_DOUBLE_EQ(arm->motor(4).position_deg, 360.0);
}

TEST_F(SimArmTest, HomingReportsStatusAndEndsAtZero) {
  arm->set_homing_delay(std::chrono::milliseconds(300));
  arm->set_motor_position(0, 123.0);
  // Asks for the homing state: 0 before homing, 2 while it runs, 3 once it is done. The lambda
  // returns a value, which rules out ASSERT_EQ, so an absent reply is turned into an empty payload
  // that fails the matcher instead of indexing an empty vector.
  auto status = [&] {
    const auto r = ask(0x100, {0x3B, 0x6B});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? payload(TPCANMsg{}) : payload(r[0].msg);
  };
  EXPECT_THAT(status(), ElementsAre(0x3B, 0, 0x6B));
  send(0x100, {0x9A, 0x02, 0x00, 0x6B});
  EXPECT_THAT(status(), ElementsAre(0x3B, 2, 0x6B));
  EXPECT_TRUE(arm->motor(0).homing);
  advance_ms(300);
  EXPECT_THAT(status(), ElementsAre(0x3B, 3, 0x6B));
  EXPECT_TRUE(arm->motor(0).homed);
  EXPECT_DOUBLE_EQ(arm->motor(0).position_deg, 0.0);
}

// Runs once with a stop and once with a release, each sent directly after the homing command. The
// wait of 5 s gives an abort that did not work time to show up as a finished homing.
TEST_F(SimArmTest, StopOrReleaseAbortsHoming) {
  for (const TPCANMsg& abort :
       {frame(0x100, {0xFE, 0x98, 0x00, 0x6B}), frame(0x100, {0xF3, 0xAB, 0x00, 0x00, 0x6B})}) {
    // The cast makes the trace print the function code as a number, 254 or 243, rather than as a
    // character.
    SCOPED_TRACE(int(abort.DATA[0]));
    // Energises the driver at the start of each pass, so that neither case depends on the state
    // left by the one before.
    send(0x100, {0xF3, 0xAB, 0x01, 0x00, 0x6B});
    send(0x100, {0x9A, 0x02, 0x00, 0x6B});
    ASSERT_EQ(arm->Write(PCAN_USBBUS1, abort), PCAN_ERROR_OK);
    advance_ms(5000);
    const auto r = ask(0x100, {0x3B, 0x6B});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].msg.DATA[1], 0);
    EXPECT_FALSE(arm->motor(0).homing);
  }
}

// Simulated time costs nothing, so a full minute can pass. The driver must still report state 2,
// which lets callers test their own homing timeouts.
TEST_F(SimArmTest, NeverHomingDriverStaysHoming) {
  arm->set_never_homes(2, true);
  send(0x300, {0x9A, 0x02, 0x00, 0x6B});
  advance_ms(60'000);
  const auto r = ask(0x300, {0x3B, 0x6B});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].msg.DATA[1], 2);
  EXPECT_FALSE(arm->motor(2).homed);
}

// The values take 15 bytes and each frame carries 7 after the repeated 0x22, so they split 7 + 7 +
// 1, with zeros filling the last frame. The timeout 0x00000105 crosses the first break: 00 00 01
// ends one frame and 05 starts the next. These frames have no closing 0x6B.
TEST_F(SimArmTest, HomingParameterBlockSpansThreeFrames) {
  HomingParameters p;
  p.zero_mode = 2;
  p.zero_direction = 1;
  p.zero_speed = 0x0064;
  p.zero_timeout = 0x00000105;
  p.infinite_zero_speed = 0x1234;
  p.infinite_zero_current = 0x0190;
  p.infinite_zero_time = 0x00C8;
  p.enable_auto_zero = 1;
  arm->set_homing_parameters(3, p);
  const auto r = ask(0x400, {0x22, 0x6B});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_THAT(payload(r[0].msg), ElementsAre(0x22, 2, 1, 0x00, 0x64, 0x00, 0x00, 0x01));
  EXPECT_THAT(payload(r[1].msg), ElementsAre(0x22, 0x05, 0x12, 0x34, 0x01, 0x90, 0x00, 0xC8));
  EXPECT_THAT(payload(r[2].msg), ElementsAre(0x22, 1, 0, 0, 0, 0, 0, 0));
  for (const auto& f : r) EXPECT_EQ(f.msg.ID, 0x400u);
}

// Vacuum (0xAD) and servo (0xAE) are separate commands on 0x700. The counter goes up for switching
// off as well, so on and off make 2.
TEST_F(SimArmTest, ToolControllerKeepsVacuumAndServoState) {
  send(0x700, {0xAD, 0x01, 0x00, 0x6B});
  send(0x700, {0xAE, 0x01, 44, 0x6B});
  advance_ms(1);
  EXPECT_TRUE(arm->tool().vacuum_on);
  EXPECT_EQ(arm->tool().servo_angle, 44);
  send(0x700, {0xAD, 0x00, 0x00, 0x6B});
  advance_ms(1);
  EXPECT_FALSE(arm->tool().vacuum_on);
  EXPECT_EQ(arm->tool().vacuum_commands, 2u);
  EXPECT_TRUE(read_all().empty());  // the tool controller never answers
}

// Sync byte 1 makes the driver keep the finished command without starting it. Half a second later
// the motor still stands, and the 0xFF 0x66 frame sets it going.
TEST_F(SimArmTest, SynchronousStartReleasesHeldCommands) {
  send(0x100, {0xFD, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0C});
  send(0x101, {0xFD, 0x80, 0x01, 0x01, 0x6B});  // sync byte 1
  advance_ms(500);
  EXPECT_FALSE(arm->motor(0).moving);
  send(0x100, {0xFF, 0x66, 0x6B});
  advance_ms(1);
  EXPECT_TRUE(arm->motor(0).moving);
}

struct ViolationCase {
  const char* name;
  std::vector<TPCANMsg> frames;
  // The initialisers below follow the order orphan second frames, interleaved commands, malformed
  // frames.
  ViolationCounts expected;
  bool moves;  // the motor of 0x100 starts a move afterwards
};

TEST_F(SimArmTest, ProtocolViolationsAreCountedAndIgnored) {
  const TPCANMsg first = frame(0x100, {0xFD, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0C});
  const TPCANMsg second = frame(0x101, {0xFD, 0x80, 0x01, 0x00, 0x6B});
  const TPCANMsg angle = frame(0x100, {0x36, 0x6B});
  const TPCANMsg other_first = frame(0x200, {0xFD, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x0C});
  // One mistake can raise two counters: an angle request inside a pair counts as interleaving and
  // also cancels the first frame, which leaves the second an orphan. Repeating the first frame
  // costs one interleaving, but the command still goes through. A pair with speed 0 counts once as
  // malformed, and its second frame is not reported as an orphan too.
  const ViolationCase cases[] = {
      {"clean command", {first, second}, {}, true},
      {"other driver between the frames is fine", {first, other_first, second}, {}, true},
      {"second frame without a first", {second}, {1, 0, 0}, false},
      {"angle request between the frames", {first, angle, second}, {1, 1, 0}, false},
      {"two first frames", {first, first, second}, {0, 1, 0}, true},
      {"wrong LEN", {frame(0x100, {0x36, 0x00, 0x6B})}, {0, 0, 1}, false},
      {"missing end byte", {frame(0x100, {0xFE, 0x98, 0x00, 0x00})}, {0, 0, 1}, false},
      {"unknown function code", {frame(0x100, {0x99, 0x6B})}, {0, 0, 1}, false},
      {"11-bit identifier", {frame(0x100, {0x36, 0x6B}, PCAN_MESSAGE_STANDARD)}, {0, 0, 1}, false},
      {"speed 0", {frame(0x100, {0xFD, 0, 0, 0, 0, 0, 0, 0x0C}), second}, {0, 0, 1}, false},
      {"tool frame with a wrong layout", {frame(0x700, {0xAD, 0x05, 0x00, 0x6B})}, {0, 0, 1}, false},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(c.name);
    arm->set_motor_position(0, 0);
    arm->clear_violations();
    // The command counter runs on through the cases while the violations are cleared, so only the
    // difference says what this case did.
    const auto commands_before = arm->motor(0).position_commands;
    for (const TPCANMsg& f : c.frames) ASSERT_EQ(arm->Write(PCAN_USBBUS1, f), PCAN_ERROR_OK);
    advance_ms(5);
    const ViolationCounts v = arm->violation_counts();
    EXPECT_EQ(v.orphan_second_frames, c.expected.orphan_second_frames);
    EXPECT_EQ(v.interleaved_commands, c.expected.interleaved_commands);
    EXPECT_EQ(v.malformed_frames, c.expected.malformed_frames);
    EXPECT_EQ(arm->violations().size(), c.expected.total());
    EXPECT_EQ(arm->motor(0).position_commands - commands_before, c.moves ? 1u : 0u);
    read_all();
  }
}

// With 166 us per request and 262 us per reply, the bus falls free at 166, 332, 498, 760, 1022,
// 1188 and 1450 us. The reply of 0x100 is ready at 432 and wins at 498 against the host's 0x300,
// which has waited since the start. The 0x600 reply, ready at 266, has to wait until 1188.
TEST_F(SimArmTest, BusCarriesFramesBackToBackInArbitrationOrder) {
  send(0x600, {0x36, 0x6B});  // takes the idle bus at once
  send(0x300, {0x36, 0x6B});
  send(0x100, {0x36, 0x6B});
  send(0x200, {0x36, 0x6B});
  advance_ms(10);
  // Whenever the bus falls free the lowest id among the waiting frames wins,
  // host frames and replies (ready 100 us after their request) alike.
  std::vector<std::pair<FrameSource, std::uint32_t>> order;
  // Requests and replies share an identifier, so the source is kept beside it to tell them apart.
  const auto log = arm->frames();
  for (const FrameRecord& f : log) order.emplace_back(f.source, f.msg.ID);
  using S = FrameSource;
  EXPECT_THAT(order,
              ElementsAre(std::pair{S::Host, 0x600u}, std::pair{S::Host, 0x100u}, std::pair{S::Host, 0x200u},
                          std::pair{S::Node, 0x100u}, std::pair{S::Node, 0x200u}, std::pair{S::Host, 0x300u},
                          std::pair{S::Node, 0x600u}, std::pair{S::Node, 0x300u}));
  EXPECT_EQ(log.front().start, Clock::Duration{0});
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].start, log[i - 1].end);  // never idle while frames wait
    EXPECT_EQ(log[i].end - log[i].start, frame_duration(true, log[i].msg.LEN));
  }
  std::vector<std::uint32_t> replies;
  for (const auto& r : read_all()) replies.push_back(r.msg.ID);
  EXPECT_THAT(replies, ElementsAre(0x100u, 0x200u, 0x600u, 0x300u));
}

// The sending channel gets the reply alone, while a second channel on the same bus also hears the
// request, as a separate adapter would.
TEST_F(SimArmTest, EveryOpenChannelHearsTheBusButNotItself) {
  ASSERT_EQ(arm->Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);
  send(0x100, {0x36, 0x6B});
  advance_ms(5);
  std::vector<std::uint32_t> ch1, ch2;
  for (const auto& r : read_all(PCAN_USBBUS1)) ch1.push_back(r.msg.ID);
  for (const auto& r : read_all(PCAN_USBBUS2)) ch2.push_back(r.msg.ID);
  EXPECT_THAT(ch1, ElementsAre(0x100u));          // the reply
  EXPECT_THAT(ch2, ElementsAre(0x100u, 0x100u));  // the request, then the reply
}

TEST_F(SimArmTest, ChannelStatuses) {
  TPCANMsg m;
  TPCANTimestamp ts;
  EXPECT_EQ(arm->Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_INITIALIZE);  // already open
  EXPECT_EQ(arm->Initialize(0x61, PCAN_BAUD_500K), PCAN_ERROR_ILLHW);
  EXPECT_EQ(arm->Initialize(PCAN_USBBUS3, 0x0014), PCAN_ERROR_ILLPARAMVAL);
  EXPECT_EQ(arm->Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_QRCVEMPTY);
  EXPECT_EQ(arm->Read(PCAN_USBBUS2, m, ts), PCAN_ERROR_INITIALIZE);
  EXPECT_EQ(arm->Write(PCAN_USBBUS2, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_INITIALIZE);
  // A classic CAN frame holds at most 8 data bytes, so LEN 9 is refused on the write and does not
  // reach the bus.
  TPCANMsg too_long = frame(0x100, {0x36, 0x6B});
  too_long.LEN = 9;
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, too_long), PCAN_ERROR_ILLPARAMVAL);
  ASSERT_EQ(arm->Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_EQ(arm->Uninitialize(PCAN_NONEBUS), PCAN_ERROR_OK);  // every channel
  EXPECT_FALSE(arm->is_initialized(PCAN_USBBUS1));
  EXPECT_FALSE(arm->is_initialized(PCAN_USBBUS2));
  // The channel was closed by the PCAN_NONEBUS call, so closing it again reports that it is not
  // open.
  EXPECT_EQ(arm->Uninitialize(PCAN_USBBUS1), PCAN_ERROR_INITIALIZE);
}

TEST_F(SimArmTest, ClosingDropsTheQueue) {
  send(0x100, {0x36, 0x6B});
  advance_ms(5);
  EXPECT_EQ(arm->readable_frames(PCAN_USBBUS1), 1u);
  ASSERT_EQ(arm->Uninitialize(PCAN_USBBUS1), PCAN_ERROR_OK);
  ASSERT_EQ(arm->Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_EQ(arm->readable_frames(PCAN_USBBUS1), 0u);
}

// The first frame goes onto the idle bus at once and takes no place in the queue, so LIMIT + 1
// writes succeed and the next fails. One millisecond then carries about five frames of 198 us,
// which makes room again.
TEST_F(SimArmTest, TransmitQueueFillsWhenTheBusCannotKeepUp) {
  for (std::size_t i = 0; i < SimulatedArm::TRANSMIT_QUEUE_LIMIT + 1; ++i)
    ASSERT_EQ(arm->Write(PCAN_USBBUS1, frame(0x700, {0xAD, 0x01, 0x00, 0x6B})), PCAN_ERROR_OK);
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x700, {0xAD, 0x01, 0x00, 0x6B})), PCAN_ERROR_XMTFULL);
  advance_ms(1);
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x700, {0xAD, 0x01, 0x00, 0x6B})), PCAN_ERROR_OK);
}

// Channel 2 is open but not read, so its queue fills up. Old frames stay and new ones are dropped
// and counted. The sum works out because channel 1 does not hear its own frames and 0x7F0 gets no
// replies.
TEST_F(SimArmTest, FullReceiveQueueDropsAndCountsNewFrames) {
  ASSERT_EQ(arm->Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);  // never read
  const TPCANMsg f = frame(0x7F0, {1, 2, 3, 4, 5, 6, 7, 8});
  std::size_t sent = 0;
  while (sent < SimulatedArm::RECEIVE_QUEUE_LIMIT + 10) {
    for (int i = 0; i < 1000; ++i, ++sent) ASSERT_EQ(arm->Write(PCAN_USBBUS1, f), PCAN_ERROR_OK);
    // A batch of 1000 frames needs 262 ms, so 300 ms empties the transmit queue before the next
    // batch.
    advance_ms(300);
  }
  EXPECT_EQ(arm->readable_frames(PCAN_USBBUS2), SimulatedArm::RECEIVE_QUEUE_LIMIT);
  EXPECT_EQ(arm->receive_overruns(), sent - SimulatedArm::RECEIVE_QUEUE_LIMIT);
}

TEST_F(SimArmTest, InjectedFaults) {
  TPCANMsg m;
  TPCANTimestamp ts;
  arm->fail_initialize(PCAN_ERROR_ILLHW);
  EXPECT_EQ(arm->Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_ILLHW);
  EXPECT_FALSE(arm->is_initialized(PCAN_USBBUS2));

  // Without a count the fault lasts until it is set back to PCAN_ERROR_OK; with a count of 2 it
  // hits two writes and then ends by itself. Writes refused this way leave no entry in the frame
  // log.
  arm->fail_writes(PCAN_ERROR_XMTFULL);  // until cleared
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_XMTFULL);
  arm->fail_writes(PCAN_ERROR_OK);
  arm->fail_writes(PCAN_ERROR_BUSOFF, 2);
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_BUSOFF);
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_BUSOFF);
  EXPECT_TRUE(arm->frames().empty());
  EXPECT_EQ(arm->Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_OK);
  advance_ms(5);
  EXPECT_EQ(read_all().size(), 1u);

  // A silent driver neither answers nor takes commands, unlike a lost reply further down, where
  // just the answer is missing and the next request succeeds.
  arm->set_silent(1, true);
  EXPECT_TRUE(ask(0x200, {0x36, 0x6B}).empty());
  position(1, 1, 100, 0, 3200);
  advance_ms(10);
  EXPECT_EQ(arm->motor(1).position_commands, 0u);

  arm->lose_replies(1, 0x300);
  EXPECT_TRUE(ask(0x300, {0x36, 0x6B}).empty());
  EXPECT_EQ(ask(0x300, {0x36, 0x6B}).size(), 1u);

  arm->inject_frame(frame(0x123, {0x3B, 0x03, 0x6B}), std::chrono::milliseconds(1));
  EXPECT_EQ(arm->Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_QRCVEMPTY);
  advance_ms(2);
  ASSERT_EQ(arm->Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_OK);
  EXPECT_EQ(m.ID, 0x123u);

  // Ends the faults still active at this point: opening channel 2 works again and the silent
  // driver answers.
  arm->clear_faults();
  EXPECT_EQ(arm->Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_EQ(ask(0x200, {0x36, 0x6B}).size(), 1u);
}

// Five frames go into a log of three, so those numbered 1 and 2 drop out and 3 to 5 remain, oldest
// in front.
TEST_F(SimArmTest, FrameLogKeepsTheNewestWithinItsCapacity) {
  arm->set_log_capacity(3);
  for (int i = 1; i <= 5; ++i) send(0x700, {0xAE, 0x01, std::uint8_t(i), 0x6B});
  advance_ms(5);
  const auto log = arm->frames();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.front().msg.DATA[2], 3);
  EXPECT_EQ(log.back().msg.DATA[2], 5);
  EXPECT_EQ(log.back().channel, PCAN_USBBUS1);
}

TEST(Timestamp, MicrosecondsSplitIntoTheRecordFields) {
  // 4294967295999 us is the last value before the 32-bit millisecond field runs over. Six
  // microseconds later millis is back to 0, millis_overflow is 1 and micros holds the remaining 5.
  const std::uint64_t cases[] = {0, 999, 1000, 4'294'967'295'999ull, 4'294'967'296'005ull};
  for (std::uint64_t us : cases) EXPECT_EQ(timestamp_micros(timestamp_from_micros(us)), us) << us;
  const TPCANTimestamp ts = timestamp_from_micros(4'294'967'296'005ull);
  EXPECT_EQ(ts.millis_overflow, 1);
  EXPECT_EQ(ts.millis, 0u);
  EXPECT_EQ(ts.micros, 5);
}

TEST(SimulatedArmShared, ProcessWideInstanceCanBeReplaced) {
  const auto first = SimulatedArm::shared();
  EXPECT_EQ(SimulatedArm::shared(), first);
  auto mine = std::make_shared<SimulatedArm>(std::make_shared<ManualClock>());
  SimulatedArm::install_shared(mine);
  EXPECT_EQ(SimulatedArm::shared(), mine);
  // Takes the test's own arm out again, so that code using the shared instance later in this
  // process does not pick it up.
  SimulatedArm::install_shared(nullptr);
  EXPECT_NE(SimulatedArm::shared(), mine);
}

// Readers, writers and a thread that keeps closing and reopening the channel.
TEST(SimulatedArmThreads, ConcurrentUseAndCloseNeverBreaks) {
  auto arm = std::make_shared<SimulatedArm>(std::make_shared<ScaledClock>(50.0));
  ASSERT_EQ(arm->Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes t while the threads run. It
  // gives the threads the identifiers 0x100, 0x200 and 0x300.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      while (!stop) {
        const TPCANStatus s = arm->Write(PCAN_USBBUS1, frame(0x100u * (t + 1), {0x36, 0x6B}));
        // The main thread may close the channel between two calls, so "not open" is a valid answer
        // here, as is a full queue. Another status would mean that the race had leaked out.
        EXPECT_TRUE(s == PCAN_ERROR_OK || s == PCAN_ERROR_INITIALIZE || s == PCAN_ERROR_XMTFULL) << s;
        TPCANMsg m;
        TPCANTimestamp ts;
        const TPCANStatus r = arm->Read(PCAN_USBBUS1, m, ts);
        EXPECT_TRUE(r == PCAN_ERROR_OK || r == PCAN_ERROR_QRCVEMPTY || r == PCAN_ERROR_INITIALIZE) << r;
        ++reads;
      }
    });
  for (int i = 0; i < 200; ++i) {
    arm->Uninitialize(PCAN_USBBUS1);
    arm->Initialize(PCAN_USBBUS1, PCAN_BAUD_500K);
  }
  while (reads < 1000) std::this_thread::yield();
  // Set after at least 1000 rounds have been counted, because the 200 reopenings may be over
  // before the threads have really started.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(arm->violation_counts().total(), 0u);
}

}  // namespace
}  // namespace quorvel::can::testing

/*
 * Models a motor driver and a tool controller that decode command frames, change their own state
 * and return any replies. Driver motion is not stepped: a Motion stores its start time, start
 * angle and ramp, and the angle is computed from these whenever it is asked for. Because of that,
 * the public methods that depend on time first call settle(t), which applies a homing or move that
 * has ended by t. A position command takes two frames, joined through first_frame_, and a command
 * marked for synchronous start waits in held_ until the 0xFF frame. Badly formed frames go to the
 * violation sink and otherwise have no effect beyond dropping a pending first half.
 */
#include "can/sim_driver.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvel::can {

namespace {

constexpr std::uint8_t END = 0x6B;

double elapsed_s(Clock::Duration from, Clock::Duration to) { return duration_to_seconds(to - from); }

std::string hex_byte(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
  return text;
}

// True when the frame has the given LEN and (for end_byte) ends in 0x6B.
bool shaped(const TPCANMsg& m, int len, bool end_byte = true) {
  return m.LEN == len && (!end_byte || m.DATA[len - 1] == END);
}

// Rounds to whole counts and keeps the low 32 bits, so an angle below home wraps: -1 count becomes
// 0xFFFFFFFF. Going through the signed 64-bit result of llround first keeps that conversion well
// defined for negative angles.
std::uint32_t counts_of(double motor_degrees) {
  const double counts = motor_degrees * SIM_COUNTS_PER_REV / 360.0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(counts)));
}

}  // namespace

// With a first half pending, only a 0xFD frame on the second id completes it. Anything else with
// an extended id drops that half as interleaved; on the main id the new frame is still carried
// out, so a fresh 0xFD there starts a new pair. An 11-bit frame is turned away before this check
// and leaves the pending half in place.
std::vector<TPCANMsg> SimDriver::receive(const TPCANMsg& msg, bool second_id, Clock::Duration t,
                                         const ViolationSink& violation) {
  settle(t);
  const std::uint32_t id = msg.ID;
  if (msg.MSGTYPE != PCAN_MESSAGE_EXTENDED) {
    violation(ViolationKind::MalformedFrame, id, "11-bit identifier");
    return {};
  }
  if (first_frame_) {
    if (second_id && msg.LEN >= 1 && msg.DATA[0] == 0xFD) return second_frame(msg, t, violation);
    violation(ViolationKind::InterleavedCommand, id,
              "function " + hex_byte(msg.DATA[0]) + " between the two frames of a position command");
    first_frame_.reset();
    if (second_id) return {};
  } else if (second_id) {
    violation(ViolationKind::OrphanSecondFrame, id, "second position frame without a first");
    return {};
  }
  return command(msg, t, violation);
}

std::vector<TPCANMsg> SimDriver::command(const TPCANMsg& m, Clock::Duration t,
                                         const ViolationSink& violation) {
  // An empty frame gets code 0, which no case handles, so it ends as an unknown function.
  const std::uint8_t code = m.LEN >= 1 ? m.DATA[0] : 0;
  bool ok = false;
  std::vector<TPCANMsg> replies;
  switch (code) {
    case 0xFD:
      // All eight bytes carry data, so there is no end byte to check. Nothing moves until
      // second_frame() has the other half.
      if ((ok = shaped(m, 8, false))) first_frame_ = m;
      break;
    case 0xF6:
      if ((ok = shaped(m, 7))) {
        // The speed is big-endian: bytes 0x01 and 0x2C give 300 rpm. A nonzero byte 5 parks the
        // command in held_, replacing one already parked there.
        const Held run{true, m.DATA[1], (m.DATA[2] << 8) | m.DATA[3], m.DATA[4], 0, false};
        if (m.DATA[5] != 0)
          held_ = run;
        else
          start(run, t);
      }
      break;
    case 0xFE:
      // A stop also cancels homing and a held command, so a later 0xFF cannot set the shaft moving
      // again. It is counted even when the driver is released or already at rest.
      if ((ok = shaped(m, 4) && m.DATA[1] == 0x98)) {
        ++stops_;
        halt(t);
        homing_since_.reset();
        held_.reset();
      }
      break;
    case 0x9A:
      // ok is assigned before enabled_ is tested, so a released driver ignores a well-formed
      // homing frame without a violation. Once accepted, homed_ stays false until settle() sees
      // the delay pass.
      if ((ok = shaped(m, 4)) && enabled_) {
        halt(t);
        held_.reset();
        homed_ = false;
        homing_since_ = t;
      }
      break;
    case 0xF3:
      if ((ok = shaped(m, 5) && m.DATA[1] == 0xAB && m.DATA[2] <= 1 && m.DATA[3] == 0)) {
        enabled_ = m.DATA[2] == 1;
        // Releasing the driver ends motion, homing and any held command; move_by_hand() relies on
        // no motion being left.
        if (!enabled_) {
          halt(t);
          homing_since_.reset();
          held_.reset();
        }
      }
      break;
    case 0xFF:
      // With nothing held, a valid frame does nothing and is no violation. The held command is
      // used up even if start() then refuses it because the driver is released or homing.
      if ((ok = shaped(m, 3) && m.DATA[1] == 0x66) && held_) {
        const Held cmd = *held_;
        held_.reset();
        start(cmd, t);
      }
      break;
    case 0x36:
      if ((ok = shaped(m, 2))) {
        const std::uint32_t c = counts_of(position_at(t));
        replies.push_back(
            reply({0x36, 0x00, static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                   static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c), 0x00, END}));
      }
      break;
    case 0x3B:
      if ((ok = shaped(m, 2))) {
        // The status byte is 3 when homed, 2 while homing and 0 when neither holds.
        const std::uint8_t status = homed_ ? 3 : homing_since_ ? 2 : 0;
        replies.push_back(reply({0x3B, status, END}));
      }
      break;
    case 0x22:
      if ((ok = shaped(m, 2))) replies = homing_parameter_frames();
      break;
    case 0x43:
      if ((ok = shaped(m, 3) && m.DATA[1] == 0x7A)) replies.push_back(reply({0x43, 0, 0, 0, 0, 0, 0, END}));
      break;
    default:
      violation(ViolationKind::MalformedFrame, m.ID, "unknown function code " + hex_byte(code));
      return {};
  }
  if (!ok)
    violation(ViolationKind::MalformedFrame, m.ID, "function " + hex_byte(code) + " with a wrong layout");
  return replies;
}

std::vector<TPCANMsg> SimDriver::second_frame(const TPCANMsg& m, Clock::Duration t,
                                              const ViolationSink& violation) {
  const TPCANMsg first = *first_frame_;
  // The first half is dropped before the second is checked, so a bad second frame discards the
  // whole command and the next pair starts afresh.
  first_frame_.reset();
  if (!shaped(m, 5)) {
    violation(ViolationKind::MalformedFrame, m.ID, "second position frame with a wrong layout");
    return {};
  }
  const int rpm = (first.DATA[2] << 8) | first.DATA[3];
  if (rpm == 0) {
    violation(ViolationKind::MalformedFrame, m.ID, "position command with speed 0");
    return {};
  }
  // The first frame brings the upper three bytes and the second the lowest: 00 00 0C followed by
  // 80 gives 0x00000C80, or 3200 pulses. The 32 bits are read as signed, so FF FF FF and 00 give
  // -256.
  const auto pulses =
      static_cast<std::int32_t>((std::uint32_t{first.DATA[5]} << 24) | (std::uint32_t{first.DATA[6]} << 16) |
                                (std::uint32_t{first.DATA[7]} << 8) | m.DATA[1]);
  const Held cmd{false, first.DATA[1], rpm, first.DATA[4], pulses, m.DATA[2] == 1};
  if (m.DATA[3] != 0)
    held_ = cmd;
  else
    start(cmd, t);
  return {};
}

// Takes over from whatever motion is running, starting at the shaft's present angle. While
// released or homing, the driver ignores the command without a violation, and neither the command
// count nor the reported speed and target change.
void SimDriver::start(const Held& cmd, Clock::Duration t) {
  if (!enabled_ || homing_since_) return;
  const double from = position_at(t);
  halt(t);
  commanded_rpm_ = cmd.rpm;
  acceleration_ = cmd.acc;
  if (cmd.speed_mode) {
    // halt() has already fixed the shaft where it was, so a speed command of 0 rpm is simply a
    // stop.
    if (cmd.rpm == 0) return;
    // A speed run has no end point, hence the infinite distance; target_pulses_ keeps the last
    // position target.
    motion_ = Motion{t, from, cmd.direction == 0 ? 1.0 : -1.0, 0.0,
                     RampProfile(std::numeric_limits<double>::infinity(), cmd.rpm, cmd.acc)};
    return;
  }
  ++position_commands_;
  if (cmd.absolute) {
    target_pulses_ = cmd.pulses;
  } else {
    // A relative move counts from where the shaft is now, not from the previous target. Halted at
    // 1000 pulses on the way to 3200, a step of 500 gives 1500 with direction 0 and 500 with any
    // other direction. The step is widened to 64 bits so that negating the lowest 32-bit value
    // cannot overflow.
    const auto here = std::llround(from * SIM_PULSES_PER_REV / 360.0);
    const std::int64_t step = cmd.direction == 0 ? cmd.pulses : -std::int64_t{cmd.pulses};
    target_pulses_ = static_cast<std::int32_t>(here + step);
  }
  const double target = target_pulses_ * 360.0 / SIM_PULSES_PER_REV;
  motion_ = Motion{t, from, target >= from ? 1.0 : -1.0, target,
                   RampProfile(std::fabs(target - from), cmd.rpm, cmd.acc)};
}

void SimDriver::settle(Clock::Duration t) {
  // During homing the reported angle stays where it was and goes to 0 in one step when the delay
  // is over: begun at 5 s with a delay of 1 s, it completes for any t from 6 s on. With
  // never_homes_ set, the homing stays pending.
  if (homing_since_ && !never_homes_ && t >= *homing_since_ + homing_delay_) {
    homing_since_.reset();
    homed_ = true;
    motion_.reset();
    resting_deg_ = 0;
    target_pulses_ = 0;
  }
  if (motion_ && motion_->ramp.finished_at(elapsed_s(motion_->t0, t))) {
    // Taking the stored end angle, not the ramp's computed one, makes a finished move rest exactly
    // on its target.
    resting_deg_ = motion_->to_deg;
    motion_.reset();
  }
}

double SimDriver::position_at(Clock::Duration t) const {
  if (!motion_) return resting_deg_;
  return motion_->from_deg + motion_->sign * motion_->ramp.distance_at(elapsed_s(motion_->t0, t));
}

void SimDriver::halt(Clock::Duration t) {
  // The angle must be taken before motion_ is cleared, because position_at() would otherwise
  // return the old resting angle. The shaft stops at once, with no slowing down.
  resting_deg_ = position_at(t);
  motion_.reset();
}

MotorState SimDriver::state(Clock::Duration t) const {
  // Settling a copy lets this method stay const, so looking at the state never changes the driver.
  SimDriver now = *this;
  now.settle(t);
  MotorState s;
  s.position_deg = now.position_at(t);
  s.position_counts = counts_of(s.position_deg);
  s.target_pulses = now.target_pulses_;
  s.target_deg = now.target_pulses_ * 360.0 / SIM_PULSES_PER_REV;
  s.moving = now.motion_.has_value();
  s.speed_rpm = s.moving ? now.motion_->ramp.speed_rpm_at(elapsed_s(now.motion_->t0, t)) : 0.0;
  s.commanded_rpm = now.commanded_rpm_;
  s.acceleration = now.acceleration_;
  s.enabled = now.enabled_;
  s.homing = now.homing_since_.has_value();
  s.homed = now.homed_;
  s.position_commands = now.position_commands_;
  s.stops = now.stops_;
  return s;
}

// A homing under way goes on and will still set the angle to 0 when it completes. The target and
// any held command are kept as well.
void SimDriver::place(double motor_degrees, Clock::Duration t) {
  settle(t);
  motion_.reset();
  resting_deg_ = motor_degrees;
}

void SimDriver::set_homed(bool homed, Clock::Duration t) {
  settle(t);
  homing_since_.reset();
  homed_ = homed;
}

bool SimDriver::move_by_hand(double motor_degrees, Clock::Duration t) {
  settle(t);
  // An energised shaft does not yield. Once released there is no motion to clear, since the 0xF3
  // frame halts it and start() refuses new ones.
  if (enabled_) return false;
  resting_deg_ = motor_degrees;
  return true;
}

TPCANMsg SimDriver::reply(std::initializer_list<std::uint8_t> bytes) const {
  TPCANMsg m;
  m.ID = id_;
  m.MSGTYPE = PCAN_MESSAGE_EXTENDED;
  for (std::uint8_t b : bytes) m.DATA[m.LEN++] = b;
  return m;
}

std::vector<TPCANMsg> SimDriver::homing_parameter_frames() const {
  const HomingParameters& p = homing_params_;
  // Only 15 of the 21 bytes are listed; the language sets the last six to zero. The block is cut
  // every seven bytes without regard to fields: a timeout of 10000 (00 00 27 10) has its first
  // three bytes in frame 0 and its last in frame 1.
  const std::uint8_t block[21] = {
      p.zero_mode,
      p.zero_direction,
      static_cast<std::uint8_t>(p.zero_speed >> 8),
      static_cast<std::uint8_t>(p.zero_speed),
      static_cast<std::uint8_t>(p.zero_timeout >> 24),
      static_cast<std::uint8_t>(p.zero_timeout >> 16),
      static_cast<std::uint8_t>(p.zero_timeout >> 8),
      static_cast<std::uint8_t>(p.zero_timeout),
      static_cast<std::uint8_t>(p.infinite_zero_speed >> 8),
      static_cast<std::uint8_t>(p.infinite_zero_speed),
      static_cast<std::uint8_t>(p.infinite_zero_current >> 8),
      static_cast<std::uint8_t>(p.infinite_zero_current),
      static_cast<std::uint8_t>(p.infinite_zero_time >> 8),
      static_cast<std::uint8_t>(p.infinite_zero_time),
      p.enable_auto_zero,
  };
  std::vector<TPCANMsg> frames;
  for (int f = 0; f < 3; ++f) {
    // Each frame is the function code plus seven block bytes, which fills all eight and leaves no
    // room for an end byte.
    TPCANMsg m = reply({0x22});
    for (int i = 0; i < 7; ++i) m.DATA[m.LEN++] = block[7 * f + i];
    frames.push_back(m);
  }
  return frames;
}

// Counts each accepted command, even one that repeats the present state. The servo angle byte is
// stored as it comes, without a range check.
void SimToolController::receive(const TPCANMsg& m, const ViolationSink& violation) {
  const bool extended = m.MSGTYPE == PCAN_MESSAGE_EXTENDED;
  if (extended && shaped(m, 4) && m.DATA[0] == 0xAD && m.DATA[1] <= 1 && m.DATA[2] == 0) {
    state_.vacuum_on = m.DATA[1] == 1;
    ++state_.vacuum_commands;
  } else if (extended && shaped(m, 4) && m.DATA[0] == 0xAE && m.DATA[1] == 1) {
    state_.servo_angle = m.DATA[2];
    ++state_.servo_commands;
  } else {
    violation(ViolationKind::MalformedFrame, m.ID,
              extended ? "tool command with a wrong layout" : "11-bit identifier");
  }
}

}  // namespace quorvel::can

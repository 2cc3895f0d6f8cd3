// The node models behind SimulatedArm: one motor driver and the tool
// controller, each acting on the frames addressed to it. SimulatedArm owns
// them and hands them frames in bus order; see can/simulated_arm.h for the
// protocol they answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arm/arm_description.h"
#include "can/clock.h"
#include "can/motion_profile.h"
#include "can/pcan_basic.h"

namespace quorvel::can {

inline constexpr int SIM_MOTOR_COUNT = ::quorvel::arm::JOINT_COUNT;
// The drivers' scales, from the arm's facts: counts of an angle reply and
// pulses of a position command per motor revolution.
inline constexpr double SIM_COUNTS_PER_REV = ::quorvel::arm::COUNTS_PER_REVOLUTION;
inline constexpr double SIM_PULSES_PER_REV = ::quorvel::arm::PULSES_PER_REVOLUTION;

// A driver's state as the tests see it.
struct MotorState {
  double position_deg = 0;            // shaft position, motor degrees from home
  std::uint32_t position_counts = 0;  // what an angle reply would carry now
  std::int32_t target_pulses = 0;     // last accepted position target (absolute)
  double target_deg = 0;              // the same in motor degrees
  double speed_rpm = 0;               // present shaft speed
  int commanded_rpm = 0;              // top speed of the last accepted motion command
  int acceleration = 0;               // acceleration byte of that command
  bool moving = false;
  bool enabled = true;  // energised (false: released, limp)
  bool homing = false;
  bool homed = false;
  std::size_t position_commands = 0;  // accepted position commands
  std::size_t stops = 0;              // stop frames received
};

struct ToolState {
  bool vacuum_on = false;
  int servo_angle = 0;  // last servo angle byte
  std::size_t vacuum_commands = 0;
  std::size_t servo_commands = 0;
};

// The driver's homing parameters as the 0x22 reply carries them (block bytes
// in order: mode, direction, speed (2), timeout (4), infinite-zero speed (2),
// current (2), time (2), auto-zero (1); big-endian; the 6 bytes after unused).
struct HomingParameters {
  std::uint8_t zero_mode = 2;
  std::uint8_t zero_direction = 0;
  std::uint16_t zero_speed = 100;
  std::uint32_t zero_timeout = 10000;
  std::uint16_t infinite_zero_speed = 100;
  std::uint16_t infinite_zero_current = 400;
  std::uint16_t infinite_zero_time = 200;
  std::uint8_t enable_auto_zero = 0;
};

enum class ViolationKind { OrphanSecondFrame, InterleavedCommand, MalformedFrame };

struct Violation {
  Clock::Duration time{0};
  ViolationKind kind = ViolationKind::MalformedFrame;
  std::uint32_t id = 0;  // the frame's id
  std::string detail;
};

struct ViolationCounts {
  std::size_t orphan_second_frames = 0;
  std::size_t interleaved_commands = 0;
  std::size_t malformed_frames = 0;
  std::size_t total() const { return orphan_second_frames + interleaved_commands + malformed_frames; }
};

using ViolationSink = std::function<void(ViolationKind, std::uint32_t id, std::string detail)>;

class SimDriver {
 public:
  explicit SimDriver(std::uint32_t id) : id_(id) {}

  std::uint32_t id() const { return id_; }
  // Acts on a frame at time t; `second_id` when it came on id + 1. Returns the
  // driver's replies (their ids set).
  std::vector<TPCANMsg> receive(const TPCANMsg& msg, bool second_id, Clock::Duration t,
                                const ViolationSink& violation);
  MotorState state(Clock::Duration t) const;

  void place(double motor_degrees, Clock::Duration t);  // stops any motion
  void set_homed(bool homed, Clock::Duration t);
  bool move_by_hand(double motor_degrees, Clock::Duration t);
  void set_homing_delay(Clock::Duration delay) { homing_delay_ = delay; }
  void set_never_homes(bool never) { never_homes_ = never; }
  void set_homing_parameters(const HomingParameters& p) { homing_params_ = p; }
  bool silent = false;

 private:
  struct Motion {
    Clock::Duration t0{0};
    double from_deg = 0;
    double sign = 1;
    double to_deg = 0;  // where it ends (position moves)
    RampProfile ramp;
  };
  struct Held {  // a command waiting for the synchronous start
    bool speed_mode = false;
    int direction = 0, rpm = 0, acc = 0;
    std::int32_t pulses = 0;
    bool absolute = true;
  };

  void settle(Clock::Duration t);  // homing completion and motion end up to t
  double position_at(Clock::Duration t) const;
  void halt(Clock::Duration t);
  void start(const Held& cmd, Clock::Duration t);
  std::vector<TPCANMsg> command(const TPCANMsg& msg, Clock::Duration t, const ViolationSink& violation);
  std::vector<TPCANMsg> second_frame(const TPCANMsg& msg, Clock::Duration t, const ViolationSink& violation);
  TPCANMsg reply(std::initializer_list<std::uint8_t> bytes) const;
  std::vector<TPCANMsg> homing_parameter_frames() const;

  std::uint32_t id_;
  double resting_deg_ = 0;  // position when no motion runs
  std::optional<Motion> motion_;
  std::optional<TPCANMsg> first_frame_;  // first position frame waiting for its second
  std::optional<Held> held_;
  std::int32_t target_pulses_ = 0;
  int commanded_rpm_ = 0, acceleration_ = 0;
  bool enabled_ = true, homed_ = false, never_homes_ = false;
  std::optional<Clock::Duration> homing_since_;
  Clock::Duration homing_delay_ = std::chrono::seconds(1);
  HomingParameters homing_params_;
  std::size_t position_commands_ = 0, stops_ = 0;
};

class SimToolController {
 public:
  void receive(const TPCANMsg& msg, const ViolationSink& violation);
  const ToolState& state() const { return state_; }

 private:
  ToolState state_;
};

}  // namespace quorvel::can

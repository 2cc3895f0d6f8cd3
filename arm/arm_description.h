// The arm's fixed facts, in one place: joint ranges, the joint offsets of the
// solver's zero, the upright default pose, gear ratios, the direction byte of
// every driver, the bus addresses and top speeds of the drivers.
//
// Units: joint angles in degrees of the robot's joint frame; motor angles in
// degrees of the motor shaft (joint angle x gear ratio); speeds in rpm of the
// motor shaft. Header only, constants only: safe from any thread, nothing to
// own, nothing that fails. Every layer that needs one of these facts reads it
// here; the names the layers use (JOINT_RANGES, JOINT_OFFSETS_DEG,
// DEFAULT_POSITION, motor_ratios, motors_max_speed, ...) refer to these.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::arm {

inline constexpr int JOINT_COUNT = 6;

// Six values in joint order, joint 1 first.
using Joints = std::array<double, JOINT_COUNT>;

struct JointRange {
  double low;   // degrees, included
  double high;  // degrees, included
};

// Where each joint may go, ends included.
inline constexpr std::array<JointRange, JOINT_COUNT> JOINT_RANGES = {{
    {0, 340},
    {0, 180},
    {0, 163},
    {0, 335},
    {0, 220},
    {0, 335},
}};

// Joint angle of each joint at which the IK solver's angle is zero.
inline constexpr Joints JOINT_OFFSETS_DEG = {180, 90, 83, 30, 110, 30};

// The upright pose: the factory value of the default position.
inline constexpr Joints DEFAULT_POSITION = {180, 90, 83, 30, 110, 30};

// Motor shaft turns per joint turn.
inline constexpr Joints MOTOR_RATIOS = {25, 20, 25, 10, 4, 1};

// Direction byte of every position command: 1 for the drivers of joints 2 and 6.
inline constexpr std::array<std::uint8_t, JOINT_COUNT> MOTOR_DIRECTIONS = {0, 1, 0, 0, 0, 1};

// CAN identifiers of the six drivers and of the tool controller.
inline constexpr std::array<std::uint32_t, JOINT_COUNT> MOTOR_ADDRESSES = {0x100, 0x200, 0x300,
                                                                           0x400, 0x500, 0x600};
inline constexpr std::uint32_t TOOL_ADDRESS = 0x700;

// Top speed of each motor in a joint move, and of every motor in a linear step.
inline constexpr Joints MOTORS_MAX_SPEED = {90, 45, 200, 200, 200, 100};
inline constexpr Joints MOTORS_MAX_LINEAR_SPEED = {30.0, 30.0, 30.0, 30.0, 30.0, 30.0};

// Acceleration value given to the drivers in timed moves: a motor gains
// 1 rpm every (256 - value) x 50 us.
inline constexpr int ACC_FAKE = 10;

// Position commands count this many pulses per motor revolution; angle
// replies count COUNTS_PER_REVOLUTION.
inline constexpr int PULSES_PER_REVOLUTION = 3200;
inline constexpr int COUNTS_PER_REVOLUTION = 65536;

// True when every angle lies within its joint's range.
constexpr bool within_ranges(const Joints& joints) {
  for (int i = 0; i < JOINT_COUNT; ++i) {
    if (!(joints[i] >= JOINT_RANGES[i].low && joints[i] <= JOINT_RANGES[i].high)) return false;
  }
  return true;
}

}  // namespace quorvel::arm

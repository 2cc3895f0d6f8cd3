// Bit timing of the arm's CAN bus (500 kbit/s, classic CAN frames).
#pragma once

#include "can/clock.h"

namespace quorvel::can {

inline constexpr double BUS_BIT_RATE = 500'000.0;  // bits per second

// Bits a data frame occupies on the bus without stuff bits, interframe space
// included: 67 + 8 per data byte for a 29-bit identifier, 47 + 8 per byte for
// an 11-bit one. An eight-byte extended frame takes 131 bits (262 us).
constexpr int frame_bits(bool extended, int data_bytes) { return (extended ? 67 : 47) + 8 * data_bytes; }

// Time the frame holds the bus at BUS_BIT_RATE.
constexpr Clock::Duration frame_duration(bool extended, int data_bytes) {
  return Clock::Duration(static_cast<Clock::Duration::rep>(frame_bits(extended, data_bytes)) * 2000);
}

// Frames of that size the bus carries in one second, back to back.
constexpr double frames_per_second(bool extended, int data_bytes) {
  return BUS_BIT_RATE / frame_bits(extended, data_bytes);
}

}  // namespace quorvel::can

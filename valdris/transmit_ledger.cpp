#include "valdris/transmit_ledger.h"

#include <algorithm>

namespace quorvel::valdris {

int TransmitLedger::driver_of(std::uint32_t id) {
  for (int d = 0; d < MOTOR_COUNT; ++d)
    if (id == arm::MOTOR_ADDRESSES[d] || id == arm::MOTOR_ADDRESSES[d] + 1) return d;
  return -1;
}

double TransmitLedger::bus_time(int len) {
  // Extended data frame: 67 + 8 bits per byte with the interframe space; its
  // 54 + 8 bits per byte from the start bit to the checksum may carry a stuff
  // bit after every four.
  const int bits = 67 + 8 * len;
  const int stuff = (54 + 8 * len - 1) / 4;
  return (bits + stuff) / 500'000.0;
}

int TransmitLedger::replies_to(std::uint8_t code) {
  switch (code) {
    case 0x36: return 1;  // angle
    case 0x3B: return 1;  // home status
    case 0x22: return 3;  // homing parameters
    case 0x43: return 1;  // system parameters
    default: return 0;
  }
}

void TransmitLedger::handed(double now, int len, std::uint8_t code) {
  drained_at_ = std::max(drained_at_, now) + bus_time(len) + replies_to(code) * bus_time(8);
}

void TransmitLedger::handed_pair(int driver) {
  if (driver >= 0 && driver < MOTOR_COUNT) open_pair_[driver] = true;
}

double TransmitLedger::clear_at(std::uint32_t id, double now) {
  if (now >= drained_at_ + MARGIN_S) open_pair_ = {};
  const int driver = driver_of(id);
  if (driver < 0 || !open_pair_[driver]) return now;
  return drained_at_ + MARGIN_S;
}

}  // namespace quorvel::valdris

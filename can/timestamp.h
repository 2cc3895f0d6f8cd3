// Conversion between microseconds and the API's receive time stamp record.
#pragma once

#include <cstdint>

#include "can/pcan_basic.h"

namespace quorvel::can {

constexpr TPCANTimestamp timestamp_from_micros(std::uint64_t micros) {
  const std::uint64_t millis = micros / 1000;
  TPCANTimestamp ts;
  ts.millis = static_cast<std::uint32_t>(millis);
  ts.millis_overflow = static_cast<std::uint16_t>(millis >> 32);
  ts.micros = static_cast<std::uint16_t>(micros % 1000);
  return ts;
}

constexpr std::uint64_t timestamp_micros(const TPCANTimestamp& ts) {
  return ts.micros + 1000ull * ts.millis + (1000ull << 32) * ts.millis_overflow;
}

}  // namespace quorvel::can

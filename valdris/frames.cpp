/*
 * Builds the payloads of the motor and tool commands as plain integer lists and packs them into
 * CAN messages. A command goes through two steps: a builder lays out the function code, arguments
 * and end byte, then message() adds the address and cuts each value to its low 8 bits. Because
 * that cut is silent, the speed and pulse count are range-checked in the builders, before they are
 * split into bytes. In the other direction, angle_count reads the count back out of a reply, and
 * payload_text shows a payload with the same cut as message(). Nothing here keeps state, so the
 * functions can be called in any order.
 */
#include "valdris/frames.h"

#include <limits>
#include <stdexcept>

#include "common/py_format.h"
#include "common/rounding.h"

namespace quorvel::valdris::frames {

namespace {

void check_speed(std::int64_t speed) {
  // Without this check the byte split would wrap silently: 65536 would go out as speed 0 and -1 as
  // 65535.
  if (speed < 0 || speed > 0xFFFF)
    throw std::out_of_range("speed " + std::to_string(speed) + " rpm does not fit 16 bits");
}

}  // namespace

std::pair<Payload, Payload> position_frames(std::int64_t direction, std::int64_t speed,
                                            std::int64_t acceleration, std::int64_t pulse_count,
                                            std::int64_t position_mode_flag, std::int64_t sync_flag) {
  check_speed(speed);
  if (pulse_count < std::numeric_limits<std::int32_t>::min() ||
      pulse_count > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("pulse count " + std::to_string(pulse_count) + " does not fit 32 bits");
  // Going through int32 to uint32 keeps the two's complement bits, so -1 becomes FF FF FF FF, and
  // the shifts below work on an unsigned value.
  const auto pulses = static_cast<std::uint32_t>(static_cast<std::int32_t>(pulse_count));
  // The 32-bit count does not fit in the first frame, so its lowest byte opens the second one
  // after the code. A count of 8000 (0x1F40) ends the first frame with 0, 0, 31 and puts 64 in the
  // second; the driver needs both frames for the full count.
  return {{POSITION_CODE, direction, speed >> 8, speed & 0xFF, acceleration, pulses >> 24,
           (pulses >> 16) & 0xFF, (pulses >> 8) & 0xFF},
          {POSITION_CODE, pulses & 0xFF, position_mode_flag, sync_flag, 0x6B}};
}

Payload speed_frame(std::int64_t direction, std::int64_t speed, std::int64_t acceleration,
                    std::int64_t sync_flag) {
  check_speed(speed);
  return {0xF6, direction, speed >> 8, speed & 0xFF, acceleration, sync_flag, 0x6B};
}

Payload home_frame(std::int64_t home_mode, std::int64_t sync_flag) {
  return {0x9A, home_mode, sync_flag, 0x6B};
}
Payload stop_frame(std::int64_t sync_flag) { return {STOP_CODE, 0x98, sync_flag, 0x6B}; }
Payload sync_frame() { return {0xFF, 0x66, 0x6B}; }
Payload system_params_request() { return {0x43, 0x7A, 0x6B}; }
Payload enable_frame(bool enable) { return {0xF3, 0xAB, enable ? 1 : 0, 0, 0x6B}; }
Payload vacuum_frame(bool on) { return {0xAD, on ? 1 : 0, 0, 0x6B}; }
// The floored remainder stays in 0 to 255 for negative angles too: 300 gives 44 and -10 gives 246.
Payload servo_frame(std::int64_t degree) { return {0xAE, 1, floor_mod(degree, std::int64_t{256}), 0x6B}; }
Payload angle_request() { return {ANGLE_CODE, 0x6B}; }
Payload home_status_request() { return {HOME_STATUS_CODE, 0x6B}; }
Payload zero_parameters_request() { return {0x22, 0x6B}; }

can::TPCANMsg message(std::uint32_t address, const Payload& data) {
  can::TPCANMsg msg;
  msg.ID = address;
  msg.MSGTYPE = can::PCAN_MESSAGE_EXTENDED;
  msg.LEN = static_cast<std::uint8_t>(data.size());
  // DATA has room for eight bytes, so the loop stops there whatever the payload's size. The mask
  // is what turns wider or negative integers into the byte sent.
  for (std::size_t i = 0; i < data.size() && i < 8; ++i)
    msg.DATA[i] = static_cast<std::uint8_t>(data[i] & 0xFF);
  return msg;
}

std::uint32_t angle_count(const can::TPCANMsg& reply) {
  // Each byte is widened before its shift, since a plain uint8_t would be promoted to signed int
  // and a high byte of 0x80 or more would reach the sign bit. Bytes 0, 1, 0, 0 give 65536.
  return (std::uint32_t{reply.DATA[2]} << 24) | (std::uint32_t{reply.DATA[3]} << 16) |
         (std::uint32_t{reply.DATA[4]} << 8) | std::uint32_t{reply.DATA[5]};
}

std::string payload_text(const Payload& data, bool as_list) {
  std::vector<std::uint8_t> bytes;
  for (const std::int64_t value : data) bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  return as_list ? format_byte_list(bytes) : format_byte_tuple(bytes);
}

}  // namespace quorvel::valdris::frames

// The bytes of every frame the controller sends to the six motor drivers and
// the tool controller, and of the replies it reads: pure functions, no bus,
// no clock, no controller. A payload is a list of integers; each byte sent
// is the low 8 bits of its value; the first byte is the function code and
// the last the end byte 0x6B (except the first frame of a position command);
// numbers wider than a byte are big-endian.
//
// Errors: position_frames and speed_frame throw std::out_of_range when the
// speed does not fit 16 bits or the count 32 bits; nothing else throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "can/pcan_basic.h"

namespace quorvel::valdris::frames {

using Payload = std::vector<std::int64_t>;

inline constexpr std::int64_t STOP_CODE = 0xFE;
inline constexpr std::int64_t ANGLE_CODE = 0x36;
inline constexpr std::int64_t HOME_STATUS_CODE = 0x3B;
inline constexpr std::int64_t POSITION_CODE = 0xFD;

// The two frames of a position command: eight bytes to the driver's id,
// five to id + 1.
std::pair<Payload, Payload> position_frames(std::int64_t direction, std::int64_t speed,
                                            std::int64_t acceleration, std::int64_t pulse_count,
                                            std::int64_t position_mode_flag, std::int64_t sync_flag);
Payload speed_frame(std::int64_t direction, std::int64_t speed, std::int64_t acceleration,
                    std::int64_t sync_flag);
Payload home_frame(std::int64_t home_mode, std::int64_t sync_flag);
Payload stop_frame(std::int64_t sync_flag);
Payload sync_frame();
Payload system_params_request();
Payload enable_frame(bool enable);
Payload vacuum_frame(bool on);
Payload servo_frame(std::int64_t degree);  // the angle's low byte, modulo 256
Payload angle_request();
Payload home_status_request();
Payload zero_parameters_request();

// The frame record of a payload to `address` (29-bit id, LEN = its size).
can::TPCANMsg message(std::uint32_t address, const Payload& data);

// The position count of an angle reply (bytes 2 to 5).
std::uint32_t angle_count(const can::TPCANMsg& reply);

// A payload as the messages show it: "(173, 1, 0, 107)", or as a list
// "[253, 1, 0, 100, 10, 0, 0, 31]".
std::string payload_text(const Payload& data, bool as_list);

}  // namespace quorvel::valdris::frames

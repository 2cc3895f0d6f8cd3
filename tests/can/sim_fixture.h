// A simulated arm on a hand-stepped clock with channel 1 open, and helpers to
// send payloads and collect what comes back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "can/simulated_arm.h"

namespace quorvel::can::testing {

inline TPCANMsg frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes,
                      TPCANMessageType type = PCAN_MESSAGE_EXTENDED) {
  TPCANMsg m;
  m.ID = id;
  m.MSGTYPE = type;
  for (std::uint8_t b : bytes) m.DATA[m.LEN++] = b;
  return m;
}

inline std::vector<std::uint8_t> payload(const TPCANMsg& m) { return {m.DATA, m.DATA + m.LEN}; }

struct Received {
  TPCANMsg msg;
  TPCANTimestamp ts;
};

class SimArmTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(arm->Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK); }

  void send(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
    ASSERT_EQ(arm->Write(PCAN_USBBUS1, frame(id, bytes)), PCAN_ERROR_OK);
  }
  // A position command as the controller sends it (absolute, no sync).
  void position(int motor, int dir, int rpm, int acc, std::int32_t pulses) {
    const auto p = static_cast<std::uint32_t>(pulses);
    const std::uint32_t id = 0x100u * (motor + 1);
    send(id, {0xFD, std::uint8_t(dir), std::uint8_t(rpm >> 8), std::uint8_t(rpm), std::uint8_t(acc),
              std::uint8_t(p >> 24), std::uint8_t(p >> 16), std::uint8_t(p >> 8)});
    send(id + 1, {0xFD, std::uint8_t(p), 0x01, 0x00, 0x6B});
  }
  void advance_ms(double ms) { clock->advance_seconds(ms / 1000.0); }
  std::vector<Received> read_all(TPCANHandle ch = PCAN_USBBUS1) {
    std::vector<Received> out;
    Received r;
    while (arm->Read(ch, r.msg, r.ts) == PCAN_ERROR_OK) out.push_back(r);
    return out;
  }
  // Sends a request, lets the bus answer, returns the replies.
  std::vector<Received> ask(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
    send(id, bytes);
    advance_ms(5);
    return read_all();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimulatedArm> arm = std::make_shared<SimulatedArm>(clock);
};

}  // namespace quorvel::can::testing

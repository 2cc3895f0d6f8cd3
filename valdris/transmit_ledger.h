// TransmitLedger: what the controller has handed to its CAN adapter and when
// the adapter must have sent it, so that no frame reaches a driver between
// the two frames of a position command, whatever order the adapter sends
// its waiting frames in.
//
// Why: Write only queues a frame in the adapter and returns; the interface
// tells nothing of when it went out. A FIFO adapter keeps the order of the
// calls, but a controller that sends its transmit queue lowest identifier
// first lets a frame to driver D (identifier D) overtake the second frame of
// a position command (D + 1) that still waits there. So once a command's two
// frames are handed over, every further frame to that driver is held back
// until the ledger says the second frame has left the adapter: every frame
// the controller handed over before and after it, and every reply the
// drivers owe it, has had its bus time (worst-case bit stuffing), plus a
// margin for the adapter's own latency and for other traffic. Frames to other
// drivers never wait.
//
// Plain bookkeeping: no clock, no thread, no lock; times are seconds of the
// controller's clock given by the caller. The caller serialises the calls
// (MotorControl holds its write lock).
#pragma once

#include <array>
#include <cstdint>

#include "valdris/motion_plan.h"

namespace quorvel::valdris {

class TransmitLedger {
 public:
  // Time beyond the bus arithmetic before a held frame may follow, s.
  static constexpr double MARGIN_S = 0.0005;

  // The driver (0 to 5) a frame to `id` reaches, on its own id or its
  // second-frame id; -1 for the tool controller and unknown ids.
  static int driver_of(std::uint32_t id);
  // Worst-case bus time of a frame (extended id, `len` payload bytes, every
  // possible stuff bit), s.
  static double bus_time(int len);
  // Reply frames a driver sends to a frame whose first byte is `code`.
  static int replies_to(std::uint8_t code);

  // A frame of `len` bytes starting with `code` was handed over at `now`.
  void handed(double now, int len, std::uint8_t code);
  // Both frames of a position command to driver `driver` were handed over
  // (each through handed()).
  void handed_pair(int driver);
  // When a frame to `id` may be handed over: `now` unless its driver has a
  // position command that may still be half in the adapter.
  double clear_at(std::uint32_t id, double now);
  // When everything handed over so far has left the adapter.
  double drained_at() const { return drained_at_ + MARGIN_S; }

 private:
  double drained_at_ = 0;  // everything handed over so far has left by then (margin aside)
  std::array<bool, MOTOR_COUNT> open_pair_{};
};

}  // namespace quorvel::valdris

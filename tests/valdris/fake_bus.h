// Test doubles for the controller: a virtual clock and a CAN interface that
// records every frame and answers requests the way the drivers do.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "can/clock.h"
#include "can/pcan_basic.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris::test {

// Time passes only by sleeping, plus a microsecond per reading so that
// busy polls end.
class VirtualClock final : public can::Clock {
 public:
  Duration now() const override {
    std::lock_guard lock(mutex_);
    t_ += std::chrono::microseconds(1);
    return t_;
  }
  void sleep_for(Duration span) override {
    std::lock_guard lock(mutex_);
    if (span.count() > 0) t_ += span;
  }
  double now_s() const { return seconds(); }

 private:
  mutable std::mutex mutex_;
  mutable Duration t_ = std::chrono::seconds(1000);
};

struct Frame {
  std::uint32_t id = 0;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> data;  // LEN bytes
  bool operator==(const Frame&) const = default;
};

// Six drivers and the tool controller as far as the tests need them.
class FakeBus final : public can::PcanBasic {
 public:
  // Initialize answers this status.
  can::TPCANStatus init_status = can::PCAN_ERROR_OK;
  // Write answers this status (the frame is still logged).
  can::TPCANStatus write_status = can::PCAN_ERROR_OK;

  // Driver state: angle counts, silent drivers, status requests until homed.
  std::array<std::uint32_t, 6> counts{};
  std::array<bool, 6> silent{};
  std::array<int, 6> status_requests_until_homed{1, 1, 1, 1, 1, 1};  // -1: never
  int angle_reply_copies = 1;
  bool answer = true;  // drivers reply at all
  // Called for every frame after it is logged, outside the bus lock.
  std::function<void(const can::TPCANMsg&)> on_write;

  can::TPCANStatus Initialize(can::TPCANHandle channel, can::TPCANBaudrate rate) override {
    std::lock_guard lock(mutex_);
    initialized_.push_back({channel, rate});
    return init_status;
  }
  can::TPCANStatus Uninitialize(can::TPCANHandle channel) override {
    std::lock_guard lock(mutex_);
    uninitialized_.push_back(channel);
    return can::PCAN_ERROR_OK;
  }
  can::TPCANStatus Write(can::TPCANHandle, const can::TPCANMsg& msg) override {
    can::TPCANStatus status;
    {
      std::lock_guard lock(mutex_);
      log_.push_back({msg.ID, msg.MSGTYPE, {msg.DATA, msg.DATA + msg.LEN}});
      status = write_status;
      if (status == can::PCAN_ERROR_OK && answer) respond(msg);
    }
    if (on_write) on_write(msg);
    return status;
  }
  can::TPCANStatus Read(can::TPCANHandle, can::TPCANMsg& msg, can::TPCANTimestamp&) override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return can::PCAN_ERROR_QRCVEMPTY;
    msg = queue_.front();
    queue_.pop_front();
    return can::PCAN_ERROR_OK;
  }

  void push(std::uint32_t id, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    queue_.push_back(make(id, data));
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_frames() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  std::vector<can::TPCANHandle> uninitialized() const {
    std::lock_guard lock(mutex_);
    return uninitialized_;
  }
  std::vector<std::pair<can::TPCANHandle, can::TPCANBaudrate>> initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
  }
  size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  static can::TPCANMsg make(std::uint32_t id, const std::vector<std::uint8_t>& data) {
    can::TPCANMsg m;
    m.ID = id;
    m.MSGTYPE = can::PCAN_MESSAGE_EXTENDED;
    m.LEN = static_cast<std::uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i) m.DATA[i] = data[i];
    return m;
  }

 private:
  void respond(const can::TPCANMsg& msg) {
    const int joint = static_cast<int>(msg.ID / 0x100) - 1;
    if (msg.ID % 0x100 != 0 || joint < 0 || joint > 5 || silent[joint]) return;
    if (msg.DATA[0] == 0x36) {
      const std::uint32_t c = counts[joint];
      for (int i = 0; i < angle_reply_copies; ++i)
        queue_.push_back(make(msg.ID, {0x36, 0x01, std::uint8_t(c >> 24), std::uint8_t(c >> 16),
                                       std::uint8_t(c >> 8), std::uint8_t(c), 0x00, 0x6B}));
    } else if (msg.DATA[0] == 0x3B) {
      int& left = status_requests_until_homed[joint];
      const bool homed = left == 0 || (left > 0 && --left == 0);
      queue_.push_back(make(msg.ID, {0x3B, std::uint8_t(homed ? 3 : 2), 0x6B}));
    }
  }

  mutable std::mutex mutex_;
  std::vector<Frame> log_;
  std::deque<can::TPCANMsg> queue_;
  std::vector<std::pair<can::TPCANHandle, can::TPCANBaudrate>> initialized_;
  std::vector<can::TPCANHandle> uninitialized_;
};

// A controller on a fresh fake bus and virtual clock, without IK binding.
struct Rig {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<MotorControl> mc;

  explicit Rig(int usb_id = 1) {
    MotorControlOptions options;
    options.pcan = bus;
    options.clock = clock;
    options.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
    mc = MotorControl::create(usb_id, options);
    bus->clear_frames();
  }
};

inline Frame ext(std::uint32_t id, std::vector<std::uint8_t> data) {
  return {id, can::PCAN_MESSAGE_EXTENDED, std::move(data)};
}

}  // namespace quorvel::valdris::test

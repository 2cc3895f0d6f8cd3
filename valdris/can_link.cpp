// The CAN link: one frame out through the emergency gate and the
// low-priority rule, one frame in, and the drivers' command builders.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/console.h"
#include "common/py_format.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

constexpr std::int64_t STOP_CODE = 0xFE;
constexpr std::int64_t ANGLE_REQUEST_CODE = 0x36;

// A payload as the messages show it: "(173, 1, 0, 107)" or "[253, 1, 0, 100]".
std::string payload_text(const std::vector<std::int64_t>& data, bool as_list) {
  std::vector<std::uint8_t> bytes;
  for (const std::int64_t value : data) bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  return as_list ? format_byte_list(bytes) : format_byte_tuple(bytes);
}

void check_payload(const std::vector<std::int64_t>& data) {
  if (data.empty() || data.size() > 8)
    throw std::invalid_argument("a CAN payload holds 1 to 8 bytes, not " + std::to_string(data.size()));
}

void check_speed(std::int64_t speed) {
  if (speed < 0 || speed > 0xFFFF)
    throw std::out_of_range("speed " + std::to_string(speed) + " rpm does not fit 16 bits");
}

}  // namespace

std::optional<can::TPCANStatus> MotorControl::send_frame_locked(std::uint32_t address,
                                                                const std::vector<std::int64_t>& data,
                                                                bool* written) {
  if (written) *written = false;
  can::TPCANMsg msg;
  msg.ID = address;
  msg.MSGTYPE = can::PCAN_MESSAGE_EXTENDED;
  msg.LEN = static_cast<std::uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) msg.DATA[i] = static_cast<std::uint8_t>(data[i] & 0xFF);
  // A released channel may already serve a newer controller: nothing goes out
  // on it. A frame after this controller's own release (closeCAN) is dropped
  // without a message: whoever released it ended the controller's work.
  if (!channel_open_ && released_) {
    ++failed_writes_;
    return std::nullopt;
  }
  const can::TPCANStatus status =
      channel_open_ ? m_objPCANBasic->Write(PcanHandle, msg) : can::PCAN_ERROR_INITIALIZE;
  if (status == can::PCAN_ERROR_OK) {
    ledger_.handed(now(), msg.LEN, msg.DATA[0]);
    write_failing_ = false;
    if (written) *written = true;
    return std::nullopt;
  }
  ++failed_writes_;
  if (write_failing_) return std::nullopt;
  write_failing_ = true;
  return status;
}

std::unique_lock<std::mutex> MotorControl::lock_when_clear(std::uint32_t address) {
  for (;;) {
    std::unique_lock lock(write_mutex_);
    const double t = now();
    const double clear = ledger_.clear_at(address, t);
    if (clear <= t) return lock;
    lock.unlock();
    sleep(std::max(clear - t, 1e-6));  // never a sleep that rounds to nothing
  }
}

void MotorControl::report_write_failure(std::optional<can::TPCANStatus> status) const {
  if (status) print("can_write_failed", {{"code", std::to_string(*status)}});
}

bool MotorControl::WriteMessages(std::uint32_t address, const std::vector<std::int64_t>& data,
                                 bool low_priority) {
  check_payload(data);
  if (low_priority && _high_priority_write.load() > 0) return false;
  write_frame(address, data);
  return true;
}

MotorControl::Sent MotorControl::write_frame(std::uint32_t address, const std::vector<std::int64_t>& data) {
  check_payload(data);
  const auto refused = [&] {
    return emergency_stop_active && data[0] != STOP_CODE && data[0] != ANGLE_REQUEST_CODE;
  };
  if (!refused()) {
    std::unique_lock lock = lock_when_clear(address);
    // The stop may have been set while this command waited for the lock.
    if (!refused()) {
      bool written = false;
      const auto failure = send_frame_locked(address, data, &written);
      lock.unlock();
      report_write_failure(failure);
      return written ? Sent::ok : Sent::failed;
    }
  }
  print("emergency_ignore", {{"data", payload_text(data, false)}});
  return Sent::refused;
}

std::optional<can::TPCANMsg> MotorControl::ReadMessages() {
  if (!channel_open_) return std::nullopt;
  can::TPCANMsg msg;
  can::TPCANTimestamp stamp;
  if (m_objPCANBasic->Read(PcanHandle, msg, stamp) != can::PCAN_ERROR_OK) return std::nullopt;
  return msg;
}

void MotorControl::position_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                                 std::int64_t acceleration, std::int64_t pulse_count,
                                 std::int64_t position_mode_flag, std::int64_t sync_flag) {
  check_speed(speed);
  if (pulse_count < std::numeric_limits<std::int32_t>::min() ||
      pulse_count > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("pulse count " + std::to_string(pulse_count) + " does not fit 32 bits");
  const Counted sending(_high_priority_write);

  const auto pulses = static_cast<std::uint32_t>(static_cast<std::int32_t>(pulse_count));
  const std::vector<std::int64_t> first = {0xFD,
                                           direction,
                                           speed >> 8,
                                           speed & 0xFF,
                                           acceleration,
                                           pulses >> 24,
                                           (pulses >> 16) & 0xFF,
                                           (pulses >> 8) & 0xFF};
  const std::vector<std::int64_t> second = {0xFD, pulses & 0xFF, position_mode_flag, sync_flag, 0x6B};
  {
    // One decision for both frames, and no other frame between them.
    std::unique_lock lock = lock_when_clear(address);
    if (!emergency_stop_active) {
      bool first_out = false;
      const auto first_failure = send_frame_locked(address, first, &first_out);
      const auto second_failure = send_frame_locked(address + 1, second);
      // Nothing else reaches this driver until the second frame has left the adapter.
      if (first_out) ledger_.handed_pair(TransmitLedger::driver_of(address));
      lock.unlock();
      report_write_failure(first_failure ? first_failure : second_failure);
      return;
    }
  }
  print("emergency_ignore", {{"data", payload_text(first, true)}});
  print("emergency_ignore", {{"data", payload_text(second, true)}});
}

void MotorControl::speed_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                              std::int64_t acceleration, std::int64_t sync_flag) {
  check_speed(speed);
  WriteMessages(address, {0xF6, direction, speed >> 8, speed & 0xFF, acceleration, sync_flag, 0x6B});
}

void MotorControl::trigger_home(std::uint32_t address, std::int64_t home_mode, std::int64_t sync_flag) {
  if (emergency_stop_active) {
    print("emergency_block");
    return;
  }
  WriteMessages(address, {0x9A, home_mode, sync_flag, 0x6B});
}

void MotorControl::emergency_stop(std::int64_t sync_flag) { send_stop_frames(sync_flag, {}); }

std::array<bool, 6> MotorControl::send_stop_frames(std::int64_t sync_flag,
                                                   const std::function<void()>& after_first) {
  std::array<bool, 6> written{};
  for (int joint = 0; joint < 6; ++joint) {
    written[joint] = write_frame(motor_address[joint], {STOP_CODE, 0x98, sync_flag, 0x6B}) == Sent::ok;
    if (joint == 0 && after_first) after_first();
    sleep(0.01);
  }
  return written;
}

void MotorControl::sync_motion(std::uint32_t address) { WriteMessages(address, {0xFF, 0x66, 0x6B}); }

void MotorControl::read_system_params(std::uint32_t address) { WriteMessages(address, {0x43, 0x7A, 0x6B}); }

}  // namespace quorvel::valdris

// The CAN link of the controller: its frames go out through the bus owner
// (valdris/bus_owner.h), whose verdicts it turns into lines, with the
// low-priority rule and the drivers' command builders.
#include <stdexcept>

#include "common/console.h"
#include "valdris/frames.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

// An empty payload must be stopped here, because the emergency gate reads its first byte to
// decide.
void check_payload(const std::vector<std::int64_t>& data) {
  if (data.empty() || data.size() > 8)
    throw std::invalid_argument("a CAN payload holds 1 to 8 bytes, not " + std::to_string(data.size()));
}

}  // namespace

void MotorControl::report_write_failure(std::optional<can::TPCANStatus> status) const {
  if (status) print("can_write_failed", {{"code", std::to_string(*status)}});
}

// False means only that a low-priority frame was held back. True does not mean sent: a refused or
// failed write also gives true, so callers that need the verdict use write_frame. A bad payload
// throws even when the frame would have been held back.
bool MotorControl::WriteMessages(std::uint32_t address, const std::vector<std::int64_t>& data,
                                 bool low_priority) {
  check_payload(data);
  if (low_priority && _high_priority_write.load() > 0) return false;
  write_frame(address, data);
  return true;
}

MotorControl::Sent MotorControl::write_frame(std::uint32_t address, const std::vector<std::int64_t>& data) {
  check_payload(data);
  const BusOwner::Outcome out = bus_.write(address, data);
  report_write_failure(out.first_failure);
  if (out.sent == Sent::refused) print("emergency_ignore", {{"data", frames::payload_text(data, false)}});
  return out.sent;
}

std::optional<can::TPCANMsg> MotorControl::ReadMessages() { return bus_.read(); }

void MotorControl::position_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                                 std::int64_t acceleration, std::int64_t pulse_count,
                                 std::int64_t position_mode_flag, std::int64_t sync_flag) {
  const auto [first, second] =
      frames::position_frames(direction, speed, acceleration, pulse_count, position_mode_flag, sync_flag);
  // Lives until the method returns, so it spans the wait for the write lock as well as both
  // frames. WriteMessages turns low-priority frames away while _high_priority_write is above zero.
  const Counted sending(_high_priority_write);
  const BusOwner::Outcome out = bus_.write_pair(address, first, second);
  report_write_failure(out.first_failure);
  // The pair is refused as one, so both frames are reported below.
  if (out.sent != Sent::refused) return;
  print("emergency_ignore", {{"data", frames::payload_text(first, true)}});
  print("emergency_ignore", {{"data", frames::payload_text(second, true)}});
}

void MotorControl::speed_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                              std::int64_t acceleration, std::int64_t sync_flag) {
  WriteMessages(address, frames::speed_frame(direction, speed, acceleration, sync_flag));
}

void MotorControl::trigger_home(std::uint32_t address, std::int64_t home_mode, std::int64_t sync_flag) {
  // Reports a blocked homing with its own line. A stop set after this check is still caught by the
  // gate in BusOwner::write.
  if (emergency_stop_active) {
    print("emergency_block");
    return;
  }
  WriteMessages(address, frames::home_frame(home_mode, sync_flag));
}

// Sends the frames only; the results for the joints are dropped, so a caller that needs them uses
// send_stop_frames.
void MotorControl::emergency_stop(std::int64_t sync_flag) { send_stop_frames(sync_flag, {}); }

std::array<bool, 6> MotorControl::send_stop_frames(std::int64_t sync_flag,
                                                   const std::function<void()>& after_first) {
  // An entry is true when the adapter accepted that joint's frame, which does not show that the
  // driver has stopped. A failed write does not keep the remaining joints from getting theirs.
  std::array<bool, 6> written{};
  for (int joint = 0; joint < 6; ++joint) {
    written[joint] = write_frame(motor_address[joint], frames::stop_frame(sync_flag)) == Sent::ok;
    // Runs once joint 0's frame has been tried, even if that write failed, and before the other
    // five go out.
    if (joint == 0 && after_first) after_first();
    sleep(0.01);
  }
  return written;
}

void MotorControl::sync_motion(std::uint32_t address) { WriteMessages(address, frames::sync_frame()); }

void MotorControl::read_system_params(std::uint32_t address) {
  WriteMessages(address, frames::system_params_request());
}

}  // namespace quorvel::valdris

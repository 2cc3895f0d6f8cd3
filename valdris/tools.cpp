// Tools on the tool controller, driver enable and free (limp) mode.
#include <stdexcept>

#include "valdris/frames.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {
constexpr std::uint32_t TOOL_ID = arm::TOOL_ADDRESS;
}

void MotorControl::gripper_on() { WriteMessages(TOOL_ID, frames::vacuum_frame(true)); }

void MotorControl::gripper_off() { WriteMessages(TOOL_ID, frames::vacuum_frame(false)); }

void MotorControl::servo_gripper(std::int64_t degree) { WriteMessages(TOOL_ID, frames::servo_frame(degree)); }

void MotorControl::enable_motors(bool enable) {
  for (const std::uint32_t address : motor_address) {
    WriteMessages(address, frames::enable_frame(enable));
    sleep(0.01);
  }
  sleep(0.01);
}

// Returns nothing only when the emergency stop blocks the call. An enable other than 0 or 1 sends
// no frame and still returns 0.1.
std::optional<double> MotorControl::set_free_mode(int enable) {
  if (emergency_stop_active) {
    print("emergency_block");
    return std::nullopt;
  }
  if (enable == 1) {
    free_mode = true;
    enable_motors(false);
  } else if (enable == 0) {
    free_mode = false;
    enable_motors(true);
    // Limp joints may have been moved by hand, so last_degrees is rebuilt from a fresh reading. If
    // that reading fails, the throw comes after free_mode was cleared and the enable frames were
    // sent.
    const auto angles = read_motor_angles();
    if (!angles)
      throw std::runtime_error(
          "free mode ended, but the joint angles could not be read; "
          "last_degrees is unchanged");
    Joints6 motor_degrees;
    // The new values are collected in a local first, so last_degrees changes in one assignment.
    for (int i = 0; i < 6; ++i) motor_degrees[i] = (*angles)[i] * motor_ratios[i];
    last_degrees = motor_degrees;
  }
  return 0.1;
}

}  // namespace quorvel::valdris

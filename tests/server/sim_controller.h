// A controller on the simulated arm, on the arm's clock, with the IK library
// of the build.
#pragma once

#include <memory>

#include "can/simulated_arm.h"
#include "valdris/motor_control.h"

namespace quorvel::server::testing {

inline std::shared_ptr<valdris::MotorControl> sim_controller(const std::shared_ptr<can::SimulatedArm>& arm,
                                                             int usb_id) {
  valdris::MotorControlOptions mo;
  mo.pcan = arm;
  mo.clock = arm->clock_ptr();
  return valdris::MotorControl::create(usb_id, mo);
}

// Places the arm at joint angles, as if it had been left there.
inline void place_arm(can::SimulatedArm& arm, const valdris::Joints6& joints) {
  for (int i = 0; i < 6; ++i) arm.set_motor_position(i, joints[i] * valdris::MOTOR_RATIOS[i]);
}

}  // namespace quorvel::server::testing

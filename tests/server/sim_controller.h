// A controller on the simulated arm, its clock on the arm's time base.
#pragma once

#include <memory>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "valdris/motor_control.h"

namespace quorvel::server::testing {

class ArmClock final : public valdris::Clock {
 public:
  explicit ArmClock(std::shared_ptr<can::Clock> c) : c_(std::move(c)) {}
  double now() override { return c_->seconds(); }
  void sleep_for(double seconds) override { c_->sleep_seconds(seconds); }

 private:
  std::shared_ptr<can::Clock> c_;
};

inline std::shared_ptr<valdris::MotorControl> sim_controller(const std::shared_ptr<can::SimulatedArm>& arm,
                                                              int usb_id) {
  valdris::MotorControlOptions mo;
  mo.pcan = arm;
  mo.clock = std::make_shared<ArmClock>(arm->clock_ptr());
  mo.make_ik_solver = [] { return std::shared_ptr<ik::IKFastSolver>(); };
  return valdris::MotorControl::create(usb_id, mo);
}

// Places the arm at joint angles, as if it had been left there.
inline void place_arm(can::SimulatedArm& arm, const valdris::Joints6& joints) {
  const double ratios[6] = {25, 20, 25, 10, 4, 1};
  for (int i = 0; i < 6; ++i) arm.set_motor_position(i, joints[i] * ratios[i]);
}

}  // namespace quorvel::server::testing

// A controller on the simulated arm, on the arm's clock, with the IK library
// of the build, and a view of the frames it writes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "can/simulated_arm.h"
#include "valdris/motor_control.h"

namespace quorvel::server::testing {

// The simulated arm's CAN interface that shows every frame the controller
// hands over to `on_write` (on the writing thread, before the arm takes it).
class WatchedArm final : public can::PcanBasic {
 public:
  WatchedArm(std::shared_ptr<can::SimulatedArm> arm, std::function<void(const can::TPCANMsg&)> on_write)
      : arm_(std::move(arm)), on_write_(std::move(on_write)) {}
  can::TPCANStatus Initialize(can::TPCANHandle c, can::TPCANBaudrate b) override {
    return arm_->Initialize(c, b);
  }
  can::TPCANStatus Uninitialize(can::TPCANHandle c) override { return arm_->Uninitialize(c); }
  can::TPCANStatus Write(can::TPCANHandle c, const can::TPCANMsg& msg) override {
    on_write_(msg);
    return arm_->Write(c, msg);
  }
  can::TPCANStatus Read(can::TPCANHandle c, can::TPCANMsg& msg, can::TPCANTimestamp& ts) override {
    return arm_->Read(c, msg, ts);
  }

 private:
  std::shared_ptr<can::SimulatedArm> arm_;
  std::function<void(const can::TPCANMsg&)> on_write_;
};

// A controller on the arm (or on `pcan`, an interface in front of it).
inline std::shared_ptr<valdris::MotorControl> sim_controller(const std::shared_ptr<can::SimulatedArm>& arm,
                                                             int usb_id,
                                                             std::shared_ptr<can::PcanBasic> pcan = nullptr) {
  valdris::MotorControlOptions mo;
  mo.pcan = pcan ? std::move(pcan) : arm;
  mo.clock = arm->clock_ptr();
  return valdris::MotorControl::create(usb_id, mo);
}

// Places the arm at joint angles, as if an earlier run had left it there
// (its drivers homed since power-on).
inline void place_arm(can::SimulatedArm& arm, const valdris::Joints6& joints) {
  for (int i = 0; i < 6; ++i) {
    arm.set_motor_position(i, joints[i] * valdris::MOTOR_RATIOS[i]);
    arm.set_homed(i, true);
  }
}

}  // namespace quorvel::server::testing

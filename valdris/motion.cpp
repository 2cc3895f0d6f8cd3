// The move-time model and the start of one motor.
#include <cmath>
#include <stdexcept>

#include "common/console.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

double MotorControl::reCalculateTime(double degree, double acc_fake, double v_rpm) {
  if (degree == 0) return 0;
  const double a = 1 / ((256 - acc_fake) * 50 / 1000000);
  const double v_degree = v_rpm * 360 / 60;
  const double check_distance = std::trunc((v_rpm / a) * v_degree);
  if (degree >= check_distance) return degree / v_degree + v_rpm / a;
  return 2 * std::sqrt(degree / (6 * a));
}

void MotorControl::motor_start(int motor_id, std::int64_t speed, std::int64_t acc,
                               std::int64_t pulse_count, double delay) {
  if (motor_id < 0 || motor_id > 5)
    throw std::out_of_range("motor index " + std::to_string(motor_id) + " is not 0 to 5");
  if (emergency_stop_active) {
    print("emergency_motor_ignore", {{"idx", std::to_string(motor_id + 1)}});
    return;
  }
  if (delay != 0) clock_->sleep_for(delay);
  const std::int64_t direction = (motor_id == 0 || motor_id == 2 || motor_id == 3 || motor_id == 4) ? 0 : 1;
  position_mode(motor_address[motor_id], direction, speed, acc, pulse_count, 1, 0);
}

}  // namespace quorvel::valdris

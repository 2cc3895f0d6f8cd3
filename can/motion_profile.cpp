// The simulated arm's own model of a driver's ramp. It stays apart from the
// controller's move-time planning (valdris/motion_plan.h) on purpose: the
// simulated arm plays the hardware the controller is tested against, so it
// must not share the controller's sums; a fault in one then shows as a
// mismatch instead of hiding in both.
#include "can/motion_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::can {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
}

double ramp_acceleration_rpm_per_s(int acceleration_value) {
  if (acceleration_value <= 0) return INF;
  const int steps = 256 - std::min(acceleration_value, 255);
  return 1.0 / (steps * 50e-6);
}

RampProfile::RampProfile(double distance_deg, double top_rpm, int acceleration_value)
    : distance_(std::max(distance_deg, 0.0)), accel_(ramp_acceleration_rpm_per_s(acceleration_value) * 6.0) {
  const double top = top_rpm * 6.0;  // degrees per second
  if (distance_ == 0 || top <= 0) {
    distance_ = 0;
    return;
  }
  if (std::isinf(accel_)) {
    peak_ = top;
    t_cruise_ = distance_ / top;
  } else if (distance_ >= top * top / accel_) {
    peak_ = top;
    t_ramp_ = top / accel_;
    t_cruise_ = (distance_ - top * top / accel_) / top;
  } else {
    peak_ = std::sqrt(distance_ * accel_);
    t_ramp_ = peak_ / accel_;
  }
  total_ = 2 * t_ramp_ + t_cruise_;
}

double RampProfile::distance_at(double t) const {
  if (t <= 0) return 0;
  if (t >= total_) return distance_;
  if (t < t_ramp_) return 0.5 * accel_ * t * t;
  const double ramp_distance = t_ramp_ > 0 ? 0.5 * accel_ * t_ramp_ * t_ramp_ : 0.0;
  if (t < t_ramp_ + t_cruise_) return ramp_distance + peak_ * (t - t_ramp_);
  const double left = total_ - t;
  return distance_ - 0.5 * accel_ * left * left;
}

double RampProfile::speed_rpm_at(double t) const {
  if (t < 0 || t >= total_) return 0;
  double v = peak_;
  if (t < t_ramp_)
    v = accel_ * t;
  else if (t >= t_ramp_ + t_cruise_)
    v = accel_ * (total_ - t);
  return v / 6.0;
}

}  // namespace quorvel::can

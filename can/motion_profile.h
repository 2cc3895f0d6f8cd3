// Speed ramp of one motor driver: the driver gains 1 rpm every
// (256 - acceleration value) x 50 us on the way up and loses it at the same
// rate on the way down; acceleration value 0 starts and stops at once. A move
// from rest is a trapezoid when the distance allows the full speed, else a
// triangle that turns half-way.
#pragma once

namespace quorvel::can {

// Ramp acceleration in rpm per second for a driver acceleration value
// (0..255); infinite for 0.
double ramp_acceleration_rpm_per_s(int acceleration_value);

class RampProfile {
 public:
  RampProfile() = default;
  // distance: motor degrees, >= 0 (infinity for a speed-mode run that never
  // ends); top_rpm > 0; acceleration_value 0..255.
  RampProfile(double distance_deg, double top_rpm, int acceleration_value);

  double duration() const { return total_; }    // seconds; infinity for an endless run
  double distance_at(double elapsed_s) const;   // degrees covered after elapsed_s
  double speed_rpm_at(double elapsed_s) const;  // shaft speed after elapsed_s
  bool finished_at(double elapsed_s) const { return elapsed_s >= total_; }

 private:
  double distance_ = 0;  // degrees
  double peak_ = 0;      // degrees per second
  double accel_ = 0;     // degrees per second squared (infinity: instant)
  double t_ramp_ = 0;    // seconds of each ramp
  double t_cruise_ = 0;  // seconds at peak speed
  double total_ = 0;
};

}  // namespace quorvel::can

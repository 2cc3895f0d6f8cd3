// Timed trajectory points of a teach playback: what the teach maths builds
// and the controller's streamed move reads. Plain values, never changed
// after construction.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::valdris {

// A time from the start of a segment, as whole seconds and the rest in
// nanoseconds (0 to 999,999,999).
struct Dur {
  std::int64_t sec = 0;
  std::int64_t nanosec = 0;

  Dur() = default;
  // From s seconds (0 or more and finite; anything else throws
  // std::invalid_argument): sec is the whole part, nanosec the rest rounded
  // to the nearest nanosecond, halves to even, carried into sec at 10^9.
  explicit Dur(double seconds);

  double total() const;  // sec + nanosec x 1e-9
  bool operator==(const Dur&) const = default;
};

// One point: solver angles in radians, joint speeds in rad/s (possibly
// empty), accelerations (always empty) and the time from the segment start.
struct Pt {
  std::vector<double> positions;
  std::vector<double> velocities;
  std::vector<double> accelerations;
  Dur time_from_start;

  Pt() = default;
  Pt(std::vector<double> positions, std::vector<double> velocities, double t);
  bool operator==(const Pt&) const = default;
};

}  // namespace quorvel::valdris

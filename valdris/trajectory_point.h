// Timed trajectory points of a teach playback: what the teach maths builds
// and the controller's streamed move reads. Plain values, never changed
// after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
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

// Up to six joint values held in place, so a playback of thousands of
// points allocates its point list once instead of twice per point. Reads
// like a list of doubles; more than six values throw std::length_error.
class JointList {
 public:
  static constexpr std::size_t CAPACITY = 6;

  JointList() = default;
  JointList(std::initializer_list<double> values);
  JointList(std::span<const double> values);
  JointList(const std::vector<double>& values) : JointList(std::span<const double>(values)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double operator[](std::size_t i) const { return values_[i]; }
  const double* begin() const { return values_.data(); }
  const double* end() const { return values_.data() + size_; }
  std::vector<double> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const JointList& a, const JointList& b);

 private:
  std::array<double, CAPACITY> values_{};
  std::size_t size_ = 0;
};

// One point: solver angles in radians, joint speeds in rad/s (possibly
// empty), accelerations (always empty) and the time from the segment start.
struct Pt {
  JointList positions;
  JointList velocities;
  std::vector<double> accelerations;
  Dur time_from_start;

  Pt() = default;
  Pt(JointList positions, JointList velocities, double t);
  bool operator==(const Pt&) const = default;
};

}  // namespace quorvel::valdris

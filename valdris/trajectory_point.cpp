/*
 * Builds the parts of a trajectory point and rejects bad input during construction. Pt copies two
 * JointLists and makes a Dur from t, so a bad time throws out of Pt's constructor as well.
 */
#include "valdris/trajectory_point.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/rounding.h"

namespace quorvel::valdris {

Dur::Dur(double seconds) {
  // The negated test also catches NaN, and the upper limit keeps the cast to int64 in range.
  if (!(seconds >= 0 && seconds < 9.0e18)) {
    throw std::invalid_argument("Dur needs a finite time of 0 s or more");
  }
  sec = static_cast<std::int64_t>(std::trunc(seconds));
  nanosec = round_half_even((seconds - static_cast<double>(sec)) * 1e9);
  // 1.9999999999 s leaves 999999999.9 ns, which rounds to 10^9 and becomes sec 2, nanosec 0.
  if (nanosec >= 1000000000) {
    sec += 1;
    nanosec -= 1000000000;
  }
}

double Dur::total() const { return static_cast<double>(sec) + static_cast<double>(nanosec) * 1e-9; }

JointList::JointList(std::initializer_list<double> values)
    : JointList(std::span<const double>(values.begin(), values.size())) {}

JointList::JointList(std::span<const double> values) {
  if (values.size() > CAPACITY) {
    throw std::length_error("a trajectory point holds at most six joint values");
  }
  std::copy(values.begin(), values.end(), values_.begin());
  size_ = values.size();
}

bool operator==(const JointList& a, const JointList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Pt::Pt(JointList positions_in, JointList velocities_in, double t)
    : positions(positions_in), velocities(velocities_in), time_from_start(t) {}

}  // namespace quorvel::valdris

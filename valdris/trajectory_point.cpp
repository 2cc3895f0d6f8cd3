#include "valdris/trajectory_point.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/rounding.h"

namespace quorvel::valdris {

Dur::Dur(double seconds) {
  if (!(seconds >= 0 && seconds < 9.0e18)) {
    throw std::invalid_argument("Dur needs a finite time of 0 s or more");
  }
  sec = static_cast<std::int64_t>(std::trunc(seconds));
  nanosec = round_half_even((seconds - static_cast<double>(sec)) * 1e9);
  if (nanosec >= 1000000000) {
    sec += 1;
    nanosec -= 1000000000;
  }
}

double Dur::total() const { return static_cast<double>(sec) + static_cast<double>(nanosec) * 1e-9; }

Pt::Pt(std::vector<double> positions_in, std::vector<double> velocities_in, double t)
    : positions(std::move(positions_in)),
      velocities(std::move(velocities_in)),
      time_from_start(t) {}

}  // namespace quorvel::valdris

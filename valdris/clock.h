// Time source of the controller: a monotonic clock in seconds and a sleep on
// the same time base. The controller takes every reading and every wait from
// one Clock, so tests run it on a scaled or virtual time base.
#pragma once

#include <memory>

namespace quorvel::valdris {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in seconds from an arbitrary origin.
  virtual double now() = 0;
  // Blocks the calling thread for `seconds` of this clock's time (nothing for <= 0).
  virtual void sleep_for(double seconds) = 0;
};

// The process's steady clock and a real sleep.
std::shared_ptr<Clock> steady_clock();

}  // namespace quorvel::valdris

/*
 * Gives the whole process one shared clock that reads std::chrono::steady_clock in seconds and
 * really sleeps, so time differences stay valid when the system time is changed.
 */
#include "valdris/clock.h"

#include <chrono>
#include <thread>

namespace quorvel::valdris {

namespace {

class SteadyClock final : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace quorvel::valdris

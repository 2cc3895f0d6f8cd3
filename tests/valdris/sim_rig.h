// A controller on the simulated arm, both on one stepped clock: the test
// decides when time moves, so every motor start lands at a known moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris::test {

struct SimRig {
  std::shared_ptr<can::ManualClock> clock = std::make_shared<can::ManualClock>();
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>(clock);
  std::shared_ptr<MotorControl> mc;

  SimRig() {
    MotorControlOptions options;
    options.pcan = arm;
    options.clock = clock;
    options.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
    mc = MotorControl::create(1, options);
  }

  double now() const { return clock->seconds(); }

  // Waits in real time (at most 10 s) until `done` holds.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Position commands (first frames) the arm has received so far.
  std::vector<can::FrameRecord> position_frames() const {
    std::vector<can::FrameRecord> out;
    for (const auto& f : arm->frames())
      if (f.source == can::FrameSource::Host && f.msg.LEN == 8 && f.msg.DATA[0] == 0xFD) out.push_back(f);
    return out;
  }

  // Position commands the arm has received whole: a command is two frames,
  // and the driver acts on the second.
  size_t whole_position_commands() const {
    size_t n = 0;
    for (const auto& f : arm->frames())
      n += f.source == can::FrameSource::Host && f.msg.LEN == 5 && f.msg.DATA[0] == 0xFD;
    return n;
  }

  // Once `sleepers` threads wait on the clock, moves it to `t` (seconds) and
  // waits until the arm holds `position_commands` whole position commands in
  // all. Time moves on only after both frames of a command are in: a clock
  // moved between them would start that motor late.
  bool advance_to(double t, size_t sleepers, size_t position_commands) {
    if (!clock->wait_for_sleepers(sleepers)) return false;
    if (t > now()) clock->advance_seconds(t - now());
    // Frames queued behind others reach the bus only as its time passes: let
    // it pass in steps of 0.1 ms while the commands come in.
    for (int step = 0; step < 100; ++step) {
      const bool arrived = eventually([&] { return whole_position_commands() >= position_commands; },
                                      std::chrono::milliseconds(step == 0 ? 500 : 50));
      if (arrived) return true;
      clock->advance_seconds(0.0001);
    }
    return false;
  }
};

}  // namespace quorvel::valdris::test

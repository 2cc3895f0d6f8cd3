// TeachReader: while the user guides the limp arm by hand, reads its joint
// angles through the control server as fast as the bus answers, works out
// the tool pose of each reading and keeps only the newest sample, numbered
// and stamped with the reader's own monotonic time of the read, under a
// lock. It counts good and failed reads and measures its rate over its last
// RATE_WINDOW good reads.
//
// Units: joint degrees; tool pose in millimetres and degrees ("xyz"); times
// in seconds on the reader's clock (default: the controller's clock, else
// real time).
//
// Threads: run() is the thread body; latest(), rate_hz(), reads(), drops()
// and request_stop() may be called from any thread. The stop is tested once
// per pass, so a read in progress finishes first. A good read is followed by
// the next at once; a read that answers nothing backs off NULL_BACKOFF_S so
// a controller that answers nothing at once is not polled at full speed; a
// read that throws backs off ERROR_BACKOFF_S. Nothing escapes run().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "can/clock.h"
#include "server/control_server.h"

namespace quorvel::execution {

struct ToolPose {
  std::array<double, 3> xyz_mm{};
  std::array<double, 3> euler_xyz_deg{};
  bool operator==(const ToolPose&) const = default;
};

// The tool pose of a transform in metres.
ToolPose tool_pose(const kinematics::SE3& T);

struct TeachSample {
  std::uint64_t seq = 0;  // from 1
  valdris::Joints6 joints{};
  std::optional<ToolPose> tcp;  // nothing when the pose could not be had
  double t = 0;                 // clock time of the read, s
};

class TeachReader {
 public:
  static constexpr std::size_t RATE_WINDOW = 48;
  static constexpr double NULL_BACKOFF_S = 0.002;
  static constexpr double ERROR_BACKOFF_S = 0.02;

  explicit TeachReader(std::shared_ptr<server::ControlServer> server,
                       std::shared_ptr<can::Clock> clock = nullptr);

  void run();
  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }

  std::optional<TeachSample> latest() const;
  // (stamps - 1) / (newest - oldest) over the kept stamps; 0.0 with fewer
  // than two or a zero span.
  double rate_hz() const;
  std::uint64_t reads() const { return reads_.load(); }
  std::uint64_t drops() const { return drops_.load(); }
  can::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<server::ControlServer> server_;
  std::shared_ptr<can::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<TeachSample> latest_;
  std::deque<double> stamps_;
  std::uint64_t seq_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reads_{0}, drops_{0};
};

}  // namespace quorvel::execution

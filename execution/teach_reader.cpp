/*
 * Polls joint angles in a loop and publishes the newest reading with its tool pose. run() does the
 * bus read and pose calculation without holding the lock, then takes it briefly to store the
 * sample and its time stamp, so latest() and rate_hz() do not wait on the bus.
 */
#include "execution/teach_reader.h"

#include <exception>

namespace quorvel::execution {

ToolPose tool_pose(const kinematics::SE3& T) {
  ToolPose p;
  for (int i = 0; i < 3; ++i) p.xyz_mm[i] = T.A(i, 3) * 1000.0;
  const Eigen::Vector3d e = kinematics::Rotation(T.A.block<3, 3>(0, 0)).as_euler("xyz", true);
  for (int i = 0; i < 3; ++i) p.euler_xyz_deg[i] = e[i];
  return p;
}

namespace {
// Evaluated once at construction; a controller that appears later does not change the clock.
std::shared_ptr<can::Clock> clock_of(const std::shared_ptr<server::ControlServer>& server) {
  if (server)
    if (const auto c = server->controller()) return c->clock();
  return std::make_shared<can::ScaledClock>(1.0);
}
}  // namespace

TeachReader::TeachReader(std::shared_ptr<server::ControlServer> server, std::shared_ptr<can::Clock> clock)
    : server_(std::move(server)), clock_(clock ? std::move(clock) : clock_of(server_)) {}

void TeachReader::run() {
  while (!stop_.load()) {
    std::optional<valdris::Joints6> angles;
    try {
      angles = server_->read_motor_angles();
    } catch (...) {
      drops_.fetch_add(1);
      clock_->sleep_seconds(ERROR_BACKOFF_S);
      continue;
    }
    // Stamped before the pose is worked out, so that calculation does not shift the sample's time.
    const double t = clock_->seconds();
    if (!angles) {
      drops_.fetch_add(1);
      clock_->sleep_seconds(NULL_BACKOFF_S);
      continue;
    }
    // A failed pose leaves tcp empty, but the joints are still published and the read counts as
    // good.
    std::optional<ToolPose> tcp;
    try {
      if (const auto T = server_->calculate_T(*angles)) tcp = tool_pose(*T);
    } catch (...) {
      tcp.reset();
    }
    {
      std::lock_guard lock(mutex_);
      latest_ = TeachSample{++seq_, *angles, tcp, t};
      stamps_.push_back(t);
      if (stamps_.size() > RATE_WINDOW) stamps_.pop_front();
    }
    reads_.fetch_add(1);
  }
}

std::optional<TeachSample> TeachReader::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

double TeachReader::rate_hz() const {
  std::lock_guard lock(mutex_);
  if (stamps_.size() < 2) return 0.0;
  const double span = stamps_.back() - stamps_.front();
  if (span <= 0) return 0.0;
  // 48 stamps enclose 47 intervals, so a span of 0.47 s gives 100 Hz.
  return static_cast<double>(stamps_.size() - 1) / span;
}

}  // namespace quorvel::execution

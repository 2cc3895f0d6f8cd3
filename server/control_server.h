// ControlServer: what the window calls on the control server. The one
// implementation, MotorControlServer, lives in the valdris plug-in with the
// controller; the program reaches it only through this interface and the
// plug-in's entry (server/plugin.h), so nothing of the plug-in is mapped
// before the first Start.
//
// Threads: start_server and stop_server are serialised; the other operations
// may be called from any thread. Errors: as MotorControlServer documents.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kinematics/pose_math.h"
#include "valdris/controller.h"

namespace quorvel::server {

struct FlangePose {
  std::array<double, 3> xyz_mm{};
  std::array<double, 3> euler_xyz_deg{};
};

class ControlServer {
 public:
  virtual ~ControlServer() = default;

  // "zh" or "en"; other codes are ignored. Passed on to the controller.
  virtual void set_language(const std::string& lang_code) = 0;
  virtual std::string lang() const = 0;

  // True when the server listens. A failed start stores its cause (see
  // check_exceptions) and leaves no controller behind.
  virtual bool start_server(const std::string& host, int port, bool resume, int usb_id) = 0;
  virtual void stop_server() = 0;
  // The window is going away: a start under way sends nothing more (a
  // command already on the bus runs out on the drivers), opens no port and
  // ends at its next wait; a later start is refused. A running server is
  // left as it is. Any thread; returns at once.
  virtual void abandon_start() = 0;
  // Rethrows the oldest stored cause of a failed start; nothing when none.
  virtual void check_exceptions() = 0;
  virtual bool is_running() const = 0;
  // The port the server listens on while it runs; 0 otherwise.
  virtual std::uint16_t listening_port() const = 0;

  // The endless test tour; ends on an emergency stop or when the server stops.
  virtual void test_points() = 0;

  virtual bool is_ready() const = 0;
  virtual bool is_initialized() const = 0;
  virtual bool is_emergency_stopped() const = 0;
  virtual void set_emergency_stop(bool active = true) = 0;
  virtual std::optional<valdris::Joints6> read_motor_angles() = 0;
  virtual std::optional<kinematics::SE3> calculate_T(const valdris::Joints6& degrees) = 0;
  // The flange pose at these joint angles as the window shows it: position
  // in mm and "xyz" Euler angles in degrees. Computed in the plug-in, so the
  // window itself runs no array maths.
  virtual std::optional<FlangePose> flange_pose(const valdris::Joints6& degrees) = 0;
  virtual void gripper_on() = 0;
  virtual void gripper_off() = 0;
  virtual void servo_gripper(std::int64_t degree) = 0;
  // Takes the measured angles as the start, then a joint move to `angles` at
  // speed ratio 1: the move time, 0 or -1.
  virtual double apply_joint_angles(const valdris::Joints6& angles) = 0;

  // The controller, from its construction in start_server until the stop.
  virtual std::shared_ptr<valdris::Controller> controller() const = 0;

 protected:
  ControlServer() = default;
};

}  // namespace quorvel::server

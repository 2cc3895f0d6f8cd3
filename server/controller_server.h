// MotorControlServer: owns the program's one MotorControl while it runs.
// Its start brings the arm into a known state (homing, or adopting the angles
// it reports), then listens for TCP clients of the control protocol: one
// thread accepts, one thread serves each client. Besides the protocol it
// forwards a few operations for the window, so that nothing outside the
// server needs to know whether a controller exists.
//
// Every message is printed with print_line in the server's language, cut
// at MAX_PRINTED_LINE_BYTES.
// Threads: start_server and stop_server are serialised by one lock; the
// forwarding operations, the client threads and the test motion use the
// controller without it. The client and accept threads share ownership of
// what they use, so dropping the server object never frees anything under
// them; stop_server waits only for the accept thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "kinematics/pose_math.h"
#include "server/control_server.h"
#include "valdris/motor_control.h"

namespace quorvel::server {

using valdris::Joints6;
using valdris::MotorControl;

struct ServerOptions {
  // Builds the controller for a PCAN-USB channel number; empty: the
  // controller on that channel of the machine's CAN backend.
  std::function<std::shared_ptr<MotorControl>(int usb_id)> create_controller;
  // Where the post-homing angles and the default position are read; empty:
  // the files of the data directory.
  std::optional<config::SettingsFiles> settings;
  // Waits of the start (the pause after homing) and of the test motion;
  // empty: a real sleep. The start's pause is taken in steps of at most
  // ABANDON_CHECK_S, so that an abandoned start ends soon.
  std::function<void(double seconds)> sleep;
  // Longest wait of one receive or send on a client connection.
  std::chrono::milliseconds client_timeout{5000};
  // Longest time from the first byte of a request frame to its last.
  std::chrono::milliseconds frame_deadline{15000};
};

class MotorControlServer final : public ControlServer {
 public:
  // Connections served at once. When all places are taken, a new client
  // takes the place of the connection that has waited longest for its
  // client (idle between frames or slow inside one); it is refused only
  // when every connection is serving a request.
  static constexpr int MAX_CLIENTS = 64;
  // The most of one printed line: what a client sends (parameters, an
  // action, error texts that quote them) may be up to a mebibyte, and a line
  // is cut beyond this, marked as cut.
  static constexpr std::size_t MAX_PRINTED_LINE_BYTES = 2048;
  static constexpr int LISTEN_BACKLOG = 5;
  static constexpr double ABANDON_CHECK_S = 0.05;
  // A resume adopts the angles once two reads RESUME_REST_CHECK_S apart
  // agree within RESUME_REST_TOLERANCE_DEG on every joint; when they still
  // differ RESUME_REST_WAIT_S after the first read (on the controller's
  // clock), the arm is moving and the start fails.
  static constexpr double RESUME_REST_CHECK_S = 0.2;
  static constexpr double RESUME_REST_TOLERANCE_DEG = 0.02;
  static constexpr double RESUME_REST_WAIT_S = 3.0;

  explicit MotorControlServer(ServerOptions options = {});
  // Stops the server when it runs.
  ~MotorControlServer() override;
  MotorControlServer(const MotorControlServer&) = delete;
  MotorControlServer& operator=(const MotorControlServer&) = delete;

  // "zh" or "en"; other codes are ignored. Passed on to the controller.
  void set_language(const std::string& lang_code) override;
  std::string lang() const override;

  // True when the server listens. A failed start stores its cause (see
  // check_exceptions) and leaves no controller behind.
  bool start_server(const std::string& host, int port, bool resume, int usb_id) override;
  void stop_server() override;
  // Releases the channel of the controller a start is bringing up (so no
  // frame goes out after this call) and makes that start fail at its next
  // step; its cause is stored like any failed start's.
  void abandon_start() override;
  // Rethrows the oldest stored cause of a failed start; nothing when none.
  void check_exceptions() override;

  // True from a successful start until the stop (or until the listening
  // socket broke for good).
  bool is_running() const override;
  // The port the server listens on while it runs (the real one when 0 was
  // asked for); 0 otherwise.
  std::uint16_t listening_port() const override;

  // The endless test tour; ends on an emergency stop or when the server stops.
  void test_points() override;

  // --- forwarding operations
  bool is_ready() const override;
  bool is_initialized() const override;
  bool is_emergency_stopped() const override;
  void set_emergency_stop(bool active = true) override;
  std::optional<Joints6> read_motor_angles() override;
  std::optional<kinematics::SE3> calculate_T(const Joints6& degrees) override;
  std::optional<FlangePose> flange_pose(const Joints6& degrees) override;
  void gripper_on() override;
  void gripper_off() override;
  void servo_gripper(std::int64_t degree) override;
  // Takes the measured angles as the start, then a joint move to `angles` at
  // speed ratio 1: the move time, 0 or -1. Throws when there is no
  // controller or the angles cannot be read.
  double apply_joint_angles(const Joints6& angles) override;

  // The controller, from its construction in start_server until the stop.
  std::shared_ptr<MotorControl> motor_control() const;
  std::shared_ptr<valdris::Controller> controller() const override { return motor_control(); }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::server

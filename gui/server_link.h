// ServerLink: the window's one way to the control server. The window never
// names MotorControlServer or the controller; it asks a link, which creates
// a new server for every start, runs the start off the GUI thread and
// forwards the few operations the control panel needs.
//
// The real link (controller_link.h) drives MotorControlServer through
// ServerThread; where the server comes from (linked in, or a module opened at
// the first start) is that link's business alone.
//
// Units: joint angles in degrees, positions in millimetres, Euler angles in
// degrees (order "xyz"), times in seconds. Threads: every member is called on
// the GUI thread except start_test_tour's tour, which runs on a thread of its
// own; started_ok and failed arrive queued on the link's thread. Ownership:
// the window owns its link. Errors: calls without a server do nothing and
// answer "not ready"/nothing; apply_joint_angles throws std::exception with
// the server's reason.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>

namespace quorvel::valdris {
class Controller;
}
namespace quorvel::server {
class ControlServer;
}

namespace quorvel::gui {

using JointList = std::array<double, 6>;

// The tool pose from forward kinematics.
struct ToolPose {
  std::array<double, 3> xyz_mm{};
  std::array<double, 3> euler_xyz_deg{};
};

struct StartRequest {
  std::string host;  // "localhost" or "0.0.0.0"
  int port = 0;
  bool resume = false;
  int usb_id = 1;
  std::string lang;  // the server's language, "zh" or "en"
};

class ServerLink : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ServerLink() override = default;

  // Creates a new server in `lang`, dropping any earlier one. Throws when the
  // server cannot be had (its module does not load).
  virtual void create(const std::string& lang) = 0;
  // Starts the server made by create off the GUI thread; exactly one of
  // started_ok and failed follows.
  virtual void start(const StartRequest& request) = 0;
  // A server object exists (from create until stop).
  virtual bool exists() const = 0;
  // Stops the server and drops it; errors are swallowed.
  virtual void stop() = 0;
  // The window closes: a start under way sends nothing more to the arm,
  // opens no port and reports nothing; it ends at its next wait, so that the
  // process can end at once. A running server is left running.
  virtual void abandon_start() = 0;

  virtual void set_language(const std::string& lang) = 0;
  virtual bool is_ready() const = 0;
  virtual bool is_emergency_stopped() const = 0;
  virtual void set_emergency_stop(bool active) = 0;
  // The joints (1 to 6) the emergency stop in force did not reach; empty
  // when none is set or every driver got it.
  virtual std::vector<int> unreached_stop_joints() const { return {}; }
  // Seconds until the last pending motor start of the move under way is
  // due; 0 when none waits (a stop drops them).
  virtual double pending_start_seconds() const { return 0; }
  // The port the server listens on, 0 when it does not.
  virtual std::uint16_t listening_port() const = 0;

  // Starts the endless test tour on a thread of its own; false (and nothing
  // happens) while a tour still runs or without a ready server.
  virtual bool start_test_tour() = 0;
  virtual bool test_tour_running() const = 0;

  // The common move time (0: nothing moves, -1: refused).
  virtual double apply_joint_angles(const JointList& angles) = 0;
  // The six measured joint angles; nothing when the read failed.
  virtual std::optional<JointList> read_motor_angles() = 0;
  // Forward kinematics of the joint angles; nothing without a controller.
  virtual std::optional<ToolPose> forward_pose(const JointList& angles) = 0;
  virtual void gripper_on() = 0;
  virtual void gripper_off() = 0;
  virtual void servo_gripper(int degree) = 0;

  // The controller of the server made by create, for the run and teach
  // actions; nullptr without one.
  virtual std::shared_ptr<valdris::Controller> controller() const { return nullptr; }
  // The control server itself while one exists (the teach reader reads the
  // arm through it); nothing without one.
  virtual std::shared_ptr<server::ControlServer> control_server() const { return nullptr; }

  // The controller's message text of `key` in each language, "zh" first;
  // loads the controller when needed. Throws when it cannot be read.
  virtual std::vector<std::string> controller_texts(std::string_view key) = 0;

 signals:
  void started_ok();
  void failed(const QString& message);
};

}  // namespace quorvel::gui

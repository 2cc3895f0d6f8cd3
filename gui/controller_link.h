// The real ServerLink: a ControlServer per create, started by a
// ServerThread, with the server's forwarding operations behind the link.
//
// The servers come from the valdris plug-in (server/plugin.h), opened at the
// first create, so nothing of the controller or the server is mapped before
// the first Start; tests may hand in a factory of their own.
//
// Threads and errors as in server_link.h; create throws when the plug-in does
// not open. Ownership: the link owns the server of the last create and the
// ServerThread of the last start; the test tour's thread shares ownership of
// the server it drives, so stopping or dropping the server never frees
// anything under it. Destroying the link waits for a start that still runs
// (an abandoned one ends at its next wait), then for the pending motor
// starts of a move the window began (on its foreground thread, see
// common/foreground.h) to go out, at most until the last of them is due: the
// program does not end with such a move half sent. A stop drops them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/message_table.h"
#include "gui/server_link.h"
#include "server/control_server.h"

namespace quorvel::gui {

class ServerThread;

struct ControllerLinkOptions {
  // Makes each new server; empty: the plug-in's create_server().
  std::function<std::shared_ptr<server::ControlServer>()> make_server;
  // The controller's message table; empty: the plug-in's.
  std::function<const MessageTable&()> controller_messages;
};

class ControllerServerLink final : public ServerLink {
  Q_OBJECT

 public:
  explicit ControllerServerLink(ControllerLinkOptions options = {}, QObject* parent = nullptr);
  ~ControllerServerLink() override;

  void create(const std::string& lang) override;
  void start(const StartRequest& request) override;
  bool exists() const override { return server_ != nullptr; }
  void stop() override;
  void abandon_start() override;

  void set_language(const std::string& lang) override;
  bool is_ready() const override;
  bool is_emergency_stopped() const override;
  void set_emergency_stop(bool active) override;
  std::vector<int> unreached_stop_joints() const override;
  double pending_start_seconds() const override;
  std::uint16_t listening_port() const override;

  bool start_test_tour() override;
  bool test_tour_running() const override { return tour_running_->load(); }

  double apply_joint_angles(const JointList& angles) override;
  std::optional<JointList> read_motor_angles() override;
  std::optional<ToolPose> forward_pose(const JointList& angles) override;
  void gripper_on() override;
  void gripper_off() override;
  void servo_gripper(int degree) override;

  std::vector<std::string> controller_texts(std::string_view key) override;
  std::shared_ptr<valdris::Controller> controller() const override;

  // The server of the last create.
  std::shared_ptr<server::ControlServer> control_server() const override { return server_; }

 private:
  ControllerLinkOptions options_;
  std::shared_ptr<server::ControlServer> server_;
  ServerThread* thread_ = nullptr;
  std::shared_ptr<std::atomic<bool>> tour_running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel::gui

/*
 * Runs the control server's life for the window and forwards the window's requests to it. create()
 * installs a server, start() brings it up on a ServerThread, and stop() lets it go. Between these,
 * the calls test server_ first, so without a server they do nothing, return an empty, false or
 * zero value, or throw. The test tour runs on a detached thread that shares the server and a
 * running flag with the link.
 */
#include "gui/controller_link.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "gui/server_thread.h"
#include "server/plugin.h"

namespace quorvel::gui {

ControllerServerLink::ControllerServerLink(ControllerLinkOptions options, QObject* parent)
    : ServerLink(parent), options_(std::move(options)) {
  if (!options_.make_server) options_.make_server = [] { return server::plugin().create_server(); };
  // The explicit return type matters: without it the lambda would return a copy of the table, and
  // the reference handed to the caller would dangle.
  if (!options_.controller_messages)
    options_.controller_messages = []() -> const MessageTable& {
      return server::plugin().controller_messages();
    };
}

ControllerServerLink::~ControllerServerLink() {
  // The start thread is a child of this object and must have ended before QObject's destructor
  // deletes it.
  if (thread_) thread_->wait();
  if (!server_) return;
  try {
    // An exception leaving a destructor would end the program, hence the catch below.
    if (const auto controller = server_->controller()) controller->wait_for_foreground_starts();
  } catch (...) {
    // The server goes all the same.
  }
}

void ControllerServerLink::create(const std::string& lang) {
  auto made = options_.make_server();
  if (!made) throw std::runtime_error("no control server");
  // The language is set before the server is installed, so if this or the factory throws, the
  // previous server stays in place.
  made->set_language(lang);
  server_ = std::move(made);
}

void ControllerServerLink::start(const StartRequest& r) {
  if (!server_) return;
  if (thread_ && thread_->isRunning()) return;
  // A finished thread object is left to the event loop to delete, since a ServerThread serves one
  // start.
  if (thread_) thread_->deleteLater();
  thread_ =
      new ServerThread(server_, QString::fromStdString(r.host), r.port, r.resume, r.usb_id, this, r.lang);
  // Connected before the thread starts, so that even an immediate result is reported.
  connect(thread_, &ServerThread::started_ok, this, &ServerLink::started_ok);
  connect(thread_, &ServerThread::failed, this, &ServerLink::failed);
  thread_->start();
}

void ControllerServerLink::stop() {
  // The move empties server_ first, so exists() is already false while stop_server() runs, and a
  // second stop() finds nothing to do.
  if (auto s = std::move(server_)) {
    try {
      s->stop_server();
    } catch (...) {
      // A server that fails to stop is dropped all the same.
    }
  }
}

void ControllerServerLink::abandon_start() {
  // thread_ stays set after an abandoned start: start() refuses a new one until it has ended, and
  // the destructor can still wait for it.
  if (!thread_ || !thread_->isRunning()) return;
  // Whatever the start reports from now on reaches nobody.
  disconnect(thread_, nullptr, this, nullptr);
  if (server_) server_->abandon_start();
}

void ControllerServerLink::set_language(const std::string& lang) {
  if (server_) server_->set_language(lang);
}
std::shared_ptr<valdris::Controller> ControllerServerLink::controller() const {
  return server_ ? server_->controller() : nullptr;
}

bool ControllerServerLink::is_ready() const { return server_ && server_->is_ready(); }
bool ControllerServerLink::is_emergency_stopped() const { return server_ && server_->is_emergency_stopped(); }
std::vector<int> ControllerServerLink::unreached_stop_joints() const {
  const auto c = controller();
  return c ? c->unreached_stop_joints() : std::vector<int>{};
}
double ControllerServerLink::pending_start_seconds() const {
  const auto c = controller();
  return c ? c->pending_start_seconds() : 0;
}
void ControllerServerLink::set_emergency_stop(bool active) {
  if (server_) server_->set_emergency_stop(active);
}
std::uint16_t ControllerServerLink::listening_port() const { return server_ ? server_->listening_port() : 0; }

bool ControllerServerLink::start_test_tour() {
  // exchange() tests and claims the flag in one step: of two calls in a row, the first finds false
  // and starts the tour, the second finds true and returns false. When the server is not ready,
  // the flag is not touched.
  if (!is_ready() || tour_running_->exchange(true)) return false;
  // The thread captures shared pointers instead of this, because it may outlive the link. No
  // exception may leave it, as that would terminate the program.
  std::thread([s = server_, running = tour_running_] {
    try {
      s->test_points();
    } catch (const std::exception& e) {
      print_line(e.what());
    } catch (...) {
    }
    // Reached after a failure too, so a failed tour does not block the next one.
    running->store(false);
  }).detach();
  return true;
}

double ControllerServerLink::apply_joint_angles(const JointList& angles) {
  // The caller expects a number back, so a missing server is an error here and not a silent no-op.
  if (!server_) throw std::runtime_error("no server");
  return server_->apply_joint_angles(angles);
}

std::optional<JointList> ControllerServerLink::read_motor_angles() {
  if (!server_) return std::nullopt;
  return server_->read_motor_angles();
}

std::optional<ToolPose> ControllerServerLink::forward_pose(const JointList& angles) {
  if (!server_) return std::nullopt;
  const auto pose = server_->flange_pose(angles);
  if (!pose) return std::nullopt;
  return ToolPose{pose->xyz_mm, pose->euler_xyz_deg};
}

void ControllerServerLink::gripper_on() {
  if (server_) server_->gripper_on();
}
void ControllerServerLink::gripper_off() {
  if (server_) server_->gripper_off();
}
void ControllerServerLink::servo_gripper(int degree) {
  if (server_) server_->servo_gripper(degree);
}

std::vector<std::string> ControllerServerLink::controller_texts(std::string_view key) {
  const MessageTable& table = options_.controller_messages();
  std::vector<std::string> out;
  for (std::string_view lang : MessageTable::LANGUAGES) {
    // The texts come out in the order of LANGUAGES, one for each. A single missing language
    // throws, so the caller never gets a shorter list whose positions no longer match.
    const auto text = table.find(lang, key);
    if (!text) throw std::out_of_range("no controller message " + std::string(key));
    out.emplace_back(*text);
  }
  return out;
}

}  // namespace quorvel::gui

#include "server/controller_server.h"

#include <cmath>

#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "common/placeholders.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "server/server_messages.h"
#include "server/server_state.h"

namespace quorvel::server {

namespace {

// Start failures whose cause the window shows beside its time-out text are
// the message keys "can_device_init_failed" and "resume_read_failed".
// The cause stored for a start abandoned while it ran (nobody shows it).
constexpr std::string_view TEXT_START_ABANDONED = "start abandoned: the window closed";

Json joints_json(const Joints6& a) { return Json(std::vector<double>(a.begin(), a.end())); }

std::shared_ptr<MotorControl> default_controller(int usb_id) { return MotorControl::create(usb_id); }

struct TestTarget {
  Joints6 angles;
};
constexpr TestTarget TEST_TOUR[] = {
    {{55.43, 137.77, 98.84, 73.26, 89.22, 86.58}},    {{137.22, 98.41, 108.23, 125.02, 39.8, 155.0}},
    {{180.0, 90.0, 83.0, 30.0, 110.0, 30.0}},         {{252.12, 119.16, 58.0, 78.4, 176.26, 156.51}},
    {{340.0, 143.12, 77.44, 154.99, 208.63, 154.99}}, {{180.0, 90.0, 83.0, 30.0, 110.0, 30.0}},
};

}  // namespace

Json move_time_value(double seconds) {
  if (seconds == 0) return 0;
  if (seconds == -1) return -1;
  return round_to(seconds, 2);
}

std::string format_peer(const Peer& peer) {
  return "('" + peer.address + "', " + std::to_string(peer.port) + ")";
}

std::string MotorControlServer::Shared::text(std::string_view key, const Json& named) const {
  return fill_placeholders(message_text(lang(), key), named);
}

void MotorControlServer::Shared::say(std::string_view key, const Json& named) const {
  if (named.is_null()) {
    // A text with nothing to fill is printed as the table holds it.
    const std::string_view stored = message_text(lang(), key);
    if (!has_braces(stored) && stored.size() <= MotorControlServer::MAX_PRINTED_LINE_BYTES) {
      print_line(stored);
      return;
    }
  }
  std::string line = text(key, named);
  if (line.size() > MotorControlServer::MAX_PRINTED_LINE_BYTES)
    line = cut_with_mark(line, MotorControlServer::MAX_PRINTED_LINE_BYTES);
  print_line(line);
}

void MotorControlServer::Shared::sleep(double seconds) const {
  if (options.sleep) {
    options.sleep(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

MotorControlServer::MotorControlServer(ServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {
  ignore_sigpipe();
  if (!shared_->options.create_controller) shared_->options.create_controller = default_controller;
}

MotorControlServer::~MotorControlServer() { stop_server(); }

void MotorControlServer::set_language(const std::string& lang_code) {
  if (!is_known_language(lang_code)) return;
  shared_->set_lang(lang_code);
  if (auto mc = shared_->controller()) mc->set_language(lang_code);
}

std::string MotorControlServer::lang() const { return std::string(shared_->lang()); }

bool MotorControlServer::start_server(const std::string& host, int port, bool resume, int usb_id) {
  Shared& s = *shared_;
  std::lock_guard guard(s.lock);
  if (auto run = s.current_run(); run && run->running) {
    s.say("server_already_running");
    return false;
  }
  std::optional<Listener> listener;
  std::shared_ptr<MotorControl> mc;
  // Between the steps: an abandoned start goes no further.
  const auto go_on = [&s] {
    if (s.is_abandoned()) throw std::runtime_error(std::string(TEXT_START_ABANDONED));
  };
  try {
    go_on();
    MotorControl::lang = std::string(s.lang());
    if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535");
    // The port is taken before anything moves, so a port in use fails at once.
    listener = Listener::bind(host, static_cast<std::uint16_t>(port));

    mc = s.options.create_controller(usb_id);
    if (!mc) throw std::runtime_error(s.text("can_device_init_failed"));
    {
      // Stored and looked at under one lock with the abandon, so that
      // either the abandon releases this controller or the start sees it.
      std::lock_guard l(s.state_mutex);
      s.motor_control = mc;
      if (s.abandoned) throw std::runtime_error(std::string(TEXT_START_ABANDONED));
    }
    if (!mc->initialized) throw std::runtime_error(s.text("can_device_init_failed"));

    // An emergency stop pressed while the start runs ends it: nothing more moves.
    const auto not_stopped = [&s, &mc] {
      if (mc->emergency_stop_active) {
        s.say("start_emergency_stopped");
        throw std::runtime_error(s.text("start_emergency_stopped"));
      }
    };
    if (resume) {
      // Angles count from each driver's home: a driver that has not homed
      // since power-on reports a position that means nothing.
      if (const std::vector<int> unhomed = mc->unhomed_joints(); !unhomed.empty()) {
        const Json joints = valdris::joint_list_text(unhomed);
        s.say("resume_not_homed", {{"joints", joints}});
        throw std::runtime_error(s.text("resume_not_homed", {{"joints", joints}}));
      }
      // Angles are taken only from an arm at rest: shafts that still turn
      // (a move of the run before) would give a start no plan contained.
      const auto read = [&] {
        const auto angles = mc->read_motor_angles();
        if (!angles) throw std::runtime_error(s.text("resume_read_failed"));
        return *angles;
      };
      const auto& clock = *mc->clock();
      const double until = clock.seconds() + RESUME_REST_WAIT_S;
      Joints6 angles = read();
      for (bool resting = false; !resting;) {
        for (double waited = 0; waited < RESUME_REST_CHECK_S; waited += ABANDON_CHECK_S) {
          go_on();
          not_stopped();
          s.sleep(ABANDON_CHECK_S);
        }
        const Joints6 before = angles;
        angles = read();
        resting = true;
        for (std::size_t j = 0; j < angles.size(); ++j)
          resting = resting && std::fabs(angles[j] - before[j]) <= RESUME_REST_TOLERANCE_DEG;
        if (!resting && clock.seconds() >= until) {
          const Json seconds = RESUME_REST_WAIT_S;
          s.say("resume_arm_moving", {{"seconds", seconds}});
          throw std::runtime_error(s.text("resume_arm_moving", {{"seconds", seconds}}));
        }
      }
      adopt_angles(*mc, angles);
      s.say("restored_angles", {{"angles", joints_json(angles)}});
    } else {
      s.say("homing");
      const auto files = s.options.settings ? *s.options.settings : config::settings_files();
      const config::JointAngles post = config::load_homing_config(files);
      const auto homed = mc->sequential_home_all(std::vector<double>(post.begin(), post.end()));
      go_on();
      not_stopped();
      if (homed != std::optional<bool>(true)) {
        s.say("home_failure");
        throw std::runtime_error(s.text("home_failure"));
      }
      s.say("home_success");
      for (double waited = 0; waited < 1.0; waited += ABANDON_CHECK_S) {
        go_on();
        not_stopped();
        s.sleep(ABANDON_CHECK_S);
      }
      go_on();
      not_stopped();
      s.say("vertical_mode");
      const config::JointAngles target = config::load_default_position(files);
      mc->execute_motors_degrees_normal(target, 1);
    }

    not_stopped();
    auto run = std::make_shared<Run>(mc);
    {
      // Listening and the abandon exclude each other: a start abandoned by
      // now opens no port, and one that listens is a running server.
      std::lock_guard l(s.state_mutex);
      if (s.abandoned) throw std::runtime_error(std::string(TEXT_START_ABANDONED));
      listener->listen(LISTEN_BACKLOG);
      run->port = listener->port();
      run->listener = std::move(*listener);
      listener.reset();
      run->running = true;
      s.run = run;
    }
    s.say("server_started_listening", {{"host", host}, {"port", port}});
    s.accept_thread = std::thread(accept_loop, shared_, run);
    return true;
  } catch (...) {
    std::lock_guard l(s.state_mutex);
    s.exception_queue.push_back(std::current_exception());
  }
  // Release after a failed start.
  try {
    listener.reset();
    if (auto run = s.current_run()) run->running = false;  // a run whose thread did not start
    if (mc) mc->closeCAN();
  } catch (const std::exception& e) {
    s.say("error_cleanup_resources", {{"error", e.what()}});
  }
  std::lock_guard l(s.state_mutex);
  s.motor_control.reset();
  s.run.reset();
  return false;
}

void MotorControlServer::Shared::stop_locked() {
  const auto ended = current_run();
  if (!ended || !ended->running) return;
  say("server_closing");
  ended->running = false;
  ended->stop.signal();
  if (accept_thread.joinable()) {
    if (accept_thread.get_id() == std::this_thread::get_id()) {
      accept_thread.detach();
    } else {
      accept_thread.join();
    }
  }
  // No connection is admitted any more: every client thread wakes now.
  ended->clients.stop_receiving();
  try {
    ended->listener.close();
  } catch (const std::exception& e) {
    say("error_closing_socket", {{"error", e.what()}});
  }
  const auto mc = controller();
  // Every motor of a move gets its command or none does: the starts still
  // waiting go out before the channel closes (a stop meanwhile drops them).
  // With nothing left to wait for, a start that is due or on its way out
  // right now (no longer counted as waiting) is still let out.
  if (mc) {
    if (const double wait = mc->pending_start_seconds(); wait > 0)
      say("server_waiting_starts", {{"seconds", round_to(wait, 2)}});
    mc->finish_pending_starts();
  }
  try {
    if (mc) mc->closeCAN();
  } catch (const std::exception& e) {
    say("error_closing_can", {{"error", e.what()}});
  }
  ended->drop_controller();
  {
    std::lock_guard l(state_mutex);
    motor_control.reset();
    run.reset();
  }
  say("server_resources_released");
}

void MotorControlServer::Shared::stop_broken_run(const std::shared_ptr<Run>& ended) {
  std::unique_lock guard(lock, std::defer_lock);
  while (!guard.try_lock()) {
    // A stop that is under way holds the lock and waits for this thread.
    if (wait_readable(ended->stop.wait_fd(), nullptr, Millis(10)) == Wait::Ready) return;
  }
  if (current_run() == ended) stop_locked();
}

void MotorControlServer::abandon_start() {
  std::shared_ptr<MotorControl> mc;
  {
    std::lock_guard l(shared_->state_mutex);
    shared_->abandoned = true;
    // A running server keeps its controller: only a start is abandoned.
    if (!(shared_->run && shared_->run->running)) mc = shared_->motor_control;
  }
  if (mc) mc->closeCAN();
}

void MotorControlServer::stop_server() {
  std::lock_guard guard(shared_->lock);
  shared_->stop_locked();
}

void MotorControlServer::check_exceptions() {
  std::exception_ptr oldest;
  {
    std::lock_guard l(shared_->state_mutex);
    if (shared_->exception_queue.empty()) return;
    oldest = shared_->exception_queue.front();
    shared_->exception_queue.pop_front();
  }
  std::rethrow_exception(oldest);
}

bool MotorControlServer::is_running() const {
  const auto run = shared_->current_run();
  return run && run->running && !run->broken;
}

std::uint16_t MotorControlServer::listening_port() const {
  const auto run = shared_->current_run();
  return run && run->running ? run->port : 0;
}

void MotorControlServer::test_points() {
  Shared& s = *shared_;
  // False when the tour must end here (emergency stop, or no controller).
  const auto may_go_on = [&s] {
    const auto mc = s.controller();
    if (!mc) return false;
    if (mc->emergency_stop_active) {
      s.say("test_points_emergency_stop");
      return false;
    }
    return true;
  };
  for (long group = 1;; ++group) {
    s.say("test_points_start_group", {{"index", group}});
    for (const auto& target : TEST_TOUR) {
      if (!may_go_on()) return;
      const auto mc = s.controller();
      if (!mc) return;
      const double t = mc->execute_motors_degrees_normal(target.angles, 1);
      s.say("action_test_points", {{"degrees", joints_json(target.angles)}, {"time", move_time_value(t)}});
      if (t == 0 || t == -1) continue;
      for (double waited = 0; waited < t; waited = waited + 0.1) {
        if (!may_go_on()) return;
        s.sleep(0.1);
      }
    }
  }
}

bool MotorControlServer::is_ready() const { return shared_->controller() != nullptr; }

bool MotorControlServer::is_initialized() const {
  const auto mc = shared_->controller();
  return mc && mc->initialized;
}

bool MotorControlServer::is_emergency_stopped() const {
  const auto mc = shared_->controller();
  return mc && mc->emergency_stop_active;
}

void MotorControlServer::set_emergency_stop(bool active) {
  if (auto mc = shared_->controller()) mc->set_emergency_stop(active);
}

std::optional<Joints6> MotorControlServer::read_motor_angles() {
  const auto mc = shared_->controller();
  return mc ? mc->read_motor_angles() : std::nullopt;
}

std::optional<kinematics::SE3> MotorControlServer::calculate_T(const Joints6& degrees) {
  const auto mc = shared_->controller();
  if (!mc) return std::nullopt;
  return mc->calculate_T_based_on_degrees(degrees);
}

std::optional<FlangePose> MotorControlServer::flange_pose(const Joints6& degrees) {
  const auto T = calculate_T(degrees);
  if (!T) return std::nullopt;
  FlangePose p;
  for (int i = 0; i < 3; ++i) p.xyz_mm[i] = T->A(i, 3) * 1000.0;
  const Eigen::Vector3d e = kinematics::Rotation(T->A.block<3, 3>(0, 0)).as_euler("xyz", true);
  for (int i = 0; i < 3; ++i) p.euler_xyz_deg[i] = e[i];
  return p;
}

void MotorControlServer::gripper_on() {
  if (auto mc = shared_->controller()) mc->gripper_on();
}

void MotorControlServer::gripper_off() {
  if (auto mc = shared_->controller()) mc->gripper_off();
}

void MotorControlServer::servo_gripper(std::int64_t degree) {
  if (auto mc = shared_->controller()) mc->servo_gripper(degree);
}

double MotorControlServer::apply_joint_angles(const Joints6& angles) {
  const auto mc = shared_->controller();
  if (!mc) throw std::logic_error("the control server has no controller");
  if (!adopt_measured_angles(*mc)) throw std::runtime_error(shared_->text("angles_unread"));
  return mc->execute_motors_degrees_normal(angles, 1);
}

std::shared_ptr<MotorControl> MotorControlServer::motor_control() const { return shared_->controller(); }

}  // namespace quorvel::server

// State the server shares with its accept and client threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/message_table.h"
#include "server/controller_server.h"
#include "server/framing.h"
#include "server/socket_io.h"

namespace quorvel::server {

// The printed form of a client's address: "('127.0.0.1', 54321)".
std::string format_peer(const Peer& peer);

// A move time as replies and messages show it: 0 and -1 (nothing to move,
// refused) as whole numbers, any other time rounded to two decimals.
Json move_time_value(double seconds);

// Adopts measured joint angles as the controller's start: last_degrees
// becomes the angles times the gear ratios.
inline void adopt_angles(MotorControl& mc, const Joints6& angles) {
  Joints6 degrees{};
  for (std::size_t i = 0; i < degrees.size(); ++i) degrees[i] = angles[i] * mc.motor_ratios[i];
  mc.last_degrees = degrees;
}

// Reads the measured joint angles and adopts them (adopt_angles). Nothing
// (and nothing adopted) when the read fails.
inline std::optional<Joints6> adopt_measured_angles(MotorControl& mc) {
  const std::optional<Joints6> angles = mc.read_motor_angles();
  if (angles) adopt_angles(mc, *angles);
  return angles;
}

// The places of a run's connections. A connection waits for its client
// (between frames, or while a frame arrives) or serves a request; when every
// place is taken, the one that has waited longest gives its place to a new
// connection: its socket is shut down, which ends its thread's wait.
// Threads: the accept thread admits, each client thread reports on its own
// place; one lock.
class ClientTable {
 public:
  using Id = std::uint64_t;

  // A place for the connection on fd, or nothing when all `max` places are
  // taken and every connection is serving.
  std::optional<Id> admit(int fd, std::size_t max);
  // The connection waits for its client from now on (a wait already under
  // way keeps its start).
  void waiting(Id id);
  void serving(Id id);
  // Gives the place up, before the descriptor is closed. True when the
  // connection was shut down to make room.
  bool leave(Id id);
  // Ends the receiving side of every connection (the run stops): a thread
  // that waits for its client wakes, one that serves still sends its reply.
  void stop_receiving();

 private:
  struct Place {
    int fd = -1;
    bool waiting = true;
    std::uint64_t since = 0;  // order in which the waits began
    bool made_room = false;
  };
  std::mutex mutex_;
  std::map<Id, Place> places_;
  std::size_t taken_ = 0;  // places not given up to make room
  Id next_id_ = 0;
  std::uint64_t waits_ = 0;
};

// One run of the server: from a successful start until its stop.
struct Run {
  explicit Run(std::shared_ptr<MotorControl> mc) : controller_(std::move(mc)) {}

  StopEvent stop;  // signalled by the stop; wakes the accept thread's waits
  std::atomic<bool> running{false};
  std::atomic<bool> broken{false};  // the listening socket failed for good
  ClientTable clients;
  Listener listener;  // used by the accept thread; closed after it ended
  std::uint16_t port = 0;

  std::shared_ptr<MotorControl> controller() const {
    std::lock_guard l(mutex_);
    return controller_;
  }
  void drop_controller() {
    std::lock_guard l(mutex_);
    controller_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<MotorControl> controller_;
};

struct MotorControlServer::Shared {
  explicit Shared(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;

  // The server's language, "zh" or "en": read on every printed line, so
  // without a lock.
  std::string_view lang() const { return MessageTable::LANGUAGES[lang_.load(std::memory_order_relaxed)]; }
  // A code other than "zh" and "en" is ignored.
  void set_lang(std::string_view code) {
    if (const auto i = MessageTable::language_index(code)) lang_.store(*i, std::memory_order_relaxed);
  }

  // The text of a message key in the server's language, placeholders filled
  // from `named` (an object; null for a text without any).
  std::string text(std::string_view key, const Json& named = nullptr) const;
  void say(std::string_view key, const Json& named = nullptr) const;

  std::shared_ptr<MotorControl> controller() const {
    std::lock_guard l(state_mutex);
    return motor_control;
  }
  std::shared_ptr<Run> current_run() const {
    std::lock_guard l(state_mutex);
    return run;
  }

  // Ends `ended` (the current run) from its own accept thread after the
  // listening socket failed for good; gives way to a stop already under way.
  void stop_broken_run(const std::shared_ptr<Run>& ended);
  // The stop sequence; `lock` is held by the caller.
  void stop_locked();
  void sleep(double seconds) const;
  bool is_abandoned() const {
    std::lock_guard l(state_mutex);
    return abandoned;
  }

  std::mutex lock;  // held for the whole of a start and of a stop
  std::thread accept_thread;

  std::atomic<std::size_t> lang_{0};  // into MessageTable::LANGUAGES

  mutable std::mutex state_mutex;  // guards the members below
  bool abandoned = false;          // abandon_start was called: no start goes on
  std::shared_ptr<MotorControl> motor_control;
  std::shared_ptr<Run> run;
  std::deque<std::exception_ptr> exception_queue;
};

// Accepts clients of `run` until it stops; started by a successful start.
void accept_loop(std::shared_ptr<MotorControlServer::Shared> shared, std::shared_ptr<Run> run);

// One client connection on its place, until the peer leaves, a failure, the
// stop, or its place is given to a new client.
void handle_client(std::shared_ptr<MotorControlServer::Shared> shared, std::shared_ptr<Run> run,
                   Connection conn, ClientTable::Id place);

// Sends one reply frame; a reply that cannot be sent in time is a failure.
void send_reply(Connection& conn, const Json& value);

// Raised where a request ends its connection without any message.
struct CloseQuietly {};

// Runs one request on the run's controller. Returns the reply to send, or
// nothing when the action sends none (or sent its own). Errors propagate.
std::optional<Json> run_action(const MotorControlServer::Shared& shared, Run& run, Connection& conn,
                               const Request& request);

}  // namespace quorvel::server

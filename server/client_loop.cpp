// The accept loop and the per-client loop of the control server.
#include <bit>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "common/console.h"
#include "common/json_text.h"
#include "common/py_format.h"
#include "server/server_state.h"

namespace quorvel::server {

namespace {

constexpr Millis ACCEPT_WAKE{1000};
// Pause after a transient accept failure, so that a failure that persists
// for a while (no free descriptor) neither spins nor floods the log.
constexpr Millis ACCEPT_RETRY{100};

// A failure inside an action that ends the connection; already reported.
struct ActionFailed {
  std::string text;
};

constexpr std::string_view TEXT_MADE_ROOM = "closed to make room for a new client: it had waited the longest";

}  // namespace

std::optional<ClientTable::Id> ClientTable::admit(int fd, std::size_t max) {
  std::lock_guard l(mutex_);
  if (taken_ >= max) {
    Place* longest = nullptr;
    for (auto& [id, p] : places_) {
      if (p.waiting && !p.made_room && (!longest || p.since < longest->since)) longest = &p;
    }
    if (!longest) return std::nullopt;
    longest->made_room = true;
    --taken_;
    shut_down(longest->fd);
  }
  const Id id = next_id_++;
  places_[id] = Place{fd, true, waits_++, false};
  ++taken_;
  return id;
}

void ClientTable::waiting(Id id) {
  std::lock_guard l(mutex_);
  Place& p = places_.at(id);
  if (!p.waiting) p.since = waits_++;
  p.waiting = true;
}

void ClientTable::serving(Id id) {
  std::lock_guard l(mutex_);
  places_.at(id).waiting = false;
}

bool ClientTable::leave(Id id) {
  std::lock_guard l(mutex_);
  const auto it = places_.find(id);
  const bool made_room = it->second.made_room;
  if (!made_room) --taken_;
  places_.erase(it);
  return made_room;
}

void ClientTable::stop_receiving() {
  std::lock_guard l(mutex_);
  for (const auto& [id, p] : places_) shut_down_receiving(p.fd);
}

namespace {

// The same value, written the same: of one kind, and for a double the same
// bits (0.0 and -0.0 are written apart).
bool same_scalar(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return a == b;
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return false;
  }
}

}  // namespace

void send_reply(Connection& conn, const Json& value) {
  // A client's replies are mostly one number over and over (0.05, 1): the
  // frame of the last scalar reply this thread sent is kept for the next
  // that is the same.
  struct LastReply {
    Json value = Json(Json::value_t::discarded);
    std::string frame;
  };
  thread_local LastReply last;
  if (!same_scalar(value, last.value)) {
    last.frame = frame(write_json(value, REPLY_TEXT_STYLE));
    last.value = value.is_primitive() && !value.is_string() ? value : Json(Json::value_t::discarded);
  }
  if (conn.send_all(last.frame) != Connection::Io::Done) throw ProtocolError(std::string(TEXT_TIMED_OUT));
}

void handle_client(std::shared_ptr<MotorControlServer::Shared> shared, std::shared_ptr<Run> run,
                   Connection conn, ClientTable::Id place) {
  const MotorControlServer::Shared& s = *shared;
  // A client that sends request after request costs a write of its lines
  // every few milliseconds, not one a request.
  GatheredLines gathered;
  std::string failure;  // the text of client_error; none when empty
  try {
    conn.configure(s.options.client_timeout, s.options.frame_deadline);
    // The receive waits in the socket: the stop ends it by shutting the
    // receiving side (ClientTable::stop_receiving), the eviction by shutting
    // the connection.
    FrameReader reader;
    std::string body;  // kept from request to request, unless a large one grew it
    while (run->running) {
      if (body.capacity() > FrameReader::READ_CHUNK) std::string().swap(body);
      run->clients.waiting(place);
      FrameRead got = FrameRead::Idle;
      try {
        got = reader.read(conn, body);
      } catch (const ProtocolError&) {
        if (!run->running) break;  // the stop cut the frame off: no failure of the client's
        throw;
      }
      if (got == FrameRead::PeerClosed) break;
      if (got == FrameRead::Idle || !run->running) continue;
      run->clients.serving(place);
      const Request request = decode_request(body);
      std::optional<Json> reply;
      try {
        reply = run_action(s, *run, conn, request);
      } catch (const CloseQuietly&) {
        throw;
      } catch (const std::exception& e) {
        s.say("error_processing_command", {{"action", format_value(request.action)}, {"error", e.what()}});
        throw ActionFailed{e.what()};
      }
      if (reply) send_reply(conn, *reply);
    }
  } catch (const CloseQuietly&) {
  } catch (const ActionFailed& e) {
    failure = e.text;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (run->clients.leave(place)) failure = TEXT_MADE_ROOM;
  if (!failure.empty()) s.say("client_error", {{"error", failure}});
  conn.close();
}

void accept_loop(std::shared_ptr<MotorControlServer::Shared> shared, std::shared_ptr<Run> run) {
  const MotorControlServer::Shared& s = *shared;
  int last_transient = 0;  // errno of the burst of transient failures under way
  while (run->running) {
    if (wait_readable(run->listener.fd(), &run->stop, ACCEPT_WAKE) != Wait::Ready) continue;
    Listener::Accepted client = run->listener.accept();
    if (!run->running) break;
    if (client.error == 0) {
      last_transient = 0;
      const std::string addr = format_peer(client.peer);
      const auto place = run->clients.admit(client.fd.get(), MotorControlServer::MAX_CLIENTS);
      if (!place) {
        s.say("error_accepting_connections",
              {{"error", "too many clients (" + std::to_string(MotorControlServer::MAX_CLIENTS) +
                             " connected), closed the connection from " + addr}});
        continue;  // the connection closes here
      }
      s.say("client_connected", {{"addr", addr}});
      try {
        std::thread(handle_client, shared, run, Connection(std::move(client.fd), client.peer), *place)
            .detach();
        continue;
      } catch (const std::system_error&) {
        run->clients.leave(*place);  // no thread for it: the connection closes, later ones may fare better
        client.error = EAGAIN;
      }
    }
    if (is_transient_accept_error(client.error)) {
      if (client.error != last_transient)
        s.say("error_accepting_connections", {{"error", errno_text(client.error)}});
      last_transient = client.error;
      wait_readable(run->stop.wait_fd(), nullptr, ACCEPT_RETRY);
      continue;
    }
    s.say("error_accepting_connections", {{"error", errno_text(client.error)}});
    run->broken = true;
    shared->stop_broken_run(run);
    return;
  }
}

}  // namespace quorvel::server

// The accept loop and the per-client loop of the control server.
#include <cerrno>
#include <thread>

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

}  // namespace

void send_reply(Connection& conn, const Json& value) {
  if (conn.send_all(frame(write_json(value, REPLY_TEXT_STYLE))) != Connection::Io::Done) {
    throw ProtocolError(std::string(TEXT_TIMED_OUT));
  }
}

void handle_client(std::shared_ptr<MotorControlServer::Shared> shared, std::shared_ptr<Run> run,
                   Connection conn) {
  const MotorControlServer::Shared& s = *shared;
  try {
    conn.configure(s.options.client_timeout);
    while (run->running) {
      const Wait w = wait_readable(conn.fd(), &run->stop, s.options.client_timeout);
      if (w == Wait::Stopped) break;
      if (w == Wait::TimedOut) continue;
      std::string body;
      const FrameRead got = read_frame(conn, body);
      if (got == FrameRead::PeerClosed) break;
      if (got == FrameRead::Idle || !run->running) continue;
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
    s.say("client_error", {{"error", e.text}});
  } catch (const std::exception& e) {
    s.say("client_error", {{"error", e.what()}});
  }
  conn.close();
  --run->clients;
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
      if (run->clients >= MotorControlServer::MAX_CLIENTS) {
        s.say("error_accepting_connections",
              {{"error", "too many clients (" + std::to_string(MotorControlServer::MAX_CLIENTS) +
                             " connected), closed the connection from " + addr}});
        continue;  // the connection closes here
      }
      s.say("client_connected", {{"addr", addr}});
      ++run->clients;
      try {
        std::thread(handle_client, shared, run, Connection(std::move(client.fd), client.peer)).detach();
        continue;
      } catch (const std::system_error&) {
        --run->clients;  // no thread for it: the connection closes, later ones may fare better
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

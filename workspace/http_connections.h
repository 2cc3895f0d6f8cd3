// ConnectionHub: the connections of the asset server, held so that no local
// client can starve the page by opening connections and sitting on them.
//
// A connection costs a thread only while one of its requests is answered.
// Otherwise it is parked in one poll thread ("viz-asset-poll") under a
// deadline:
//   - idle, no byte of a request yet: closed `idle_timeout` after it was
//     parked (accepted, or its last answer sent);
//   - receiving a request: its whole header block must be in within
//     `request_timeout` of its first byte, however slowly it trickles in
//     (answered 408 and closed else); a block over `max_header_bytes` is
//     answered 431 and closed;
//   - sending an answer the client does not take: closed `write_timeout`
//     after the answer was ready.
// A request goes to one of `workers` threads ("viz-asset-work") once its
// header block is in. The worker answers from the bytes received so far
// alone (no request body is ever waited for: the server must refuse
// requests that carry one) and writes without blocking; what the socket does
// not take at once the poll thread sends. Having answered, a worker waits a
// millisecond for the next request on the same connection while no other
// request waits, which spares a page's keep-alive requests two hand-overs
// between threads. At most `max_connections` are held and at most
// `max_pending_bytes` of answers wait for slow clients: past either limit the
// parked connection whose deadline is nearest is closed first. A connection
// is closed after `keep_alive_max` requests.
//
// Units: durations in milliseconds, sizes in bytes. Threads: adopt from any
// thread; stop from the owner; the answer callback runs on the workers, one
// request per call, several at once. Ownership: the hub owns every adopted
// socket and closes it. Errors: nothing is thrown past the hub's threads; a
// callback that throws gets its connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace httplib {
class Stream;
}

namespace quorvel::workspace {

struct ConnectionLimits {
  int workers = 8;            // requests answered at once
  int max_connections = 256;  // connections held at once
  int keep_alive_max = 5;     // requests on one connection
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_pending_bytes = std::size_t{64} << 20;
};

class ConnectionHub {
 public:
  // Answers the one request at the start of `stream`; `last` says it is the
  // connection's last (answer with "Connection: close"). Sets `close` when
  // the connection must not serve another; false when nothing could be
  // answered.
  using Answer = std::function<bool(httplib::Stream& stream, bool last, bool& close)>;

  ConnectionHub(ConnectionLimits limits, Answer answer);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  // Takes over a connected socket (closed at once once stopped).
  void adopt(int socket);
  // Closes every connection and joins the threads; again does nothing.
  void stop();

  const ConnectionLimits& limits() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::workspace

#include "workspace/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace quorvel::workspace {
namespace {

using Clock = std::chrono::steady_clock;

// How long a worker waits for the next request on the connection it has just
// answered before handing it back to the poll thread.
constexpr int LINGER_MS = 1;

struct Connection {
  int fd = -1;
  std::string in;   // received, not yet answered
  std::string out;  // answer bytes from out_at on that the socket has not taken yet
  std::size_t out_at = 0;
  int answered = 0;
  bool close_after = false;  // close once `out` is sent
  bool broken = false;       // the socket failed while answering
  Clock::time_point deadline{};

  bool sending() const { return out_at < out.size(); }
  std::size_t pending() const { return out.size() - out_at; }
};
using Held = std::unique_ptr<Connection>;

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool header_block_in(std::string_view in) {
  return in.find("\r\n\r\n") != std::string_view::npos || in.find("\n\n") != std::string_view::npos;
}

// Reads what has arrived, up to just over `limit` bytes of `in` in all.
struct Arrival {
  bool any = false;    // some bytes came
  bool ended = false;  // the client ended or broke the connection
};
Arrival read_arrived(Connection& c, std::size_t limit) {
  Arrival a;
  char buf[4096];
  while (c.in.size() <= limit) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      a.any = true;
      c.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    a.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  return a;
}

// Sends what the socket takes now: the count, 0 when it takes nothing, -1
// when the connection is broken.
ssize_t send_now(int fd, const char* data, std::size_t size) {
  const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// What a worker answers from: the bytes received so far, each read once.
// Writes go to the socket without blocking; what it does not take waits in
// the connection's `out`, in order.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(Connection& c) : c_(c) {}

  bool is_readable() const override { return at_ < c_.in.size(); }
  bool is_writable() const override { return !c_.broken; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, c_.in.size() - at_);
    std::memcpy(ptr, c_.in.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (c_.broken) return -1;
    std::size_t sent = 0;
    if (!c_.sending()) {
      const ssize_t n = send_now(c_.fd, ptr, size);
      if (n < 0) {
        c_.broken = true;
        return -1;
      }
      sent = static_cast<std::size_t>(n);
    }
    c_.out.append(ptr + sent, size - sent);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, false, ip, port);
  }
  // The library refuses descriptors from FD_SETSIZE on, because its own
  // streams select() on them; this one never waits, so it names none.
  socket_t socket() const override { return INVALID_SOCKET; }

  std::size_t consumed() const { return at_; }

 private:
  Connection& c_;
  std::size_t at_ = 0;
};

}  // namespace

struct ConnectionHub::State {
  State(ConnectionLimits l, Answer a) : limits(l), answer(std::move(a)) {}

  const ConnectionLimits limits;
  const Answer answer;
  int wake_in = -1, wake_out = -1;  // the poll thread's wake-up pipe

  std::mutex mutex;  // guards the four below
  std::condition_variable work;
  bool stopping = false;
  std::vector<int> adopted;
  std::deque<Held> ready;  // requests whose header block is in, for the workers
  std::vector<Held> returned;

  // The poll thread's own.
  std::vector<Held> parked;  // null where one has just left
  std::size_t held = 0;      // parked and with the workers
  std::size_t pending = 0;   // bytes of `out` over the parked connections

  std::thread poller;
  std::vector<std::thread> workers;

  void wake() const {
    const char b = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_out, &b, 1);  // a full pipe wakes it anyway
  }

  // --- the poll thread

  void poll_loop() {
    pthread_setname_np(pthread_self(), "viz-asset-poll");
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<int> fresh;
      std::vector<Held> back;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        fresh.swap(adopted);
        back.swap(returned);
      }
      try {
        turn(fresh, back, fds);
      } catch (...) {
        // Out of memory amid a round: what it had not placed yet is closed,
        // the parked connections go on.
        for (int fd : fresh)
          if (fd >= 0) close_socket(fd);
        for (Held& c : back) {
          if (!c) continue;
          close_socket(c->fd);
          --held;
        }
        std::erase(parked, nullptr);
      }
    }
    for (Held& c : parked)
      if (c) close_socket(c->fd);
    parked.clear();
  }

  void turn(std::vector<int>& fresh, std::vector<Held>& back, std::vector<pollfd>& fds) {
    auto now = Clock::now();
    // What throws is left in `back` and `fresh` for the caller to close.
    for (Held& c : back) after_answer(c, now);
    back.clear();
    for (int& fd : fresh) {
      take(fd, now);
      fd = -1;
    }
    for (Held& c : parked)
      if (c && c->deadline <= now) expire(c);
    std::erase(parked, nullptr);

    fds.assign(1, pollfd{wake_in, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const Held& c : parked) {
      fds.push_back(pollfd{c->fd, static_cast<short>(c->sending() ? POLLOUT : POLLIN), 0});
      next = std::min(next, c->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) return;  // interrupted: round again
    if (fds[0].revents != 0) {
      char drain[256];
      while (::read(wake_in, drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Held& c = parked[i - 1];
      if (fds[i].revents == 0 || !c) continue;
      if (c->sending()) {
        flush(c, now);
      } else {
        receive(c, now);
      }
    }
    std::erase(parked, nullptr);
  }

  void drop(Held& c) {
    pending -= c->pending();
    close_socket(c->fd);
    c.reset();
    --held;
  }

  // A short answer of the hub's own, then the connection closes.
  void refuse(Held& c, std::string_view status) {
    const std::string text =
        "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    send_now(c->fd, text.data(), text.size());
    drop(c);
  }

  void expire(Held& c) {
    if (!c->sending() && !c->in.empty()) {
      refuse(c, "408 Request Timeout");
    } else {
      drop(c);
    }
  }

  // Closes the parked connection with the nearest deadline, among those
  // sending an answer other than `keep` when `keep` is given; false when
  // there is none.
  bool evict(const Connection* keep = nullptr) {
    Held* nearest = nullptr;
    for (Held& c : parked) {
      if (!c || (keep && (c.get() == keep || !c->sending()))) continue;
      if (!nearest || c->deadline < (*nearest)->deadline) nearest = &c;
    }
    if (!nearest) return false;
    drop(*nearest);
    return true;
  }

  void take(int fd, Clock::time_point now) {
    while (held >= static_cast<std::size_t>(std::max(1, limits.max_connections))) {
      if (!evict()) {
        close_socket(fd);
        return;
      }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // small files must not wait on acks
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->deadline = now + limits.idle_timeout;
    parked.push_back(std::move(c));
    ++held;
  }

  void dispatch(Held& c) {
    {
      std::lock_guard lock(mutex);
      ready.push_back(std::move(c));
    }
    work.notify_one();
  }

  // After an answer went out whole: close, wait for the next request, or
  // answer the next one at once when it came in with the last.
  void answer_sent(Held& c, Clock::time_point now) {
    if (c->close_after) {
      drop(c);
    } else if (c->in.empty()) {
      c->deadline = now + limits.idle_timeout;
    } else if (c->in.size() > limits.max_header_bytes && !header_block_in(c->in)) {
      refuse(c, "431 Request Header Fields Too Large");
    } else {
      c->deadline = now + limits.request_timeout;
      if (header_block_in(c->in)) dispatch(c);
    }
  }

  void after_answer(Held& c, Clock::time_point now) {
    parked.push_back(std::move(c));
    Held& p = parked.back();
    if (p->broken) {
      drop(p);
    } else if (p->sending()) {
      p->deadline = now + limits.write_timeout;
      pending += p->pending();
      // Slow clients that hold older answers go first.
      while (pending > limits.max_pending_bytes && evict(p.get())) {
      }
    } else {
      answer_sent(p, now);
    }
  }

  void flush(Held& c, Clock::time_point now) {
    const ssize_t n = send_now(c->fd, c->out.data() + c->out_at, c->pending());
    if (n < 0) {
      drop(c);
      return;
    }
    c->out_at += static_cast<std::size_t>(n);
    pending -= static_cast<std::size_t>(n);
    if (c->sending()) return;
    std::string().swap(c->out);
    c->out_at = 0;
    answer_sent(c, now);
  }

  void receive(Held& c, Clock::time_point now) {
    const bool first = c->in.empty();
    const Arrival a = read_arrived(*c, limits.max_header_bytes);
    if (first && a.any) c->deadline = now + limits.request_timeout;
    if (header_block_in(c->in)) {
      if (a.ended) c->close_after = true;  // the client sent its last request
      dispatch(c);
    } else if (a.ended) {
      drop(c);
    } else if (c->in.size() > limits.max_header_bytes) {
      refuse(c, "431 Request Header Fields Too Large");
    }
  }

  // --- the workers

  void work_loop() {
    pthread_setname_np(pthread_self(), "viz-asset-work");
    for (;;) {
      Held c;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [this] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
      }
      do {
        serve(*c);
      } while (next_request(*c));
      {
        std::lock_guard lock(mutex);
        returned.push_back(std::move(c));
      }
      wake();
    }
  }

  // True when the connection's next request is in, having waited for it a
  // moment when no other request waits: a page sends its next request on a
  // kept connection as soon as it has the answer, and answering it here
  // spares it two hand-overs between threads.
  bool next_request(Connection& c) {
    if (c.broken || c.close_after || c.sending()) return false;
    if (!header_block_in(c.in)) {
      {
        std::lock_guard lock(mutex);
        if (stopping || !ready.empty()) return false;
      }
      pollfd pf{c.fd, POLLIN, 0};
      if (::poll(&pf, 1, LINGER_MS) <= 0) return false;
      if (read_arrived(c, limits.max_header_bytes).ended) c.close_after = true;
    }
    return header_block_in(c.in);
  }

  void serve(Connection& c) const {
    RequestStream stream(c);
    const bool last = c.answered + 1 >= limits.keep_alive_max;
    bool close = false, answered = false;
    try {
      answered = answer(stream, last, close);
    } catch (...) {
      c.broken = true;
    }
    ++c.answered;
    try {
      c.in.erase(0, stream.consumed());
    } catch (...) {
      c.broken = true;
    }
    c.close_after = c.close_after || !answered || close || last;
  }
};

ConnectionHub::ConnectionHub(ConnectionLimits limits, Answer answer)
    : state_(std::make_unique<State>(limits, std::move(answer))) {
  int p[2];
  if (::pipe(p) != 0) throw std::system_error(errno, std::generic_category(), "asset server wake-up pipe");
  for (int fd : p) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  state_->wake_in = p[0];
  state_->wake_out = p[1];
  State& s = *state_;
  s.poller = std::thread([&s] { s.poll_loop(); });
  for (int i = 0; i < std::max(1, limits.workers); ++i) s.workers.emplace_back([&s] { s.work_loop(); });
}

ConnectionHub::~ConnectionHub() { stop(); }

void ConnectionHub::adopt(int socket) {
  std::lock_guard lock(state_->mutex);  // stop closes the wake-up pipe under it
  if (state_->stopping) {
    close_socket(socket);
    return;
  }
  state_->adopted.push_back(socket);
  state_->wake();
}

void ConnectionHub::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.work.notify_all();
  s.wake();
  if (s.poller.joinable()) s.poller.join();
  for (std::thread& t : s.workers)
    if (t.joinable()) t.join();
  std::lock_guard lock(s.mutex);
  for (int fd : s.adopted) close_socket(fd);
  for (const Held& c : s.ready) close_socket(c->fd);
  for (const Held& c : s.returned) close_socket(c->fd);
  s.adopted.clear();
  s.ready.clear();
  s.returned.clear();
  ::close(s.wake_in);
  ::close(s.wake_out);
}

const ConnectionLimits& ConnectionHub::limits() const { return state_->limits; }

}  // namespace quorvel::workspace

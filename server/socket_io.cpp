/*
 * Wraps POSIX sockets, poll and a pipe for the control server's threads. A Listener binds, listens
 * and hands out accepted descriptors, and a Connection then receives and sends under the socket's
 * own time-outs, without polling first. StopEvent is a pipe that stays readable once signalled, so
 * wait_readable can watch it beside a socket. Time-outs and a closed peer come back as results,
 * and accept returns its errno, while other failed polls, receives and sends throw SocketError.
 * Call configure before the first send, since nothing else here sets the send time-out.
 */
#include "server/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quorvel::server {

namespace {

#ifdef MSG_NOSIGNAL
// With this flag a send to a peer that has gone fails with EPIPE, which send_all turns into a
// SocketError.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Without this, a program started by the process would inherit the descriptor and could hold the
// port or connection open after it is closed here.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// poll waits for ever on -1, so any negative time-out is mapped to exactly that.
int poll_timeout(Millis t) { return t.count() < 0 ? -1 : static_cast<int>(t.count()); }

}  // namespace

std::string errno_text(int code) { return "[Errno " + std::to_string(code) + "] " + std::strerror(code); }

// With an empty what_failed the text is the bare errno description; otherwise the failed step
// comes first, as in "poll: [Errno 22] ...".
SocketError::SocketError(int code, const std::string& what_failed)
    : std::runtime_error(what_failed.empty() ? errno_text(code) : what_failed + ": " + errno_text(code)),
      code_(code) {}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// The caller owns the descriptor from here on; nothing is closed.
int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second reset harmless: the system may already have given the
  // same number to another file.
  fd_ = -1;
}

// Each end goes into its Fd at once, so both are closed with the event. The write end is
// non-blocking so that signal can never hang on a full pipe.
StopEvent::StopEvent() {
  int ends[2];
  if (::pipe(ends) != 0) throw SocketError(errno, "pipe");
  read_end_ = Fd(ends[0]);
  write_end_ = Fd(ends[1]);
  set_cloexec(ends[0]);
  set_cloexec(ends[1]);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
}

void StopEvent::signal() {
  const char byte = 1;
  // The pipe is never drained, so one byte keeps it readable for good.
  [[maybe_unused]] auto n = ::write(write_end_.get(), &byte, 1);
}

bool StopEvent::signalled() const {
  pollfd p{read_end_.get(), POLLIN, 0};
  // A time-out of 0 asks for the present state without waiting, and no byte is taken out.
  return ::poll(&p, 1, 0) > 0;
}

Wait wait_readable(int fd, const StopEvent* stop, Millis timeout) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop ? stop->wait_fd() : -1, POLLIN, 0}};
  // Without a stop event only the first entry is handed to poll.
  const nfds_t n = stop ? 2 : 1;
  for (;;) {
    const int r = ::poll(p, n, poll_timeout(timeout));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SocketError(errno, "poll");
    if (r == 0) return Wait::TimedOut;
    // The stop is tested first, so it wins when the socket is ready as well.
    if (stop && p[1].revents) return Wait::Stopped;
    // A hang-up or error on fd also counts as ready; the receive or accept that follows reports
    // which it was.
    return Wait::Ready;
  }
}

void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shut_down_receiving(int fd) { ::shutdown(fd, SHUT_RD); }

namespace {

// A socket time-out of at least a microsecond (0 would wait for ever), or
// for ever for a negative one.
timeval socket_wait(Millis t) {
  if (t.count() < 0) return {0, 0};
  const auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(t).count());
  // For example, 1500 ms is 1500000 microseconds, which splits into 1 s and 500000 microseconds.
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

void Connection::configure(Millis timeout, Millis frame_deadline) {
  timeout_ = timeout;
  frame_deadline_ = frame_deadline;
  const int on = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  const timeval send_wait = socket_wait(timeout_);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  set_receive_wait(timeout_);
}

void Connection::set_receive_wait(Millis wait) {
  // Saves a system call per receive while the wait stays the same. The new value is stored only
  // after setsockopt succeeded, so a failed change is tried again next time.
  if (wait == receive_wait_) return;
  const timeval t = socket_wait(wait);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) throw SocketError(errno, "");
  receive_wait_ = wait;
}

// n must be above 0, because a receive of 0 bytes would look like a closed peer. The wait is
// worked out anew on every pass, so signals cannot stretch a frame past its deadline.
Connection::Io Connection::read_some(void* buffer, std::size_t n, std::size_t* got) {
  *got = 0;
  for (;;) {
    Millis wait = timeout_;
    if (deadline_) {
      // Rounded up, so that 0.4 ms left still gives a wait of 1 ms instead of counting as passed.
      // With a time-out of 5000 ms and 1200.3 ms left, the receive waits at most 1201 ms.
      const auto left = std::chrono::ceil<Millis>(*deadline_ - std::chrono::steady_clock::now());
      if (left <= Millis(0)) return Io::TimedOut;
      // A negative time-out means no limit, so inside a frame the deadline alone sets the wait.
      if (wait.count() < 0 || left < wait) wait = left;
    }
    set_receive_wait(wait);
    const ssize_t r = ::recv(fd_.get(), buffer, n, 0);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return Io::Done;
    }
    if (r == 0) return Io::Closed;
    if (errno == EINTR) continue;
    // This is how the system reports that SO_RCVTIMEO ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::TimedOut;
    throw SocketError(errno, "");
  }
}

// The time-out applies to each send call, not to the whole of data. After TimedOut or an exception
// part of the data may already be out, so the peer may hold an incomplete frame.
Connection::Io Connection::send_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t s = ::send(fd_.get(), data.data() + done, data.size() - done, SEND_FLAGS);
    if (s < 0 && errno == EINTR) continue;
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::TimedOut;
    if (s < 0) throw SocketError(errno, "");
    // send may take only a part: if 600 of 1000 bytes went out, the next pass sends the remaining
    // 400.
    done += static_cast<std::size_t>(s);
  }
  return Io::Done;
}

Listener Listener::bind(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An empty host means all interfaces; otherwise the text is tried as a dotted IPv4 address, and
  // only then as a name to resolve.
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
    // address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
      throw std::runtime_error("cannot resolve host '" + host + "': " + ::gai_strerror(rc));
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  Listener l;
  l.fd_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!l.fd_) throw SocketError(errno, "socket");
  set_cloexec(l.fd_.get());
  // On failure the exception destroys l, which closes the socket.
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw SocketError(errno, "bind " + host + ":" + std::to_string(port));
  }
  return l;
}

void Listener::listen(int backlog) {
  if (::listen(fd_.get(), backlog) != 0) throw SocketError(errno, "listen");
}

std::uint16_t Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Listener::Accepted Listener::accept() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (fd < 0) return {Fd(), Peer{}, errno};
  set_cloexec(fd);
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return {Fd(fd), Peer{text, ntohs(addr.sin_port)}, 0};
}

// The codes fall into two groups: shortages of descriptors or memory that may pass, and errors
// that belong to one pending connection or the network, not to the listening socket. Anything
// else, such as EBADF, returns false.
bool is_transient_accept_error(int code) {
  switch (code) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default: return false;
  }
}

}  // namespace quorvel::server

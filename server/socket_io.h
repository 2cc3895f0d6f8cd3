// Thin POSIX socket layer of the control server: a listening socket, one
// accepted connection, and a stop event that wakes every wait on it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/framing.h"

namespace quorvel::server {

using Millis = std::chrono::milliseconds;

// An operating-system failure; the text reads "[Errno N] description".
class SocketError : public std::runtime_error {
 public:
  SocketError(int code, const std::string& what_failed);
  int code() const { return code_; }

 private:
  int code_;
};

std::string errno_text(int code);

// Makes a write to a vanished peer an error instead of a fatal signal.
void ignore_sigpipe();

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Signalled once; every wait that includes it returns at once from then on.
class StopEvent {
 public:
  StopEvent();
  void signal();
  bool signalled() const;
  int wait_fd() const { return read_end_.get(); }

 private:
  Fd read_end_, write_end_;
};

enum class Wait { Ready, TimedOut, Stopped };

// Waits until fd is readable, the time-out passes or stop is signalled.
Wait wait_readable(int fd, const StopEvent* stop, Millis timeout);

// Ends both directions of a connected socket without closing it: its peer
// sees the end, and every wait on it returns at once.
void shut_down(int fd);
// Ends the receiving side only: a receive that waits, or any later one,
// returns as if the peer had closed, while replies can still be sent.
void shut_down_receiving(int fd);

struct Peer {
  std::string address;
  std::uint16_t port = 0;
};

// One client's connection. Its receives and sends block in the system call
// itself, with the socket's own time-outs, so that a request that has
// arrived costs one receive and its reply one send; shut_down ends a
// receive that waits.
class Connection : public ByteStream {
 public:
  Connection(Fd fd, Peer peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

  // Keep-alive on, no-delay on; every receive and send waits at most
  // timeout, and the receives of one frame end within frame_deadline of its
  // first byte.
  void configure(Millis timeout, Millis frame_deadline);
  const Peer& peer() const { return peer_; }
  int fd() const { return fd_.get(); }

  // One receive; it waits at most the time-out, and inside a frame no
  // longer than the frame's deadline.
  Io read_some(void* buffer, std::size_t n, std::size_t* got) override;
  void frame_started() override { deadline_ = std::chrono::steady_clock::now() + frame_deadline_; }
  void frame_ended() override { deadline_.reset(); }
  // Sends everything; TimedOut when one send waited out the time-out.
  Io send_all(std::string_view data);
  void close() { fd_.reset(); }

 private:
  // The wait of the socket's receives, set only when it changes.
  void set_receive_wait(Millis wait);

  Fd fd_;
  Peer peer_;
  Millis timeout_{5000};
  Millis frame_deadline_{15000};
  std::optional<Millis> receive_wait_;                             // as set on the socket
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // of the frame being read
};

class Listener {
 public:
  // An IPv4 stream socket bound to (host, port), without address reuse; the
  // port is taken from here on. Throws SocketError.
  static Listener bind(const std::string& host, std::uint16_t port);

  void listen(int backlog);
  std::uint16_t port() const;  // the bound port (useful when 0 was asked for)
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  struct Accepted {
    Fd fd;
    Peer peer;
    int error = 0;  // errno of a failed accept (then fd is empty)
  };
  // One connection, or the error of accept. Nothing is thrown here, because
  // the failure may be that the process has no descriptor left.
  Accepted accept();

 private:
  Fd fd_;
};

// A failure of accept that the next accept may not meet again (no free
// descriptor, a connection reset before it was taken, a signal).
bool is_transient_accept_error(int code);

}  // namespace quorvel::server

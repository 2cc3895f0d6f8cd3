// A small blocking client of the control protocol, written on plain sockets
// so that it checks the server's framing from the outside. Its raw sending
// and reading also serve other servers' tests as a hostile local client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvel::server::testing {

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TcpClient() { ::close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int fd() const { return fd_; }

  static std::string frame(std::string_view body) {
    std::string out(8, '\0');
    std::uint64_t n = body.size();
    for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xFF);
    return out.append(body);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed already
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view action, const nlohmann::ordered_json& params) {
    send_raw(frame(nlohmann::ordered_json{{"action", action}, {"params", params}}.dump()));
  }

  // The body of the next reply frame; nothing when the server closed the
  // connection first. Throws when nothing came within the time-out.
  std::optional<std::string> reply(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    char prefix[8];
    if (!read_exact(prefix, 8, timeout)) return std::nullopt;
    std::uint64_t n = 0;
    for (unsigned char c : prefix) n = (n << 8) | c;
    std::string body(n, '\0');
    if (n && !read_exact(body.data(), n, timeout)) throw std::runtime_error("reply cut short");
    return body;
  }
  // One request and its reply.
  std::optional<std::string> ask(std::string_view action, const nlohmann::ordered_json& params = nullptr) {
    send(action, params);
    return reply();
  }
  // True when the server closed the connection without sending anything.
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    char byte;
    return !read_exact(&byte, 1, timeout);
  }
  // Everything the server sends until it closes the connection. Throws when
  // it keeps it open longer than the time-out between two reads.
  std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0)
        throw std::runtime_error("no answer in time");
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

 private:
  bool read_exact(char* p, std::size_t n, std::chrono::milliseconds timeout) {
    while (n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0)
        throw std::runtime_error("no answer in time");
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace quorvel::server::testing

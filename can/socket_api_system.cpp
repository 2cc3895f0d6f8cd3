// The real socket calls behind SocketCanBus.
#include <cerrno>

#include "can/socketcan.h"

#if defined(__linux__)
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#endif

namespace quorvel::can {

namespace {

#if defined(__linux__)
// Holds no state of its own: each method works on the descriptor it is given, so one object can
// serve several sockets. The caller owns what open_raw returns and gives it back through close_fd.
class LinuxSocketApi final : public SocketApi {
 public:
  int open_raw(const std::string& interface) override {
    // Looked up first: an interface that does not exist is named as such,
    // also on a kernel without CAN sockets.
    const unsigned index = if_nametoindex(interface.c_str());
    // Index 0 must not reach bind, where it would mean every CAN interface instead of one.
    if (index == 0) return -ENODEV;
    // Non-blocking mode matters for writes too: with no room to send, write fails at once instead
    // of holding the caller.
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -errno;
    const int on = 1;
    // errno is read into the argument before fail runs, so the close in there cannot overwrite the
    // error reported.
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) return fail(fd, errno);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail(fd, errno);
    return fd;
  }

  int write_frame(int fd, const RawCanFrame& frame) override {
    can_frame cf{};
    cf.can_id = frame.can_id;
    cf.can_dlc = frame.len;
    std::memcpy(cf.data, frame.data, sizeof cf.data);
    const ssize_t n = ::write(fd, &cf, sizeof cf);
    if (n < 0) return -errno;
    return n == static_cast<ssize_t>(sizeof cf) ? 0 : -EIO;
  }

  int read_frame(int fd, RawCanFrame& frame, std::uint64_t& micros) override {
    can_frame cf{};
    iovec io{&cf, sizeof cf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return -errno;
    // A classic CAN socket hands over one whole can_frame per read, so another size is reported as
    // an I/O error and the output arguments stay untouched.
    if (n != static_cast<ssize_t>(sizeof cf)) return -EIO;
    frame.can_id = cf.can_id;
    frame.len = cf.can_dlc;
    std::memcpy(frame.data, cf.data, sizeof frame.data);
    // Stays 0 if no time stamp comes with the frame.
    micros = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
        timeval tv;
        // Copied bytewise because CMSG_DATA need not be aligned for a timeval.
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        // Widened to 64 bits before multiplying; 2 s and 500 us give 2000500.
        micros = static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
      }
    }
    return 0;
  }

  void close_fd(int fd) override { ::close(fd); }

 private:
  static int fail(int fd, int error) {
    ::close(fd);
    return -error;
  }
};
#else
// SocketCanBus::Initialize turns the failed open into ILLHW and does not record the interface as
// missing, since the code is not -ENODEV.
class NoSocketApi final : public SocketApi {
 public:
  int open_raw(const std::string&) override { return -EAFNOSUPPORT; }
  int write_frame(int, const RawCanFrame&) override { return -EBADF; }
  int read_frame(int, RawCanFrame&, std::uint64_t&) override { return -EBADF; }
  void close_fd(int) override {}
};
#endif

}  // namespace

std::shared_ptr<SocketApi> make_system_socket_api() {
#if defined(__linux__)
  return std::make_shared<LinuxSocketApi>();
#else
  return std::make_shared<NoSocketApi>();
#endif
}

}  // namespace quorvel::can

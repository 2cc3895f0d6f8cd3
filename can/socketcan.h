// Linux SocketCAN backend: USB channel n (PCAN_USBBUSn) is the network
// interface can{n-1}, where the kernel's driver shows a PEAK adapter; its bit
// rate is set outside the program (ip link set canN type can bitrate 500000).
// One raw socket per channel, opened by Initialize and shared by every reader
// and writer of the channel. The socket calls go through SocketApi so that
// the frame mapping and the channel handling can be tested without a kernel
// that has CAN sockets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "can/pcan_basic.h"

namespace quorvel::can {

// A classic CAN frame as the kernel carries it (struct can_frame): the id
// with its flag bits, the data length and eight data bytes.
struct RawCanFrame {
  static constexpr std::uint32_t EFF_FLAG = 0x80000000u;  // 29-bit identifier
  static constexpr std::uint32_t RTR_FLAG = 0x40000000u;  // remote request
  static constexpr std::uint32_t ERR_FLAG = 0x20000000u;  // error message frame
  static constexpr std::uint32_t EFF_MASK = 0x1FFFFFFFu;
  static constexpr std::uint32_t SFF_MASK = 0x000007FFu;

  std::uint32_t can_id = 0;
  std::uint8_t len = 0;
  std::uint8_t data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// The socket calls the backend makes. Results are 0 (or a descriptor) on
// success and a negated errno value on failure.
class SocketApi {
 public:
  virtual ~SocketApi() = default;
  // A non-blocking raw CAN socket bound to the interface, receive time
  // stamps on.
  virtual int open_raw(const std::string& interface) = 0;
  virtual int write_frame(int fd, const RawCanFrame& frame) = 0;
  // -EAGAIN when nothing is waiting; `micros` is the kernel's receive time.
  virtual int read_frame(int fd, RawCanFrame& frame, std::uint64_t& micros) = 0;
  virtual void close_fd(int fd) = 0;
};

// The real socket calls (Linux only; elsewhere every open fails with
// -EAFNOSUPPORT).
std::shared_ptr<SocketApi> make_system_socket_api();

// "can0" ... "can5" for PCAN_USBBUS1 ... PCAN_USBBUS6; empty for other handles.
std::string socketcan_interface(TPCANHandle channel);
RawCanFrame to_raw_frame(const TPCANMsg& msg);
// False for error frames, which carry no message.
bool from_raw_frame(const RawCanFrame& frame, TPCANMsg& msg);
// The API status for a failed socket call.
TPCANStatus status_from_errno(int error);

class SocketCanBus final : public PcanBasic {
 public:
  explicit SocketCanBus(std::shared_ptr<SocketApi> api = make_system_socket_api());
  ~SocketCanBus() override;

  // OK; ILLHW for a handle without an interface or an interface that cannot
  // be opened; ILLPARAMVAL for a bit rate other than 500 kbit/s; INITIALIZE
  // when already open.
  TPCANStatus Initialize(TPCANHandle channel, TPCANBaudrate bitrate) override;
  TPCANStatus Uninitialize(TPCANHandle channel) override;  // PCAN_NONEBUS: all
  TPCANStatus Write(TPCANHandle channel, const TPCANMsg& msg) override;
  TPCANStatus Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) override;
  // The interface ("can0" ...) when the last Initialize of the channel found
  // no interface of that name.
  std::string missing_interface(TPCANHandle channel) const override;

 private:
  // Closes its socket when the last user lets go, so a thread still inside a
  // call on a closed channel never sees its descriptor reused.
  struct Socket {
    std::shared_ptr<SocketApi> api;
    int fd;
    ~Socket() { api->close_fd(fd); }
  };
  std::shared_ptr<Socket> socket(TPCANHandle channel) const;

  std::shared_ptr<SocketApi> api_;
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<Socket>, 6> sockets_;
  std::array<bool, 6> no_interface_{};
};

}  // namespace quorvel::can

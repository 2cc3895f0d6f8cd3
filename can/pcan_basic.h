// The PCAN-Basic programming interface as the controller uses it, with the
// vendor's public numeric values. Every backend (the vendor library loaded at
// run time, Linux SocketCAN, the simulated arm) implements PcanBasic.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::can {

using TPCANHandle = std::uint16_t;
using TPCANStatus = std::uint32_t;
using TPCANBaudrate = std::uint16_t;
using TPCANMessageType = std::uint8_t;

inline constexpr TPCANHandle PCAN_NONEBUS = 0x00;  // all channels of the process
inline constexpr TPCANHandle PCAN_USBBUS1 = 0x51;
inline constexpr TPCANHandle PCAN_USBBUS2 = 0x52;
inline constexpr TPCANHandle PCAN_USBBUS3 = 0x53;
inline constexpr TPCANHandle PCAN_USBBUS4 = 0x54;
inline constexpr TPCANHandle PCAN_USBBUS5 = 0x55;
inline constexpr TPCANHandle PCAN_USBBUS6 = 0x56;

inline constexpr TPCANBaudrate PCAN_BAUD_500K = 0x001C;

inline constexpr TPCANMessageType PCAN_MESSAGE_STANDARD = 0x00;
inline constexpr TPCANMessageType PCAN_MESSAGE_RTR = 0x01;
inline constexpr TPCANMessageType PCAN_MESSAGE_EXTENDED = 0x02;

inline constexpr TPCANStatus PCAN_ERROR_OK = 0x00000;
inline constexpr TPCANStatus PCAN_ERROR_XMTFULL = 0x00001;
inline constexpr TPCANStatus PCAN_ERROR_QRCVEMPTY = 0x00020;
inline constexpr TPCANStatus PCAN_ERROR_BUSOFF = 0x00010;
inline constexpr TPCANStatus PCAN_ERROR_INITIALIZE = 0x40000;  // channel not (or already) open
inline constexpr TPCANStatus PCAN_ERROR_ILLHW = 0x01400;
inline constexpr TPCANStatus PCAN_ERROR_ILLPARAMVAL = 0x08000;

// USB channel number 1..6 to its handle; 0 for any other number.
constexpr TPCANHandle usb_channel_handle(int usb_id) {
  return (usb_id >= 1 && usb_id <= 6) ? static_cast<TPCANHandle>(PCAN_USBBUS1 + usb_id - 1) : PCAN_NONEBUS;
}

// A USB channel's handle to its place 0..5 among the channels; -1 for any
// other handle.
constexpr int usb_channel_index(TPCANHandle handle) {
  return (handle >= PCAN_USBBUS1 && handle <= PCAN_USBBUS6) ? handle - PCAN_USBBUS1 : -1;
}

// One CAN frame as the API passes it (the vendor's record layout).
struct TPCANMsg {
  std::uint32_t ID = 0;
  TPCANMessageType MSGTYPE = PCAN_MESSAGE_STANDARD;
  std::uint8_t LEN = 0;
  std::uint8_t DATA[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// Receive time stamp: microseconds = micros + 1000 * millis + 2^32 * 1000 * millis_overflow.
struct TPCANTimestamp {
  std::uint32_t millis = 0;
  std::uint16_t millis_overflow = 0;
  std::uint16_t micros = 0;
};

// The four calls of the API. Read returns at once: PCAN_ERROR_QRCVEMPTY when
// nothing is waiting. Every call is safe from any number of threads.
class PcanBasic {
 public:
  virtual ~PcanBasic() = default;
  virtual TPCANStatus Initialize(TPCANHandle channel, TPCANBaudrate bitrate) = 0;
  virtual TPCANStatus Uninitialize(TPCANHandle channel) = 0;
  virtual TPCANStatus Write(TPCANHandle channel, const TPCANMsg& msg) = 0;
  virtual TPCANStatus Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) = 0;
  // The name of the network interface the channel stands for when the last
  // Initialize of it failed because no such interface exists; empty when
  // the backend knows no more than the status.
  virtual std::string missing_interface(TPCANHandle /*channel*/) const { return {}; }
};

// Raised when no backend can be loaded (the vendor library is missing, an
// unknown QUORVEL1_CAN value).
class PcanLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The vendor library itself is missing or lacks an entry point: the CAN
// adapter's driver library must be installed (again).
class PcanLibraryMissing : public PcanLoadError {
 public:
  PcanLibraryMissing(const std::string& what, std::string library)
      : PcanLoadError(what), library_(std::move(library)) {}
  const std::string& library() const { return library_; }

 private:
  std::string library_;
};

}  // namespace quorvel::can

/*
 * Carries PCAN-style calls over raw CAN sockets, with one slot per USB channel. Initialize opens a
 * socket through the SocketApi and fills the slot; Write and Read take a shared reference to it
 * under the mutex, then make the socket call with the mutex released, converting frames and error
 * codes on the way. Uninitialize only empties the slot, so the descriptor closes once the last
 * call using it has returned.
 */
#include "can/socketcan.h"

#include <cerrno>

#include "can/timestamp.h"

namespace quorvel::can {

namespace {

// Error frames and frames of other kinds a read may skip before it gives up
// for this call; the socket only delivers them when asked, so this is a bound,
// not a budget.
constexpr int SKIPPED_FRAMES_PER_READ = 64;

}  // namespace

std::string socketcan_interface(TPCANHandle channel) {
  const int index = usb_channel_index(channel);
  return index < 0 ? std::string() : "can" + std::to_string(index);
}

RawCanFrame to_raw_frame(const TPCANMsg& msg) {
  RawCanFrame f;
  const bool extended = (msg.MSGTYPE & PCAN_MESSAGE_EXTENDED) != 0;
  // Identifier and flags share one word, so the mask keeps stray high bits of ID from turning into
  // flags. Extended id 0x100 becomes 0x80000100.
  f.can_id =
      extended ? (msg.ID & RawCanFrame::EFF_MASK) | RawCanFrame::EFF_FLAG : msg.ID & RawCanFrame::SFF_MASK;
  if (msg.MSGTYPE & PCAN_MESSAGE_RTR) f.can_id |= RawCanFrame::RTR_FLAG;
  f.len = msg.LEN > 8 ? 8 : msg.LEN;
  for (int i = 0; i < f.len; ++i) f.data[i] = msg.DATA[i];
  return f;
}

bool from_raw_frame(const RawCanFrame& f, TPCANMsg& msg) {
  // Returns before msg is touched, so a skipped error frame leaves the caller's message as it was.
  if (f.can_id & RawCanFrame::ERR_FLAG) return false;
  msg = TPCANMsg{};
  const bool extended = (f.can_id & RawCanFrame::EFF_FLAG) != 0;
  msg.ID = f.can_id & (extended ? RawCanFrame::EFF_MASK : RawCanFrame::SFF_MASK);
  msg.MSGTYPE = extended ? PCAN_MESSAGE_EXTENDED : PCAN_MESSAGE_STANDARD;
  if (f.can_id & RawCanFrame::RTR_FLAG) msg.MSGTYPE |= PCAN_MESSAGE_RTR;
  msg.LEN = f.len > 8 ? 8 : f.len;
  for (int i = 0; i < msg.LEN; ++i) msg.DATA[i] = f.data[i];
  return true;
}

TPCANStatus status_from_errno(int error) {
  switch (error) {
    // Only Write gets here with a would-block code, since Read answers it as an empty queue.
    // EWOULDBLOCK has a label only where its value differs, because duplicate case labels do not
    // compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS: return PCAN_ERROR_XMTFULL;
    case ENETDOWN: return PCAN_ERROR_BUSOFF;
    case EINVAL:
    case EMSGSIZE: return PCAN_ERROR_ILLPARAMVAL;
    default: return PCAN_ERROR_ILLHW;
  }
}

SocketCanBus::SocketCanBus(std::shared_ptr<SocketApi> api) : api_(std::move(api)) {}

SocketCanBus::~SocketCanBus() = default;

// Null both for an unknown handle and for a closed channel, so Write and Read answer INITIALIZE in
// either case.
std::shared_ptr<SocketCanBus::Socket> SocketCanBus::socket(TPCANHandle channel) const {
  const int index = usb_channel_index(channel);
  if (index < 0) return nullptr;
  std::lock_guard lock(mutex_);
  return sockets_[index];
}

TPCANStatus SocketCanBus::Initialize(TPCANHandle channel, TPCANBaudrate bitrate) {
  const int index = usb_channel_index(channel);
  if (index < 0) return PCAN_ERROR_ILLHW;
  if (bitrate != PCAN_BAUD_500K) return PCAN_ERROR_ILLPARAMVAL;
  std::lock_guard lock(mutex_);
  if (sockets_[index]) return PCAN_ERROR_INITIALIZE;
  const int fd = api_->open_raw(socketcan_interface(channel));
  // Set anew by each open attempt, so a later success or a different failure clears it; the early
  // returns above leave it alone.
  no_interface_[index] = fd == -ENODEV;
  if (fd < 0) return PCAN_ERROR_ILLHW;
  sockets_[index] = std::shared_ptr<Socket>(new Socket{api_, fd});
  return PCAN_ERROR_OK;
}

std::string SocketCanBus::missing_interface(TPCANHandle channel) const {
  const int index = usb_channel_index(channel);
  if (index < 0) return {};
  std::lock_guard lock(mutex_);
  return no_interface_[index] ? socketcan_interface(channel) : std::string();
}

TPCANStatus SocketCanBus::Uninitialize(TPCANHandle channel) {
  // Locals are destroyed in reverse order, so declaring this before the lock releases the mutex
  // first and closes the sockets after.
  std::array<std::shared_ptr<Socket>, 6> released;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (channel == PCAN_NONEBUS) {
    released.swap(sockets_);
    return PCAN_ERROR_OK;
  }
  const int index = usb_channel_index(channel);
  if (index < 0 || !sockets_[index]) return PCAN_ERROR_INITIALIZE;
  released[index].swap(sockets_[index]);
  return PCAN_ERROR_OK;
}

TPCANStatus SocketCanBus::Write(TPCANHandle channel, const TPCANMsg& msg) {
  const auto s = socket(channel);
  if (!s) return PCAN_ERROR_INITIALIZE;
  // Checked here because to_raw_frame would cut the length to 8 and a shortened frame would go
  // out.
  if (msg.LEN > 8) return PCAN_ERROR_ILLPARAMVAL;
  const int rc = api_->write_frame(s->fd, to_raw_frame(msg));
  return rc < 0 ? status_from_errno(-rc) : PCAN_ERROR_OK;
}

TPCANStatus SocketCanBus::Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) {
  const auto s = socket(channel);
  if (!s) return PCAN_ERROR_INITIALIZE;
  // With 70 error frames waiting, the first call drops 64 and answers QRCVEMPTY; the next drops
  // the other 6 and goes on to what follows.
  for (int i = 0; i < SKIPPED_FRAMES_PER_READ; ++i) {
    RawCanFrame f;
    std::uint64_t micros = 0;
    const int rc = api_->read_frame(s->fd, f, micros);
    if (rc == -EAGAIN || rc == -EWOULDBLOCK) return PCAN_ERROR_QRCVEMPTY;
    if (rc < 0) return status_from_errno(-rc);
    if (from_raw_frame(f, msg)) {
      timestamp = timestamp_from_micros(micros);
      return PCAN_ERROR_OK;
    }
  }
  return PCAN_ERROR_QRCVEMPTY;
}

}  // namespace quorvel::can

#include "valdris/bus_owner.h"

#include <algorithm>

namespace quorvel::valdris {

BusOwner::BusOwner(std::shared_ptr<can::Clock> clock, const std::atomic<bool>& emergency)
    : clock_(std::move(clock)), emergency_(emergency) {}

void BusOwner::opened(std::shared_ptr<can::PcanBasic> pcan, can::TPCANHandle handle) {
  std::lock_guard lock(write_mutex_);
  pcan_ = std::move(pcan);
  handle_ = handle;
  released_ = false;
  open_ = true;
}

bool BusOwner::refused(const frames::Payload& data) const {
  return emergency_.load() && data[0] != frames::STOP_CODE && data[0] != frames::ANGLE_CODE;
}

std::unique_lock<std::mutex> BusOwner::lock_when_clear(std::uint32_t address) {
  for (;;) {
    std::unique_lock lock(write_mutex_);
    const double t = clock_->seconds();
    const double clear = ledger_.clear_at(address, t);
    if (clear <= t) return lock;
    lock.unlock();
    clock_->sleep_seconds(std::max(clear - t, 1e-6));  // never a sleep that rounds to nothing
  }
}

BusOwner::Outcome BusOwner::send_locked(std::uint32_t address, const frames::Payload& data) {
  // A released channel may already serve a newer controller: nothing goes out
  // on it. A frame after this owner's own release is dropped without a
  // report: whoever released it ended the controller's work.
  if (!open_ && released_) {
    ++failed_writes_;
    return {Sent::failed, std::nullopt};
  }
  const can::TPCANMsg msg = frames::message(address, data);
  const can::TPCANStatus status = open_ ? pcan_->Write(handle_, msg) : can::PCAN_ERROR_INITIALIZE;
  if (status == can::PCAN_ERROR_OK) {
    ledger_.handed(clock_->seconds(), msg.LEN, msg.DATA[0]);
    write_failing_ = false;
    return {Sent::ok, std::nullopt};
  }
  ++failed_writes_;
  if (write_failing_) return {Sent::failed, std::nullopt};
  write_failing_ = true;
  return {Sent::failed, status};
}

BusOwner::Outcome BusOwner::write(std::uint32_t address, const frames::Payload& data) {
  if (refused(data)) return {Sent::refused, std::nullopt};
  const std::unique_lock lock = lock_when_clear(address);
  // The stop may have been set while this frame waited for the lock.
  if (refused(data)) return {Sent::refused, std::nullopt};
  return send_locked(address, data);
}

BusOwner::Outcome BusOwner::write_pair(std::uint32_t address, const frames::Payload& first,
                                       const frames::Payload& second) {
  const std::unique_lock lock = lock_when_clear(address);
  // One decision for both frames, and no other frame between them.
  if (emergency_.load()) return {Sent::refused, std::nullopt};
  const Outcome a = send_locked(address, first);
  const Outcome b = send_locked(address + 1, second);
  // Nothing else reaches this driver until the second frame has left the adapter.
  if (a.sent == Sent::ok) ledger_.handed_pair(TransmitLedger::driver_of(address));
  return {a.sent == Sent::ok && b.sent == Sent::ok ? Sent::ok : Sent::failed,
          a.first_failure ? a.first_failure : b.first_failure};
}

std::optional<can::TPCANMsg> BusOwner::read() {
  if (!open_) return std::nullopt;
  can::TPCANMsg msg;
  can::TPCANTimestamp stamp;
  if (pcan_->Read(handle_, msg, stamp) != can::PCAN_ERROR_OK) return std::nullopt;
  return msg;
}

bool BusOwner::close() {
  if (!open_.load()) return false;
  std::unique_lock lock(write_mutex_);  // a command between its two frames finishes first
  // What the adapter still holds goes out first: releasing the channel may
  // discard its transmit queue.
  for (double t = clock_->seconds(); t < ledger_.drained_at(); t = clock_->seconds()) {
    const double until = ledger_.drained_at();
    lock.unlock();
    clock_->sleep_seconds(std::max(until - t, 1e-6));
    lock.lock();
  }
  if (!open_.load()) return false;
  released_ = true;
  open_ = false;
  pcan_->Uninitialize(handle_);
  return true;
}

void BusOwner::release() {
  if (pcan_ && open_.exchange(false)) pcan_->Uninitialize(handle_);
}

}  // namespace quorvel::valdris

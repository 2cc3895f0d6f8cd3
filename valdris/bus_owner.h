// BusOwner: the one owner of a controller's CAN channel. Every frame the
// controller sends goes through it, and every frame it reads comes from it:
//   - the emergency gate: while the stop is set, every frame but the stop
//     and the angle request is refused, decided again under the write lock,
//     so a command that waited for the lock is never sent after the stop;
//   - two-frame commands kept whole: both frames back to back under one
//     decision, and no further frame to that driver until the second frame
//     has left the adapter (TransmitLedger), whatever order the adapter
//     sends its queue in;
//   - the stop's priority: the stop frames pass the gate; they wait behind
//     nothing but a command that is between its two frames;
//   - closing: the channel is released once, after a command between its
//     frames has finished and what the adapter holds has had its bus time;
//     later frames are dropped without a word (the channel may already
//     serve a newer controller).
//
// It prints nothing: it says what happened (Outcome) and the controller
// prints its lines once no lock is held. Units: seconds of the injected
// clock. Threads: every operation may be called from any thread. Ownership:
// it shares the PCAN interface with the controller that opened the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "can/clock.h"
#include "can/pcan_basic.h"
#include "valdris/frames.h"
#include "valdris/transmit_ledger.h"

namespace quorvel::valdris {

class BusOwner {
 public:
  enum class Sent { ok, refused, failed };
  struct Outcome {
    Sent sent = Sent::ok;
    // The status of a write that begins a burst of failures: to be reported
    // once (later failures of the same burst have none).
    std::optional<can::TPCANStatus> first_failure;
  };

  // `emergency` is the controller's emergency flag, read by the gate.
  BusOwner(std::shared_ptr<can::Clock> clock, const std::atomic<bool>& emergency);

  // The channel `handle` of `pcan` was opened; frames go out on it from now on.
  void opened(std::shared_ptr<can::PcanBasic> pcan, can::TPCANHandle handle);
  bool is_open() const { return open_.load(); }

  // One frame through the emergency gate.
  Outcome write(std::uint32_t address, const frames::Payload& data);
  // A position command's two frames to `address` and `address` + 1: both or
  // neither (refused as one under the stop).
  Outcome write_pair(std::uint32_t address, const frames::Payload& first, const frames::Payload& second);
  // One received frame, or nothing (none waiting, a read error, closed).
  std::optional<can::TPCANMsg> read();
  // Releases the channel once a command between its frames has finished;
  // false when it was not open.
  bool close();
  // Releases the channel when still open, without waiting (destruction).
  void release();

  // Frames the interface refused, or that could not go out on a closed channel.
  std::uint64_t failed_writes() const { return failed_writes_.load(); }

 private:
  bool refused(const frames::Payload& data) const;
  // The write lock, taken once a frame to `address` may be handed over.
  std::unique_lock<std::mutex> lock_when_clear(std::uint32_t address);
  // Hands one frame to the adapter; the caller holds the write lock.
  Outcome send_locked(std::uint32_t address, const frames::Payload& data);

  std::shared_ptr<can::Clock> clock_;
  const std::atomic<bool>& emergency_;
  std::shared_ptr<can::PcanBasic> pcan_;
  can::TPCANHandle handle_ = can::PCAN_NONEBUS;
  std::atomic<bool> open_{false};
  std::mutex write_mutex_;      // one frame (or one two-frame command) at a time
  bool released_ = false;       // close() released the channel (under write_mutex_)
  bool write_failing_ = false;  // inside a burst of failed writes (under write_mutex_)
  TransmitLedger ledger_;       // what the adapter may still hold (under write_mutex_)
  std::atomic<std::uint64_t> failed_writes_{0};
};

}  // namespace quorvel::valdris

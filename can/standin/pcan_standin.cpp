// A stand-in for the vendor's PCAN-Basic library: exports the library's four
// entry points with its record layout and forwards them to a PcanBasic
// backend, by default this library's own simulated arm. Tests hand it their
// arm through quorvel_pcan_standin_attach so they can watch and script it.
#include <memory>
#include <mutex>

#include "can/pcan_abi.h"
#include "can/simulated_arm.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace quorvel::can;

std::mutex backend_mutex;
std::shared_ptr<PcanBasic> attached;

std::shared_ptr<PcanBasic> backend() {
  std::lock_guard lock(backend_mutex);
  if (!attached) attached = SimulatedArm::shared();
  return attached;
}

}  // namespace

// Routes every call to `target` (nullptr: back to the stand-in's own arm). The
// caller keeps `target` alive while the library uses it.
STANDIN_EXPORT void quorvel_pcan_standin_attach(PcanBasic* target) {
  std::lock_guard lock(backend_mutex);
  attached = target ? std::shared_ptr<PcanBasic>(target, [](PcanBasic*) {}) : nullptr;
}

STANDIN_EXPORT TPCANStatus CAN_Initialize(TPCANHandle channel, TPCANBaudrate bitrate, std::uint8_t,
                                          std::uint32_t, std::uint16_t) {
  return backend()->Initialize(channel, bitrate);
}

STANDIN_EXPORT TPCANStatus CAN_Uninitialize(TPCANHandle channel) { return backend()->Uninitialize(channel); }

STANDIN_EXPORT TPCANStatus CAN_Write(TPCANHandle channel, abi::MsgRecord* msg) {
  if (!msg) return PCAN_ERROR_ILLPARAMVAL;
  return backend()->Write(channel, abi::from_record(*msg));
}

STANDIN_EXPORT TPCANStatus CAN_Read(TPCANHandle channel, abi::MsgRecord* msg,
                                    abi::TimestampRecord* timestamp) {
  if (!msg) return PCAN_ERROR_ILLPARAMVAL;
  TPCANMsg m;
  TPCANTimestamp ts;
  const TPCANStatus status = backend()->Read(channel, m, ts);
  if (status == PCAN_ERROR_OK) {
    *msg = abi::to_record(m);
    if (timestamp) *timestamp = abi::to_record(ts);
  }
  return status;
}

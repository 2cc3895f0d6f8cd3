/*
 * Reads the backend choice from the environment on each call, parses it to an optional, and maps
 * that to a PcanBasic implementation.
 */
#include "can/backend.h"

#include <cstdlib>
#include <string>

#include "can/pcan_library.h"
#include "can/simulated_arm.h"
#include "can/socketcan.h"

namespace quorvel::can {

std::optional<CanBackend> parse_can_backend(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // Matches are exact, so "PCAN" or "sim " ends in the throw.
  if (value == "pcan") return CanBackend::Pcan;
  if (value == "socketcan") return CanBackend::SocketCan;
  if (value == "sim") return CanBackend::Sim;
  throw PcanLoadError(std::string(CAN_BACKEND_VARIABLE) + "=\"" + std::string(value) +
                      "\" is not a CAN backend; choose pcan, socketcan or sim");
}

std::shared_ptr<PcanBasic> open_can_backend() {
  // getenv gives null when unset; a string_view must not be built from that.
  const char* value = std::getenv(CAN_BACKEND_VARIABLE);
  return open_can_backend(parse_can_backend(value ? value : ""));
}

std::shared_ptr<PcanBasic> open_can_backend(std::optional<CanBackend> choice) {
  // An empty choice equals no enumerator, so it falls through to the default below.
  if (choice == CanBackend::Sim) return SimulatedArm::shared();
  if (choice == CanBackend::Pcan) return std::make_shared<PcanLibrary>();
#if defined(__linux__)
  if (choice == CanBackend::SocketCan) return std::make_shared<SocketCanBus>();
  // Only a PcanLoadError falls back; an explicit pcan choice returned above, outside this try, so
  // its error reaches the caller.
  try {
    return std::make_shared<PcanLibrary>();
  } catch (const PcanLoadError&) {
    return std::make_shared<SocketCanBus>();
  }
#else
  if (choice == CanBackend::SocketCan) throw PcanLoadError("SocketCAN is only available on Linux");
  return std::make_shared<PcanLibrary>();
#endif
}

}  // namespace quorvel::can

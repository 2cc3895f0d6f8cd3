// Choice of the CAN backend. The environment variable QUORVEL1_CAN picks it:
//   pcan       the vendor's PCAN-Basic library, loaded at run time
//   socketcan  Linux SocketCAN (channel n is interface can{n-1})
//   sim        the process-wide simulated arm (SimulatedArm::shared())
// Unset or empty: the vendor library where it loads, else SocketCAN on Linux.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "can/pcan_basic.h"

namespace quorvel::can {

inline constexpr const char* CAN_BACKEND_VARIABLE = "QUORVEL1_CAN";

enum class CanBackend { Pcan, SocketCan, Sim };

// The backend a value of QUORVEL1_CAN names; nullopt for an empty value (the
// default rule). Any other value raises PcanLoadError naming the choices.
std::optional<CanBackend> parse_can_backend(std::string_view value);

// Opens the backend QUORVEL1_CAN asks for. Raises PcanLoadError for an
// unknown value or a backend that cannot be had (vendor library missing,
// SocketCAN off Linux).
std::shared_ptr<PcanBasic> open_can_backend();
std::shared_ptr<PcanBasic> open_can_backend(std::optional<CanBackend> choice);

}  // namespace quorvel::can

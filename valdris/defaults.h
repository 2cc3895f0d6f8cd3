// What a controller is built on when its options leave a part open.
#pragma once

#include <memory>

#include "can/pcan_basic.h"

namespace quorvel::ik_solver {
class IKFastSolver;
}

namespace quorvel::valdris {

// The CAN backend of this machine; throws can::PcanLoadError when none loads.
std::shared_ptr<can::PcanBasic> default_pcan_backend();
// The IK binding on the installed libmervane; throws when it does not load.
std::shared_ptr<ik_solver::IKFastSolver> default_ik_solver();

}  // namespace quorvel::valdris

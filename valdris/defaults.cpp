#include "valdris/defaults.h"

#include <stdexcept>

namespace quorvel::valdris {

std::shared_ptr<can::PcanBasic> default_pcan_backend() {
  throw can::PcanLoadError("no CAN backend is built into this program");
}

std::shared_ptr<ik::IKFastSolver> default_ik_solver() {
  throw std::runtime_error("the IK binding is not built into this program");
}

}  // namespace quorvel::valdris

#include "gui/viz/cloud_link.h"

#include <stdexcept>

namespace quorvel::viz {

std::unique_ptr<CloudLink> make_cloud_link(VizBridge&, gui::MotorControlGUI&, QObject*,
                                           CloudBridgeOptions) {
  throw std::runtime_error("the cloud link is not available in this build");
}

}  // namespace quorvel::viz

/*
 * Wraps assemble_bridges in a factory that holds the window by reference and the options by value,
 * so one factory can be called repeatedly with the same options.
 */
#include "gui/viz/bridge_wiring.h"

#include "gui/viz/bridge_assembly.h"

namespace quorvel::viz {

BridgeFactory real_bridges(gui::MotorControlGUI& mw, RealBridgeOptions options) {
  return [&mw, options = std::move(options)](QWidget* parent, std::string& cloud_error) {
    AssembledBridges built = assemble_bridges(mw, parent, cloud_error, options);
    BridgeObjects objects;
    objects.bridge = built.bridge;
    objects.cloud_bridge = built.cloud_bridge;
    objects.shutdown = std::move(built.shutdown);
    return objects;
  };
}

}  // namespace quorvel::viz

// The 3-D tab's factory of its real host objects: the page bridge and the
// cloud link on the main window (bridge_assembly.h), for
// VizTabOptions::bridges. The tab's handle reaches the bridge's window side
// through tab_bridge_of (tab_bridge.h).
//
// Threads: GUI thread. Ownership: the factory keeps a reference to the
// window, which outlives every tab it builds. Errors: the factory throws
// when the page bridge cannot be built; a cloud failure is reported through
// its cloud_error argument and the tab runs without the cloud.
#pragma once

#include "gui/viz/bridge_options.h"
#include "gui/viz/viz_tab.h"

namespace quorvel::viz {

BridgeFactory real_bridges(gui::MotorControlGUI& mw, RealBridgeOptions options = {});

}  // namespace quorvel::viz

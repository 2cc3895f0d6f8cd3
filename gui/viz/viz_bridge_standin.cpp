/*
 * Supplies two inert page objects parented to the tab, plus a callable shutdown that has nothing
 * to do.
 */
#include "gui/viz/viz_bridge_standin.h"

#include "gui/viz/viz_tab.h"

namespace quorvel::viz {

BridgeObjects standin_bridges(QWidget* parent, std::string& /*cloud_error*/) {
  BridgeObjects b;
  b.bridge = new standin::VizBridge(parent);
  b.cloud_bridge = new standin::CloudBridge(b.bridge, parent);
  b.shutdown = [] {};
  return b;
}

}  // namespace quorvel::viz

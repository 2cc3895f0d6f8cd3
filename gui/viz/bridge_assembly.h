// The 3-D tab's host objects on the real program: the page bridge on the
// main window, the models, the scene documents and the kinematics worker,
// its cloud link when one can be built, and the page the window's run and
// teach actions report to.
//
// assemble_bridges builds one owner object, a child of the tab, that holds
// all of it; the page bridge is the owner's child, and the owner is the
// window side of the bridge (tab_bridge_of, tab_bridge.h). The owner gives
// the window's run actions their page (RunActions::set_page) and takes it
// back before the bridge goes. When the cloud link cannot be built the
// bridge runs without the cloud (its save flows stay local, the page sees
// no "cloudbridge") and the reason comes back through cloud_error.
//
// Threads: GUI thread. Ownership: the tab (parent) owns the owner; the
// window outlives the tab. Errors: a failure to build the page bridge
// throws out of assemble_bridges; the cloud's failure does not.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/viz/bridge_options.h"

class QObject;
class QWidget;

namespace quorvel::viz {

struct AssembledBridges {
  QObject* bridge = nullptr;        // "bridge", the VizBridge
  QObject* cloud_bridge = nullptr;  // "cloudbridge"; null without the cloud
  std::function<void()> shutdown;   // stops the bridge's worker
};

// The tab's cloud link on the page bridge: the bridge is the link's page host
// and takes the link's scene-flow side (VizBridge::set_cloud) while the link
// lives. Throws when the link cannot be built.
std::unique_ptr<cloud_ui::CloudLink> make_cloud_link(VizBridge& bridge, gui::MotorControlGUI& mw,
                                                     QObject* parent,
                                                     cloud_ui::CloudBridgeOptions options = {});

AssembledBridges assemble_bridges(gui::MotorControlGUI& mw, QWidget* parent, std::string& cloud_error,
                                  RealBridgeOptions options = {});

}  // namespace quorvel::viz

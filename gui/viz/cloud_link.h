// The cloud link of the 3-D tab: the CloudBridge the page reaches under the
// web-channel name "cloudbridge", joined to the page bridge (its scene
// flows), to the window (its Cloud menu, its title) and to the page (toasts,
// the scene it replaces or marks saved).
//
// Threads: GUI thread. Ownership: the link owns its CloudBridge and
// adapters; the page bridge and the window outlive it. Errors:
// make_cloud_link throws when the link cannot be built; the tab then runs
// without the cloud.
#pragma once

#include <memory>

#include "gui/viz/cloud_bridge.h"

class QObject;

namespace quorvel::gui {
class CloudHandle;
class MotorControlGUI;
}  // namespace quorvel::gui

namespace quorvel::viz {

class BridgeCloud;
class VizBridge;

class CloudLink {
 public:
  virtual ~CloudLink() = default;
  // The page's object, published as "cloudbridge".
  virtual QObject* page_object() = 0;
  // The cloud as the page bridge's scene flows use it.
  virtual BridgeCloud& for_bridge() = 0;
  // The cloud as the window's Cloud menu uses it.
  virtual gui::CloudHandle& for_window() = 0;
};

// Builds the cloud link on the page bridge and hands the bridge its scene
// flows' side (VizBridge::set_cloud; the link takes it back when it goes).
// The CloudBridge is a child of `parent`; the link deletes it first when
// the link goes first. The window's prompter opens the browser and the
// clipboard.
std::unique_ptr<CloudLink> make_cloud_link(VizBridge& bridge, gui::MotorControlGUI& mw,
                                           QObject* parent, CloudBridgeOptions options = {});

}  // namespace quorvel::viz

// The cloud link of the 3-D tab: the CloudBridge the page reaches under the
// web-channel name "cloudbridge", joined to the page (its scene flows, toasts,
// the scene it replaces or marks saved, through a CloudPageHost) and to the
// window (its Cloud menu, its title).
//
// Threads: GUI thread. Ownership: the link owns its CloudBridge, the page
// host it was given and its adapters; the window outlives it. Errors:
// make_cloud_link throws when the link cannot be built; the tab then runs
// without the cloud.
#pragma once

#include <functional>
#include <memory>

#include "gui/cloud/bridge_cloud.h"
#include "gui/cloud/cloud_bridge.h"

class QObject;

namespace quorvel::gui {
class CloudHandle;
class MotorControlGUI;
}  // namespace quorvel::gui

namespace quorvel::cloud_ui {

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

// The page side of a link: the host its CloudBridge reports to, and how the
// page bridge takes the link's scene-flow side. attach runs once the link is
// built; detach when the link goes.
struct CloudLinkPage {
  std::unique_ptr<CloudPageHost> host;
  std::function<void(BridgeCloud*)> attach;
  std::function<void(BridgeCloud*)> detach;
};

// Builds the cloud link on the page side. The CloudBridge is a child of
// `parent`; the link deletes it first when the link goes first. The window's
// prompter opens the browser and the clipboard.
std::unique_ptr<CloudLink> make_cloud_link(CloudLinkPage page, gui::MotorControlGUI& mw, QObject* parent,
                                           CloudBridgeOptions options = {});

}  // namespace quorvel::cloud_ui

// TabBridge: what the window's handle of the 3-D tab (VizTabLink) asks of
// the page bridge: the state and locale pushes, the scene's title, path and
// changed state, the question before closing, and the cloud link for the
// Cloud menu. The real bridges (bridge_assembly.h) implement it on the
// object that owns the page bridge; the stand-ins have none, and the handle
// then answers as if no scene were open.
//
// Threads: GUI thread. Ownership: the tab owns the object behind it (a child
// of the tab); tab_bridge_of never transfers ownership. Errors: members may
// throw; the window catches.
#pragma once

#include <string>

#include <QObject>

namespace quorvel::gui {
class CloudHandle;
}

namespace quorvel::viz {

class TabBridge {
 public:
  virtual ~TabBridge() = default;
  virtual void push_state() = 0;
  virtual void push_locale(const std::string& lang) = 0;
  // False refuses the window's close.
  virtual bool confirm_discard_on_close() = 0;
  virtual std::string scene_title_name() = 0;
  virtual std::string scene_path() = 0;  // "" when the scene has no file
  // The title's star: true exactly when the close question would ask.
  virtual bool scene_is_dirty() = 0;
  // nullptr when the tab runs without the cloud.
  virtual gui::CloudHandle* cloud_bridge() = 0;
};

// The window side of the page bridge published as "bridge": the real
// bridges are held by an owner that is the bridge's parent and implements
// TabBridge. nullptr for any other object (the stand-ins) or nullptr.
inline TabBridge* tab_bridge_of(QObject* bridge) {
  return bridge ? dynamic_cast<TabBridge*>(bridge->parent()) : nullptr;
}

}  // namespace quorvel::viz

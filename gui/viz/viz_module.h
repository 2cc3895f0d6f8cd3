// The 3-D library (libquorvel_viz_tab): the tab, its page host, its bridges
// and the web engine in one library that the window opens after its first
// paint, on the viz-preload thread, through the one entry point below. The
// program itself never links the web engine, so nothing of it is mapped
// before the window is on screen.
//
// The library is opened once and kept until the process ends (page and
// bridge code may run until exit). The window's side (viz_loader.h) and the
// library share the layers beneath as shared libraries, so both see one
// window, one set of settings and one start-up trace.
//
// Threads: provider() may be called from any thread; the provider's build
// runs on the GUI thread. Errors: none thrown by the entry.
#pragma once

#include <memory>

#include "gui/shell_hooks.h"
#include "gui/viz/viz_graphics.h"

namespace quorvel::viz {

// What the library offers.
class VizModule {
 public:
  virtual ~VizModule() = default;
  // A provider of the program's 3-D tab that fills `link` once the tab is
  // built and reports the page's state through it.
  virtual std::shared_ptr<gui::VizProvider> provider(std::shared_ptr<GraphicsLink> link) const = 0;
};

// The C entry of the library: its one VizModule, alive for the process.
inline constexpr const char* VIZ_MODULE_ENTRY = "quorvel_viz_module";
extern "C" {
using VizModuleEntry = const VizModule*();
}

}  // namespace quorvel::viz

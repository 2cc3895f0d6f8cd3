// The window's side of the 3-D library (viz_module.h): a VizProvider that
// opens the library on the viz-preload thread and asks it for the tab on the
// GUI thread, and the window's graphics actions, which work from the
// window's construction on whether or not the library ever opens.
//
// Threads: preload on the viz-preload thread, build on the GUI thread.
// Ownership: the library, once open, stays loaded until the process ends.
// Errors: a library that does not open or lacks its entry makes preload and
// build throw its SharedLibraryError text, which the window traces and shows
// as the tab's failure; the next provider tries again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/main_window.h"
#include "gui/shell_hooks.h"
#include "gui/viz/viz_graphics.h"

namespace quorvel::viz {

// The library's file names for this system.
std::vector<std::string> viz_module_file_names();
// Where the library is looked for, in order: beside the program, in the
// library folder beside the program's folder (../lib, the install layout and
// the build tree), then the platform's search path.
std::vector<std::string> viz_module_search_paths();

class VizModuleProvider final : public gui::VizProvider {
 public:
  // candidates: the library files to try; empty: viz_module_search_paths().
  explicit VizModuleProvider(std::shared_ptr<GraphicsLink> link, std::vector<std::string> candidates = {});
  // Opens the library and prepares the library's provider.
  void preload() override;
  // The library's provider's GUI-thread start; throws when the library did not open.
  void prepare() override;
  // The library's tab; throws when the library did not open.
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override;

 private:
  // The library's provider; throws the opening error.
  std::shared_ptr<gui::VizProvider> opened();

  std::shared_ptr<GraphicsLink> link_;
  std::vector<std::string> candidates_;
  std::mutex mutex_;
  std::shared_ptr<gui::VizProvider> inner_;
};

// The program's 3-D parts: the library's tab and the window's graphics actions.
void add_viz_module(gui::WindowOptions& options);

}  // namespace quorvel::viz

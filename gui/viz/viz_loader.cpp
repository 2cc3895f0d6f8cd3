/*
 * Opens the 3-D library on first need and forwards the window's provider calls to the provider
 * that library returns. One static module pointer serves the whole process, while each
 * VizModuleProvider keeps its own inner provider. add_viz_module gives one GraphicsLink to both
 * that provider and the graphics actions, which is how the two sides reach each other.
 */
#include "gui/viz/viz_loader.h"

#include <mutex>

#include "common/shared_library.h"
#include "gui/viz/viz_module.h"

namespace quorvel::viz {
namespace {

std::mutex library_mutex;

const VizModule& open_module(const std::vector<std::string>& candidates) {
  static const VizModule* module = nullptr;
  std::lock_guard lock(library_mutex);
  // A throw from open_plugin leaves the pointer null, so the next call tries again; after a
  // success, later candidates are ignored.
  if (!module) module = &open_plugin<VizModule>(candidates, VIZ_MODULE_ENTRY);
  return *module;
}

}  // namespace

std::vector<std::string> viz_module_file_names() { return shared_library_names("quorvel_viz_tab"); }

std::vector<std::string> viz_module_search_paths() {
  // Beside the program, and in the build tree's and the install layout's lib/.
  return SharedLibrary::candidates_near(reinterpret_cast<const void*>(&viz_module_search_paths),
                                        viz_module_file_names(), {"", "../lib"});
}

VizModuleProvider::VizModuleProvider(std::shared_ptr<GraphicsLink> link, std::vector<std::string> candidates)
    : link_(std::move(link)), candidates_(std::move(candidates)) {
  if (candidates_.empty()) candidates_ = viz_module_search_paths();
}

std::shared_ptr<gui::VizProvider> VizModuleProvider::opened() {
  // Held while the library opens, so a call from another thread waits for that result.
  std::lock_guard lock(mutex_);
  if (!inner_) inner_ = open_module(candidates_).provider(link_);
  return inner_;
}

void VizModuleProvider::preload() { opened()->preload(); }

void VizModuleProvider::prepare() { opened()->prepare(); }

std::unique_ptr<gui::VizTabHandle> VizModuleProvider::build(gui::MotorControlGUI& mw) {
  return opened()->build(mw);
}

void add_viz_module(gui::WindowOptions& options) {
  auto link = std::make_shared<GraphicsLink>();
  options.viz = std::make_shared<VizModuleProvider>(link);
  options.graphics = [link](gui::MotorControlGUI& mw) { return std::make_unique<VizGraphics>(mw, link); };
}

}  // namespace quorvel::viz

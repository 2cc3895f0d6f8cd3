#include "gui/viz/viz_loader.h"

#include <filesystem>
#include <optional>

#include "common/shared_library.h"
#include "gui/viz/viz_module.h"

namespace quorvel::viz {
namespace {

std::mutex library_mutex;

// The opened library and its module. Never closed, not even at exit: page
// and bridge code may run until the process ends.
struct Opened {
  SharedLibrary library;
  const VizModule* module;
};
std::optional<Opened>& kept_library() {
  static auto* kept = new std::optional<Opened>();
  return *kept;
}

const VizModule& open_module(const std::vector<std::string>& candidates) {
  std::lock_guard lock(library_mutex);
  if (const auto& kept = kept_library()) return *kept->module;
  SharedLibrary library = SharedLibrary::open_first(candidates);
  const VizModule* module = library.function<VizModuleEntry>(VIZ_MODULE_ENTRY)();
  if (!module) throw SharedLibraryError(library.path(), VIZ_MODULE_ENTRY, "the entry point returned nothing");
  kept_library().emplace(Opened{std::move(library), module});
  return *module;
}

}  // namespace

std::vector<std::string> viz_module_file_names() {
#if defined(_WIN32)
  return {"quorvel_viz_tab.dll", "libquorvel_viz_tab.dll"};
#elif defined(__APPLE__)
  return {"libquorvel_viz_tab.dylib", "libquorvel_viz_tab.so"};
#else
  return {"libquorvel_viz_tab.so"};
#endif
}

std::vector<std::string> viz_module_search_paths() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  const std::string self =
      SharedLibrary::file_containing(reinterpret_cast<const void*>(&viz_module_search_paths));
  const std::vector<std::string> names = viz_module_file_names();
  if (!self.empty()) {
    const fs::path folder = fs::path(self).parent_path();
    for (const fs::path& dir : {folder, folder.parent_path() / "lib"})
      for (const std::string& name : names) paths.push_back((dir / name).string());
  }
  for (const std::string& name : names) paths.push_back(name);
  return paths;
}

VizModuleProvider::VizModuleProvider(std::shared_ptr<GraphicsLink> link, std::vector<std::string> candidates)
    : link_(std::move(link)), candidates_(std::move(candidates)) {
  if (candidates_.empty()) candidates_ = viz_module_search_paths();
}

std::shared_ptr<gui::VizProvider> VizModuleProvider::opened() {
  std::lock_guard lock(mutex_);
  if (!inner_) inner_ = open_module(candidates_).provider(link_);
  return inner_;
}

void VizModuleProvider::preload() { opened()->preload(); }

std::unique_ptr<gui::VizTabHandle> VizModuleProvider::build(gui::MotorControlGUI& mw) { return opened()->build(mw); }

void add_viz_module(gui::WindowOptions& options) {
  auto link = std::make_shared<GraphicsLink>();
  options.viz = std::make_shared<VizModuleProvider>(link);
  options.graphics = [link](gui::MotorControlGUI& mw) { return std::make_unique<VizGraphics>(mw, link); };
}

}  // namespace quorvel::viz

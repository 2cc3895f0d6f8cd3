#include "server/plugin.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/shared_library.h"

namespace quorvel::server {
namespace {

std::vector<std::string> plugin_file_names() {
#if defined(_WIN32)
  return {"valdris.dll", "libvaldris.dll"};
#elif defined(__APPLE__)
  return {"libvaldris.dylib", "libvaldris.so"};
#else
  return {"libvaldris.so"};
#endif
}

std::mutex plugin_mutex;
std::atomic<const Plugin*> loaded{nullptr};
// The opened plug-in. Never closed, not even at exit: code of the plug-in may
// run until the process ends.
std::optional<SharedLibrary>& kept_library() {
  static auto* kept = new std::optional<SharedLibrary>();
  return *kept;
}

}  // namespace

std::vector<std::string> plugin_search_paths() {
  std::vector<std::string> paths;
  const std::string self =
      SharedLibrary::file_containing(reinterpret_cast<const void*>(&plugin_search_paths));
  const std::vector<std::string> names = plugin_file_names();
  if (!self.empty()) {
    const std::filesystem::path folder = std::filesystem::path(self).parent_path();
    for (const std::string& name : names) paths.push_back((folder / name).string());
  }
  for (const std::string& name : names) paths.push_back(name);
  return paths;
}

const Plugin& plugin() {
  if (const Plugin* p = loaded.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(plugin_mutex);
  if (const Plugin* p = loaded.load(std::memory_order_relaxed)) return *p;
  SharedLibrary library = SharedLibrary::open_first(plugin_search_paths());
  const Plugin* p = library.function<PluginEntry>(PLUGIN_ENTRY)();
  if (!p) throw SharedLibraryError(library.path(), PLUGIN_ENTRY, "the entry point returned nothing");
  kept_library().emplace(std::move(library));
  loaded.store(p, std::memory_order_release);
  return *p;
}

bool plugin_loaded() { return loaded.load() != nullptr; }

}  // namespace quorvel::server

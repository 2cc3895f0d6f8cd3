/*
 * Opens the plug-in library on first demand and publishes its object through an atomic pointer,
 * which later calls read without taking the lock.
 */
#include "server/plugin.h"

#include <atomic>
#include <mutex>

#include "common/shared_library.h"

namespace quorvel::server {
namespace {

std::mutex plugin_mutex;
std::atomic<const Plugin*> loaded{nullptr};

}  // namespace

std::vector<std::string> plugin_search_paths() {
  return SharedLibrary::candidates_near(reinterpret_cast<const void*>(&plugin_search_paths),
                                        shared_library_names("valdris"));
}

const Plugin& plugin() {
  if (const Plugin* p = loaded.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(plugin_mutex);
  // Another thread may have opened it while this one waited; relaxed is enough because the mutex
  // already orders the two.
  if (const Plugin* p = loaded.load(std::memory_order_relaxed)) return *p;
  const Plugin& p = open_plugin<Plugin>(plugin_search_paths(), PLUGIN_ENTRY);
  loaded.store(&p, std::memory_order_release);
  return p;
}

bool plugin_loaded() { return loaded.load() != nullptr; }

}  // namespace quorvel::server

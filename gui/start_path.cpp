/*
 * Lists the objects mapped into the process, matches their file names against known prefixes and
 * throws when a heavy part is among them. The matching takes a plain list of paths, so it works on
 * any list as well as the live one.
 */
#include "gui/start_path.h"

#include <link.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "foundation/boot_trace.h"

namespace quorvel::gui::start_path {

std::vector<std::string> mapped_modules() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The main program is usually reported with an empty name and is left out.
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        // A non-zero value would end the walk early.
        return 0;
      },
      &out);
  return out;
}

std::vector<std::string> loaded_heavy_parts(const std::vector<std::string>& modules) {
  const auto mapped = [&](std::span<const std::string_view> marks) {
    return std::any_of(modules.begin(), modules.end(), [&](const std::string& path) {
      const std::string file = std::filesystem::path(path).filename().string();
      // Prefix match, so libvaldris.so.2 matches libvaldris; an empty mark would match every file
      // and is passed over.
      return std::any_of(marks.begin(), marks.end(),
                         [&](std::string_view mark) { return !mark.empty() && file.rfind(mark, 0) == 0; });
    });
  };
  std::vector<std::string> found;
  bool maths_user = mapped(ARRAY_MATHS_FILES);
  for (const auto& part : HEAVY_PARTS) {
    if (!mapped(part.file_marks)) continue;
    found.emplace_back(part.name);
    // The web engine alone does not imply the array maths. With only libvaldris mapped the result
    // is Eigen, valdris, server.
    maths_user |= part.name != "QtWebEngineWidgets";
  }
  if (maths_user) found.insert(found.begin(), std::string(ARRAY_MATHS));
  return found;
}

void check_start_path() {
  if (!boot_trace::enabled()) return;
  boot_trace::mark("gui.main_window imports done");
  const auto loaded = loaded_heavy_parts(mapped_modules());
  std::string list;
  for (const auto& name : loaded) list += (list.empty() ? "" : ", ") + name;
  boot_trace::mark("启动路径泄漏检查: " + (loaded.empty() ? std::string("干净") : "[" + list + "]"));
  if (!loaded.empty())
    throw std::runtime_error("这些模块不该在 gui.main_window 导入完时就已加载: [" + list + "]");
}

}  // namespace quorvel::gui::start_path

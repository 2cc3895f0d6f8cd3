/*
 * Looks for the icon image under a resource directory, by default the application's own.
 */
#include "gui/app_icon.h"

#include <system_error>

#include "foundation/app_paths.h"

namespace quorvel::gui::app_icon {

std::optional<std::filesystem::path> icon_path(const std::filesystem::path& resource_dir) {
  const std::filesystem::path p = resource_dir / "assets" / "logo.png";
  // With ec, a failed lookup means no icon instead of an exception.
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

std::optional<std::filesystem::path> icon_path() { return icon_path(app_paths::resource_dir()); }

}  // namespace quorvel::gui::app_icon

// The application's icon: logo.png in the assets folder of the resource
// directory (packaged) or of the source tree's root (development run).
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::gui::app_icon {

// The icon's path when that file exists.
std::optional<std::filesystem::path> icon_path();
std::optional<std::filesystem::path> icon_path(const std::filesystem::path& resource_dir);

}  // namespace quorvel::gui::app_icon

/*
 * Picks a system's relative resource folder and joins it to a binaries' folder, as text alone.
 */
#include "common/install_layout.h"

namespace quorvel::install_layout {

std::filesystem::path resource_folder_from_binaries(System system) {
  switch (system) {
    case System::macos: return std::filesystem::path("..") / "Resources";
    case System::windows: return ".";
    case System::posix: break;
  }
  return std::filesystem::path("..") / "share" / "Quorvel1";
}

std::filesystem::path resource_dir(const std::filesystem::path& binary_dir, System system) {
  // Folds ".." without reading the disk, so links are not followed: /opt/q/bin gives
  // /opt/q/share/Quorvel1 for posix.
  return (binary_dir / resource_folder_from_binaries(system)).lexically_normal();
}

}  // namespace quorvel::install_layout

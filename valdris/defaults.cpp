#include "valdris/defaults.h"

#include <filesystem>

#include "can/backend.h"
#include "common/shared_library.h"
#include "ik_solver/mervane.h"

namespace quorvel::valdris {

std::shared_ptr<can::PcanBasic> default_pcan_backend() { return can::open_can_backend(); }

namespace {

// The folder of the file this module was loaded from.
std::filesystem::path module_folder() {
  const std::string file = SharedLibrary::file_containing(reinterpret_cast<const void*>(&module_folder));
  if (file.empty()) return {};
  return std::filesystem::path(file).parent_path();
}

}  // namespace

std::shared_ptr<ik_solver::IKFastSolver> default_ik_solver() {
  // The library beside this module in ik_solver/ (a build tree), or in the
  // installed package's resource folder. A missing or unloadable file fails
  // the construction with the loader's text, which names the path.
  const std::filesystem::path here = module_folder();
  const std::filesystem::path path =
      here.empty() ? ik_solver::shipped_library_path() : ik_solver::shipped_library_path(here);
  return std::make_shared<ik_solver::IKFastSolver>(path.string());
}

}  // namespace quorvel::valdris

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
  // Installed: the library sits in ik_solver/ beside this module. A build
  // tree keeps it elsewhere; the binding's own search list finds it there.
  for (const std::string& name : ik_solver::library_names()) {
    const auto installed = module_folder() / "ik_solver" / name;
    std::error_code ec;
    if (std::filesystem::exists(installed, ec))
      return std::make_shared<ik_solver::IKFastSolver>(installed.string());
  }
  return std::make_shared<ik_solver::IKFastSolver>();
}

}  // namespace quorvel::valdris

// Where the installed package puts the program's resource folders (assets,
// web, ik_solver, translations), relative to the folder that holds one of
// its binaries: the program and its libraries and plug-ins. The package
// keeps the program in bin/ and its libraries in lib/ under one prefix, the
// resources in share/Quorvel1/ (on macOS the bundle's Contents/MacOS or
// Contents/Frameworks with Contents/Resources; on Windows everything beside
// the program). A build tree holds no such folder.
//
// No absolute path of the build or source tree is compiled in: an installed
// program finds its files from where its own binaries lie.
//
// Units: none. Threads: pure functions, any thread. Ownership: values only.
// Errors: none.
#pragma once

#include <filesystem>

namespace quorvel::install_layout {

enum class System { macos, windows, posix };  // posix: Linux and other Unix systems

#if defined(_WIN32)
inline constexpr System THIS_SYSTEM = System::windows;
#elif defined(__APPLE__)
inline constexpr System THIS_SYSTEM = System::macos;
#else
inline constexpr System THIS_SYSTEM = System::posix;
#endif

// The resource folder relative to a binaries' folder: "../share/Quorvel1",
// "../Resources" or "." (Windows).
std::filesystem::path resource_folder_from_binaries(System system = THIS_SYSTEM);

// The installed resource folder seen from `binary_dir` (normalised).
std::filesystem::path resource_dir(const std::filesystem::path& binary_dir, System system = THIS_SYSTEM);

}  // namespace quorvel::install_layout

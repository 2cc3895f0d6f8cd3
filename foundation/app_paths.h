// Where the program keeps its settings and state files, and the one-time
// carry-over of settings out of the macOS application bundle.
//
// Nothing here keeps state: every call works its answer out anew. The
// overloads that take a RunLocation exist so that callers (and tests) can ask
// about a layout other than the running process's own.
//
// Test seam: in a development run (a program started from its build tree)
// the environment variable TEST_DATA_DIR_VARIABLE, when set, names the data
// directory instead of the source tree's root, so that test and benchmark
// programs keep their settings and state files out of the checkout. An
// installed program never reads it.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/install_layout.h"

namespace quorvel::app_paths {

using Platform = install_layout::System;

// How and from where the program runs.
struct RunLocation {
  Platform platform = Platform::posix;
  // True for the installed program, false for a run from the build tree.
  bool packaged = false;
  // Directory of the executable (packaged) or the source tree's root.
  std::filesystem::path program_dir;
  // Where the shipped resource folders lie (assets, web, ik_solver,
  // translations); the source tree's root in a development run.
  std::filesystem::path resource_dir;
  // Directory that holds the executable, also in a development run.
  std::filesystem::path executable_dir;
  // The user's home directory.
  std::filesystem::path home;
  // Per-user application data folder on Windows and Linux
  // (%APPDATA%\Quorvel1, $XDG_DATA_HOME/Quorvel1 or ~/.local/share/Quorvel1).
  std::filesystem::path user_data_dir;
  // Whether files can be created in a directory; replaceable for tests.
  std::function<bool(const std::filesystem::path&)> writable;
  // Development runs only: the data directory named by the test seam's
  // variable; empty when it is not set (and always in a packaged run).
  std::filesystem::path test_data_dir;

  // The running process's own location.
  static RunLocation current();
};

// A build tree marks itself with this file at its root: one line, the
// source tree's root. A program that finds it in its own folder or a few
// folders above runs from a build tree (a development run), unless it lies
// in the installed layout (install_layout.h). An installed program holds no
// path of the build or source tree.
inline constexpr const char* DEVELOPMENT_MARK = "quorvel-build-tree.txt";

// The source tree's root named by the mark of the build tree that holds
// `executable_dir` (in it or up to three folders above); nothing when there
// is no readable mark naming an existing folder.
std::optional<std::filesystem::path> development_source_root(const std::filesystem::path& executable_dir);

// The test seam's environment variable (see the top of this file).
inline constexpr const char* TEST_DATA_DIR_VARIABLE = "QUORVEL1_TEST_DATA_DIR";

// Per-user data directory on macOS; "~" stands for the home directory.
inline constexpr std::string_view APP_SUPPORT = "~/Library/Application Support/Quorvel1";

// Settings files carried over from the bundle, in this order.
inline constexpr std::array<std::string_view, 6> MIGRATE_NAMES = {
    "homing_config.json", "default_position_config.json",
    "recent_scenes.json", "gripper_config.json",
    "cloud_config.json",  "viz_ui_prefs.json",
};

// (file name, outcome): "exists", "copied" or "failed: " + the system's error.
using MigrationReport = std::vector<std::pair<std::string, std::string>>;
using LogFn = std::function<void(std::string_view)>;

// The data directory, created when needed. A packaged program keeps its data
// in the per-user directory (APP_SUPPORT on macOS; on Windows and Linux when
// its program directory is not writable); it falls back to the program
// directory when that per-user directory cannot be created. A development
// run keeps it in the program directory (the source tree's root), or in the
// test seam's directory when one is named.
std::filesystem::path data_dir();
std::filesystem::path data_dir(const RunLocation& where);

// The directory holding the executable inside the macOS bundle; none on other
// systems and in a development run.
std::optional<std::filesystem::path> bundle_inner_dir();
std::optional<std::filesystem::path> bundle_inner_dir(const RunLocation& where);

// Copies each settings file of MIGRATE_NAMES that the data directory lacks
// from the bundle's inner directory. Source files are never changed.
MigrationReport migrate_from_bundle(const LogFn& log = {});
MigrationReport migrate_from_bundle(const RunLocation& where, const LogFn& log = {});

// Shorthands of RunLocation::current().
bool is_packaged();
std::filesystem::path program_dir();
std::filesystem::path resource_dir();

// Absolute path of the running executable (empty when it cannot be found).
std::filesystem::path executable_path();

}  // namespace quorvel::app_paths

// Linked into every test and benchmark program: the program's data directory
// is a temporary folder of its own, never the source tree's root where a
// development run keeps its files.
//
// Before main, a fresh folder under the system's temporary directory is
// named by the data directory's test seam (app_paths.h), unless the
// environment names one already (a test that starts the program passes its
// own on to it). At exit the folder is removed, and the program fails when a
// settings or state file in the source tree's root appeared or changed while
// it ran: whatever wrote it bypassed the data directory.
//
// Threads: runs before main and at exit only. Errors: a folder that cannot
// be made leaves the seam unset (the check at exit still runs).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/app_paths.h"

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR names the source tree"
#endif

namespace {

namespace fs = std::filesystem;

// What a development run writes into the source tree's root (.gitignore).
constexpr const char* DATA_FILES[] = {
    "render_config.json",
    "viz_diagnostics.txt",
    "homing_config.json",
    "default_position_config.json",
    "recent_scenes.json",
    "gripper_config.json",
    "viz_ui_prefs.json",
    "cloud_config.json",
    "cloud_cache",
    "update_state.json",
    "update",
    "viz_autosave.qvscene",
    "boot_trace.log",
    "hang_dump.log",
};

// A file's modification time in nanoseconds, nothing when it does not exist.
std::optional<long long> stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

class DataDirGuard {
 public:
  DataDirGuard() {
    for (const char* name : DATA_FILES) before_.push_back(stamp(root_ / name));
    if (const char* named = std::getenv(quorvel::app_paths::TEST_DATA_DIR_VARIABLE); named && *named) return;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvel-data-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return;
    made_ = pattern;
    ::setenv(quorvel::app_paths::TEST_DATA_DIR_VARIABLE, made_.c_str(), 1);
  }
  ~DataDirGuard() {
    if (!made_.empty()) {
      std::error_code ec;
      fs::remove_all(made_, ec);
    }
    bool wrote = false;
    for (std::size_t i = 0; i < before_.size(); ++i) {
      if (stamp(root_ / DATA_FILES[i]) == before_[i]) continue;
      std::fprintf(stderr, "this program wrote %s into the source tree's root %s\n", DATA_FILES[i],
                   root_.c_str());
      wrote = true;
    }
    if (wrote) std::_Exit(1);
  }

 private:
  fs::path root_ = QUORVEL_SOURCE_DIR;
  std::vector<std::optional<long long>> before_;
  fs::path made_;
};

const DataDirGuard guard;

}  // namespace

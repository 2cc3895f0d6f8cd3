/*
 * Finds out where the process runs from, picks the directory for its settings and carries old
 * settings out of a macOS bundle. RunLocation::current gathers the executable's path, the
 * build-tree mark and the environment into one value; data_dir, bundle_inner_dir and
 * migrate_from_bundle then decide from that value and the file system. The overloads and
 * shorthands without a location build a fresh one per call, so they repeat the disk probes. A path
 * that cannot be determined stays empty, and the later choices treat empty as "not available".
 */
#include "foundation/app_paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <unistd.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quorvel::app_paths {
namespace {

// An unset variable and one set to empty text both give an empty path, so callers need to test
// only empty().
fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? fs::path(v) : fs::path();
}

bool default_writable(const fs::path& dir) {
#if defined(_WIN32)
  return _waccess(dir.c_str(), 2) == 0;
#else
  return ::access(dir.c_str(), W_OK) == 0;
#endif
}

fs::path expand_home(std::string_view text, const fs::path& home) {
  if (!text.empty() && text.front() == '~') {
    // The slashes after "~" must go: joining with an absolute right-hand path would discard
    // `home`. With home "/h", "~/a/b" leaves "a/b" and gives "/h/a/b".
    std::string rest(text.substr(1));
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return home / rest;
  }
  return fs::path(std::string(text));
}

// Creates `dir` with its parents; false when the system refuses.
bool ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories returns false without an error for a directory that already exists, so the
  // error code and a second look decide, not its return value.
  return !ec && fs::is_directory(dir, ec);
}

// The returned text goes unchanged into the migration report. The source is read completely before
// the destination is opened, because an empty destination left by a failed read would count as
// "exists" on the next run.
std::string copy_file_bytes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Some standard libraries open a directory as a stream without complaint, so a folder is turned
  // away before that.
  if (fs::is_directory(from, ec))
    return "failed: " + std::error_code(EISDIR, std::generic_category()).message();
  std::ifstream in(from, std::ios::binary);
  if (!in) return "failed: " + std::error_code(errno, std::generic_category()).message();
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return "failed: " + std::error_code(errno, std::generic_category()).message();
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return "failed: " + std::error_code(errno, std::generic_category()).message();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may fail only when they reach the system; without this flush the error would
  // surface in the destructor, where nobody sees it.
  out.flush();
  if (!out) return "failed: " + std::error_code(errno, std::generic_category()).message();
  return "copied";
}

}  // namespace

// Looks in the given folder and its next three parents: from "/b/x/y/bin" that is "/b/x/y/bin",
// "/b/x/y", "/b/x" and "/b". The first mark that opens settles the answer, so a mark naming a
// missing or relative folder ends the search with nothing.
std::optional<fs::path> development_source_root(const fs::path& executable_dir) {
  if (executable_dir.empty()) return std::nullopt;
  fs::path dir = executable_dir;
  for (int up = 0; up <= 3; ++up, dir = dir.parent_path()) {
    std::ifstream in(dir / DEVELOPMENT_MARK);
    if (in) {
      // One short line; a longer file is not a mark of ours.
      std::string line(4096, '\0');
      in.read(line.data(), static_cast<std::streamsize>(line.size()));
      // A file shorter than the buffer sets the stream's fail state, yet gcount still tells how
      // many bytes arrived.
      line.resize(static_cast<std::size_t>(in.gcount()));
      // Cuts at whichever line end comes first, so "/src\r\n" and "/src\n" both give "/src".
      const auto end = line.find_first_of("\r\n");
      if (end != std::string::npos) line.resize(end);
      std::error_code ec;
      const fs::path root(line);
      if (root.is_absolute() && fs::is_directory(root, ec)) return root;
      return std::nullopt;
    }
    // The parent of a file system root is the root itself; going on would test the same folder
    // again.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

fs::path executable_path() {
#if defined(_WIN32)
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // The call returns the length without the terminator, or 0 on failure, which leaves an empty
  // path.
  buf.resize(n);
  return fs::path(buf);
#elif defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer this call only stores the needed size, terminator included; the second call
  // fills the text.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(buf.c_str()), ec);
  return ec ? fs::path(buf.c_str()) : p;
#else
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

RunLocation RunLocation::current() {
  RunLocation r;
#if defined(_WIN32)
  r.platform = Platform::windows;
#elif defined(__APPLE__)
  r.platform = Platform::macos;
#else
  r.platform = Platform::posix;
#endif
  // If the executable cannot be found, its directory is empty, no mark is searched for, and the
  // run counts as packaged.
  const fs::path exe = executable_path();
  r.executable_dir = exe.parent_path();
  const fs::path installed_resources = install_layout::resource_dir(r.executable_dir, r.platform);
  std::error_code ec;
  // A program started from its build tree is a development run; one in the
  // installed layout is packaged wherever it lies.
  const std::optional<fs::path> source_root =
      r.platform != Platform::windows && fs::is_directory(installed_resources, ec)
          ? std::nullopt
          : development_source_root(r.executable_dir);
  r.packaged = !source_root;
  if (r.packaged) {
    r.program_dir = r.executable_dir;
    r.resource_dir = r.platform == Platform::windows ? r.executable_dir : installed_resources;
  } else {
    r.program_dir = *source_root;
    r.resource_dir = *source_root;
    r.test_data_dir = env_path(TEST_DATA_DIR_VARIABLE);
  }
#if defined(_WIN32)
  r.home = env_path("USERPROFILE");
  const fs::path appdata = env_path("APPDATA");
  r.user_data_dir = appdata.empty() ? fs::path() : appdata / "Quorvel1";
#else
  r.home = env_path("HOME");
  const fs::path xdg = env_path("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules demand, and the folder
  // under the home directory is used. With no home either, user_data_dir stays empty and data_dir
  // settles on the program directory.
  if (!xdg.empty() && xdg.is_absolute()) {
    r.user_data_dir = xdg / "Quorvel1";
  } else if (!r.home.empty()) {
    r.user_data_dir = r.home / ".local" / "share" / "Quorvel1";
  }
#endif
  r.writable = default_writable;
  return r;
}

fs::path data_dir(const RunLocation& where) {
  if (!where.packaged) {
    // A named directory that cannot be created is passed over in favour of the source root.
    if (!where.test_data_dir.empty() && ensure_dir(where.test_data_dir)) return where.test_data_dir;
    return where.program_dir;
  }
  fs::path per_user;
  if (where.platform == Platform::macos) {
    per_user = expand_home(APP_SUPPORT, where.home);
  } else {
    // An installed program usually cannot write beside its executable; its
    // settings then live in the user's own data folder.
    const auto& writable = where.writable ? where.writable : default_writable;
    // Writability is asked first, so an installation in a writable folder keeps its data beside
    // the executable even when a per-user folder is available.
    if (writable(where.program_dir) || where.user_data_dir.empty()) return where.program_dir;
    per_user = where.user_data_dir;
  }
  return ensure_dir(per_user) ? per_user : where.program_dir;
}

fs::path data_dir() { return data_dir(RunLocation::current()); }

std::optional<fs::path> bundle_inner_dir(const RunLocation& where) {
  if (where.platform == Platform::macos && where.packaged) return where.executable_dir;
  return std::nullopt;
}

std::optional<fs::path> bundle_inner_dir() { return bundle_inner_dir(RunLocation::current()); }

MigrationReport migrate_from_bundle(const RunLocation& where, const LogFn& log) {
  MigrationReport report;
  const auto inner = bundle_inner_dir(where);
  if (!inner) return report;
  // This call also creates the directory, so the copies below have a place to go.
  const fs::path data = data_dir(where);
  std::error_code ec;
  // data_dir can fall back to the program directory, which is the bundle's inner directory in a
  // location made by current(). Source and destination would then be the same files, so there is
  // nothing to carry over.
  if (fs::absolute(*inner, ec).lexically_normal() == fs::absolute(data, ec).lexically_normal()) {
    return report;
  }
  for (std::string_view name_view : MIGRATE_NAMES) {
    const std::string name(name_view);
    const fs::path dest = data / name;
    // An existing destination wins over the bundle's copy, so a repeated run does not overwrite
    // settings changed since the first one.
    if (fs::exists(dest, ec)) {
      report.emplace_back(name, "exists");
      continue;
    }
    const fs::path src = *inner / name;
    // A name found in neither place leaves no entry in the report.
    if (!fs::exists(src, ec)) continue;
    std::string outcome = copy_file_bytes(src, dest);
    if (log) log("config migrate: " + name + " " + outcome);
    report.emplace_back(name, std::move(outcome));
  }
  return report;
}

MigrationReport migrate_from_bundle(const LogFn& log) {
  return migrate_from_bundle(RunLocation::current(), log);
}

bool is_packaged() { return RunLocation::current().packaged; }
fs::path program_dir() { return RunLocation::current().program_dir; }
fs::path resource_dir() { return RunLocation::current().resource_dir; }

}  // namespace quorvel::app_paths

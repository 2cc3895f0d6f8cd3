/*
 * Replaces a file by writing a uniquely named temporary beside it, flushing and closing that, and
 * renaming it over the target, in this order. The POSIX and Windows versions of
 * write_file_atomically share temporary_beside; the POSIX one also clears leftovers of dead
 * writers first and syncs the folder last. A step that fails before or at the rename removes the
 * temporary and throws. No lock is taken: writers of the same target work on separate temporaries,
 * and the last rename wins.
 */
#include "foundation/atomic_file.h"

#include "foundation/fd_io.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quorvel {
namespace {

// Takes errno values, hence the generic category; the Windows writer has its own helper for system
// error codes.
[[noreturn, maybe_unused]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The temporary lies in the target's folder because a rename replaces atomically only within one
// file system. The process id separates processes and the counter separates calls within one:
// "a.json.tmp812_0", then "a.json.tmp812_1".
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  const auto pid = ::_getpid();  // each writer's own name, as on other systems
#else
  const auto pid = ::getpid();
#endif
  return path.parent_path() / (path.filename().string() + ".tmp" + std::to_string(pid) + "_" +
                               std::to_string(counter.fetch_add(1)));
}

#if !defined(_WIN32)
// The writer's process id in a temporary file's name after "<name>.tmp":
// "<pid>_<n>" as temporary_beside makes it; nothing for any other name.
std::optional<pid_t> writer_of(std::string_view rest) {
  long long pid = 0, n = 0;
  const char* end = rest.data() + rest.size();
  const auto [after_pid, pid_err] = std::from_chars(rest.data(), end, pid);
  // Zero and negative ids are refused because kill would address process groups with them. "812_3"
  // passes, while "812" and "_3" do not.
  if (pid_err != std::errc() || pid <= 0 || after_pid == end || *after_pid != '_') return std::nullopt;
  const auto [after_n, n_err] = std::from_chars(after_pid + 1, end, n);
  // Requires the number to end the name, so "812_3x" is left alone, and the id to survive the
  // conversion to pid_t unchanged.
  if (n_err != std::errc() || after_n != end || pid != static_cast<pid_t>(pid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the temporary files of `path` that writers killed mid-write left
// behind: those of processes that no longer run. Temporaries of this
// process, and of any process that still runs, may be in use and stay.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp";
  // A bare file name has an empty parent path, which cannot be opened as a folder.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  // An error while listing just ends the sweep; the write itself goes ahead.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = writer_of(std::string_view(name).substr(prefix.size()));
    if (!pid || *pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. A refusal for lack of
    // permission means it does, so only ESRCH allows removal.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

// Makes a rename in the folder of `path` durable. Best effort: by now the new
// content is in place, and some file systems cannot sync a folder.
void sync_folder(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

}  // namespace

#if defined(_WIN32)
void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned) {
  const fs::path tmp = temporary_beside(path);
  const auto system_fail = [&](const char* what, DWORD err) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(err), std::system_category()));
  };
  // CREATE_NEW fails on an existing name instead of taking it over, and share mode 0 keeps others
  // from opening the file while it is written.
  const HANDLE file =
      ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) system_fail("cannot write", ::GetLastError());
  const auto abandon = [&](const char* what) {
    // Read first, since closing and deleting can overwrite the last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    ::DeleteFileW(tmp.c_str());
    system_fail(what, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    // Zero bytes written counts as failure, or the loop would never advance.
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      abandon("cannot write");
    }
    done += written;
  }
  if (!::FlushFileBuffers(file)) abandon("cannot flush");
  if (!::CloseHandle(file)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    system_fail("cannot write", err);
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    system_fail("cannot replace", err);
  }
}
#else
void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  remove_stale_temporaries(path);
  const fs::path tmp = temporary_beside(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) fail("cannot write", path, errno);
  // The error arrives as an argument, evaluated before close and unlink can change errno.
  auto abandon = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(what, path, err);
  };
  if (!write_fully(fd, bytes)) abandon("cannot write", errno);
  // Must come before the rename: otherwise the new name could reach the disk ahead of the data,
  // and a power loss could leave an empty or partial target.
  if (::fsync(fd) != 0) abandon("cannot flush", errno);
  // close can still report a delayed write error. The descriptor must not be closed again, so
  // abandon is not used here.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot replace", path, err);
  }
  sync_folder(path);
}
#endif

}  // namespace quorvel

#include "foundation/atomic_file.h"

#include "foundation/fd_io.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quorvel {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  const auto pid = 0;
#else
  const auto pid = ::getpid();
#endif
  return path.parent_path() / (path.filename().string() + ".tmp" + std::to_string(pid) + "_" +
                               std::to_string(counter.fetch_add(1)));
}

}  // namespace

#if defined(_WIN32)
void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned) {
  const fs::path tmp = temporary_beside(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      fail("cannot write", path, EIO);
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace", path, ec);
  }
}
#else
void write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path tmp = temporary_beside(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) fail("cannot write", path, errno);
  auto abandon = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(what, path, err);
  };
  if (!write_fully(fd, bytes)) abandon("cannot write", errno);
  if (::fsync(fd) != 0) abandon("cannot flush", errno);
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
}
#endif

}  // namespace quorvel

/*
 * Writes whole buffers to a descriptor despite short writes, and formats local times.
 */
#include "foundation/fd_io.h"

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quorvel {

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#if defined(_WIN32)
    const auto n = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    const auto n = ::write(fd, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take just part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  // strftime returns 0 when the text does not fit, giving an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace quorvel

// Small helpers over the operating system's file descriptors and clock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quorvel {

// Writes all of bytes to fd, going on after interruptions. False (with
// errno set) when the system refuses.
bool write_fully(int fd, std::string_view bytes);

// The local time of t formatted by strftime's format (at most 63
// characters). Safe from any thread: the platform's re-entrant conversion
// (localtime_r, or localtime_s on Windows) is used.
std::string local_time_text(std::time_t t, const char* format);

}  // namespace quorvel

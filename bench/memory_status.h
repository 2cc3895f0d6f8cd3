// Resident memory of the benchmark's own process, read from
// /proc/self/status (Linux; 0 elsewhere), in MiB: now and the peak since the
// start or since the last reset of the peak.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvel::bench {

// A "VmRSS:"-style line of /proc/self/status in MiB; 0 where there is none.
inline double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}

inline double rss_mib() { return status_mib("VmRSS:"); }
inline double peak_rss_mib() { return status_mib("VmHWM:"); }

// Starts the peak over from the memory resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quorvel::bench

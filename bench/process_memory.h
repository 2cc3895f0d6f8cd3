// For the benchmarks of hostile inputs: the peak resident memory of this
// process, and its reset, so that each benchmark reports its own peak.
//
// Units: MiB. Threads: any (the peak is the process's). Errors: where the
// kernel does not offer them, the peak reads 0 and the reset does nothing.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::bench {

// The high-water mark of the resident set since the process started or the
// last reset_peak_memory.
inline double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word != "VmHWM:") continue;
    double kib = 0;
    status >> kib;
    return kib / 1024.0;
  }
  return 0;
}

// Lowers the high-water mark to the memory resident now.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quorvel::bench

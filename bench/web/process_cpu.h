// For the page benchmarks: the CPU used by this process and the processes
// it started (the web engine's renderer and GPU processes), and a display
// with OpenGL for WebGL (the benchmark runs itself again under Xvfb when
// there is none).
//
// Threads: any. Errors: a process that ends while it is read counts nothing;
// CPU is only compared for processes that exist at both readings.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/gui/viz/engine_display.h"

namespace quorvel::bench {

// The fields of /proc/<pid>/stat after the command name (state is field 0),
// none when the process has ended.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::string s;
  try {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    s.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {  // the process ended while it was read
    return {};
  }
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  return fields;
}

// Clock ticks of CPU used by one process (utime and stime, fields 11 and 12).
inline long long cpu_ticks_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 12 ? std::stoll(fields[11]) + std::stoll(fields[12]) : 0;
}

inline pid_t parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : 0;
}

// CPU ticks of this process and of each of its descendants (the web engine's
// renderer and GPU processes), keyed by pid and start time (field 19), so a
// reused pid counts as another process.
using TreeTicks = std::map<std::pair<pid_t, long long>, long long>;

inline TreeTicks tree_snapshot() {
  TreeTicks out;
  const pid_t self = getpid();
  const auto add = [&out](pid_t pid) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 19)
      out[{pid, std::stoll(fields[19])}] = std::stoll(fields[11]) + std::stoll(fields[12]);
  };
  add(self);
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 6; p = parent_of(p), ++hops) {
      if (p == self) {
        add(pid);
        break;
      }
    }
  }
  closedir(d);
  return out;
}

// Ticks used between two snapshots by the processes present in both: one
// that ended (an earlier benchmark's engine processes) or started in between
// is left out, so the difference is never negative.
inline long long ticks_between(const TreeTicks& before, const TreeTicks& after) {
  long long total = 0;
  for (const auto& [process, ticks] : after) {
    const auto it = before.find(process);
    if (it != before.end() && ticks >= it->second) total += ticks - it->second;
  }
  return total;
}

}  // namespace quorvel::bench

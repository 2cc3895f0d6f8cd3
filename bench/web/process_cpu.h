// For the page benchmarks: the CPU used by this process and the processes
// it started (the web engine's renderer and GPU processes), and a display
// with OpenGL for WebGL (the benchmark runs itself again under Xvfb when
// there is none).
//
// Threads: any. Errors: a process that ends while it is read counts nothing.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/gui/viz/engine_display.h"

namespace quorvel::bench {

// Clock ticks of CPU used by this process's descendants (the web engine's
// renderer and GPU processes) and by this process.
inline long long cpu_ticks_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  // after the name: state(0) ppid(1) ... utime(11) stime(12)
  return fields.size() > 12 ? std::stoll(fields[11]) + std::stoll(fields[12]) : 0;
}

inline pid_t parent_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string st;
  pid_t ppid = 0;
  in >> st >> ppid;
  return ppid;
}

inline long long tree_ticks() {
  const pid_t self = getpid();
  long long total = cpu_ticks_of(self);
  DIR* d = opendir("/proc");
  if (!d) return total;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 6; p = parent_of(p), ++hops) {
      if (p == self) {
        total += cpu_ticks_of(pid);
        break;
      }
    }
  }
  closedir(d);
  return total;
}

}  // namespace quorvel::bench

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
      if (p == self) { total += cpu_ticks_of(pid); break; }
    }
  }
  closedir(d);
  return total;
}

// Makes sure the web engine gets a display with OpenGL and a GPU blocklist
// override for Mesa's software rasteriser: without a display, runs the
// program again under xvfb-run (false only when that fails).
inline bool webgl_display(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("QUORVEL_BENCH_UNDER_XVFB")) {
    setenv("QUORVEL_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1600x1000x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    perror("xvfb-run");
    return false;
  }
  unsetenv("QT_QPA_OFFSCREEN_NO_GLX");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  const std::string flags = std::string("--ignore-gpu-blocklist ") + (std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "");
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  return true;
}

}  // namespace quorvel::bench

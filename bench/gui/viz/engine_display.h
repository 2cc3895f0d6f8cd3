// The display the web engine's benchmarks need: a benchmark started without
// one runs itself again under xvfb-run, with OpenGL and the GPU blocklist
// override for Mesa's software rasteriser.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace quorvel::bench {

// Makes sure the web engine gets a display with OpenGL and a GPU blocklist
// override for Mesa's software rasteriser: without a display, runs the
// program again under xvfb-run (false only when that fails).
inline bool webgl_display(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("QUORVEL_BENCH_UNDER_XVFB")) {
    setenv("QUORVEL_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"), const_cast<char*>("-screen 0 1600x1000x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    perror("xvfb-run");
    return false;
  }
  unsetenv("QT_QPA_OFFSCREEN_NO_GLX");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  const std::string flags =
      std::string("--ignore-gpu-blocklist ") +
      (std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "");
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  return true;
}

// The main of a benchmark program on the web engine.
inline int engine_benchmarks_main(int argc, char** argv) {
  if (!webgl_display(argc, argv)) return 1;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvel::bench

// The start-path check, and the start-up order as the trace shows it.
#include "gui/start_path.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/foundation/temp_dir.h"

namespace quorvel::gui::start_path {
namespace {

TEST(StartPath, NamesTheHeavyPartsAmongTheMappedFiles) {
  using V = std::vector<std::string>;
  struct Case {
    V modules;
    V parts;
  } cases[] = {
      {{"/usr/lib/libQt5Widgets.so.5", "/lib/libc.so.6"}, {}},
      {{"/usr/lib/x86_64-linux-gnu/libQt5WebEngineWidgets.so.5"}, {"QtWebEngineWidgets"}},
      {{"/b/lib/libvaldris.so"}, {"Eigen", "valdris", "server"}},
      {{"/b/lib/libquorvel_viz_window.so", "/b/lib/libquorvel_server.so"}, {}},
      {{"/b/lib/libquorvel_gui.so", "/b/lib/libquorvel_viz_tab.so"}, {"Eigen", "gui.viz"}},
      {{"/b/lib/notlibvaldris.so"}, {}},
      {{"/b/lib/libquorvel_kinematics.so", "/b/lib/libquorvel_ik_solver.so"}, {"Eigen"}},
      {{"/b/lib/libquorvel_robot_model.so"}, {"Eigen"}},
      {{"/b/lib/libquorvel_valdris.so"}, {"Eigen", "valdris"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parts, loaded_heavy_parts(c.modules));
}

TEST(StartPath, SeesALibraryOnceItIsMapped) {
  EXPECT_EQ(std::vector<std::string>{}, loaded_heavy_parts(mapped_modules()));
  void* h = ::dlopen("libQt5WebEngineWidgets.so.5", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(nullptr, h) << ::dlerror();
  EXPECT_EQ(std::vector<std::string>{"QtWebEngineWidgets"}, loaded_heavy_parts(mapped_modules()));
}

// Runs a program with the trace on until the trace shows `until` (or the
// program ends); its standard error and exit status. The render mode is
// forced to "auto": a development run keeps its settings in the source tree,
// where another run may have stored a mode.
struct ShellRun {
  std::string err;
  int status = -1;  // exit code, or -1 when it was stopped after the first paint
};

ShellRun run_program(const char* program, const std::vector<std::string>& env, bool close_stdout = false,
                     const char* until = "FIRST PAINT", int wait_ms = 30000) {
  testing::TempDir dir;
  const std::string err_path = (dir / "stderr.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::setenv("QUORVEL1_BOOT_TRACE", (dir / "trace.log").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("QUORVEL1_GL", "auto", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (!::freopen(err_path.c_str(), "w", stderr)) ::_exit(126);
    if (close_stdout) ::close(STDOUT_FILENO);
    ::execl(program, program, nullptr);
    ::_exit(127);
  }
  ShellRun r;
  auto read_err = [&] {
    std::ifstream in(err_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  for (int i = 0; i < wait_ms / 10; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      r.err = read_err();
      return r;
    }
    if (read_err().find(until) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (std::string_view(until) == "FIRST PAINT") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  r.err = read_err();
  return r;
}

ShellRun run_shell(const std::vector<std::string>& env, bool close_stdout = false) {
  return run_program(QUORVEL_SHELL_PROGRAM, env, close_stdout);
}

TEST(StartUp, TraceShowsTheStartInOrderWithACleanStartPath) {
  const ShellRun r = run_shell({});
  ASSERT_EQ(-1, r.status) << r.err;
  const char* order[] = {
      "gui.main_window imports done",
      "启动路径泄漏检查: 干净",
      "QApplication created",
      "看门狗启动",
      "BasicControlTab built",
      "window shown",
      "回零参数 [",
      "MotorControlGUI 构造完成",
      "FIRST PAINT (用户看到界面)",
  };
  std::size_t at = 0;
  for (const char* line : order) {
    const auto found = r.err.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "\n" << r.err;
    at = found;
  }
  EXPECT_EQ(std::string::npos, r.err.find("渲染模式 ")) << "auto mode traces no render line";
}

// The program itself links only the server's interfaces and the plug-in's
// loader: the controller and the server are not mapped before the first
// Start. The 3-D library (and with it the web engine) is opened after the
// first paint, on the preload thread, and the tab is built from it.
TEST(StartUp, TheProgramPaintsWithACleanStartPathThenBuildsThe3DTab) {
  const ShellRun r = run_program(QUORVEL_PROGRAM, {"QUORVEL1_CAN=sim"}, false, "viz: constructed");
  ASSERT_EQ(-1, r.status) << r.err;
  const char* order[] = {"启动路径泄漏检查: 干净", "FIRST PAINT (用户看到界面)", "viz: 预热完成（后台线程）",
                         "viz: import done", "viz: constructed"};
  std::size_t at = 0;
  for (const char* line : order) {
    const auto found = r.err.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "\n" << r.err;
    at = found;
  }
  EXPECT_EQ(std::string::npos, r.err.find("预热失败")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("构建失败")) << r.err;
}

// What the loader maps when the program starts (its linked libraries, before
// any of its code runs) holds none of the parts opened at first use: the
// array maths and its users, the controller and its planning, the teach
// maths and the executors, the robot model, the web engine, the 3-D tab.
TEST(StartUp, TheProgramLinksNoneOfThePartsOpenedAtFirstUse) {
  testing::TempDir dir;
  const std::string out_path = (dir / "libs.txt").string();
  const std::string command =
      "LD_TRACE_LOADED_OBJECTS=1 '" + std::string(QUORVEL_PROGRAM) + "' > '" + out_path + "' 2>&1";
  ASSERT_EQ(0, std::system(command.c_str()));
  std::ifstream in(out_path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string libs = s.str();
  ASSERT_NE(std::string::npos, libs.find("libquorvel_gui")) << libs;
  for (const char* part : {"libquorvel_kinematics", "libquorvel_ik_solver", "libquorvel_valdris",
                           "libvaldris", "libquorvel_documents", "libquorvel_execution",
                           "libquorvel_robot_model", "libQt5WebEngine", "libquorvel_viz_tab"}) {
    EXPECT_EQ(std::string::npos, libs.find(part)) << part << " is linked:\n" << libs;
  }
}

TEST(StartUp, AStartWithoutStandardOutputRunsNormally) {
  const ShellRun r = run_shell({}, true);
  EXPECT_EQ(-1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("FIRST PAINT")) << r.err;
}

TEST(StartUp, AHeavyPartMappedBeforeTheWindowStopsTheStart) {
  // A sanitizer build accepts a preloaded library only when told to.
  const ShellRun r =
      run_shell({"LD_PRELOAD=libQt5WebEngineWidgets.so.5", "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("这些模块不该在 gui.main_window 导入完时就已加载: [QtWebEngineWidgets]"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("QApplication created"));
}

TEST(StartUp, WithoutTheTraceNothingIsTracedAndTheCheckDoesNotRun) {
  testing::TempDir dir;
  const std::string err_path = (dir / "stderr.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("QUORVEL1_BOOT_TRACE");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("LD_PRELOAD", "libQt5WebEngineWidgets.so.5", 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    if (!::freopen(err_path.c_str(), "w", stderr)) ::_exit(126);
    ::execl(QUORVEL_SHELL_PROGRAM, QUORVEL_SHELL_PROGRAM, nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int st = 0;
  EXPECT_EQ(0, ::waitpid(pid, &st, WNOHANG)) << "still running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::ifstream in(err_path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(std::string::npos, s.str().find("gui.main_window imports done")) << s.str();
}

}  // namespace
}  // namespace quorvel::gui::start_path

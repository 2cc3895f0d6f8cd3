// The start-up sequence: fixes what must be fixed before Qt starts (settings
// carried over from the bundle, the web engine's flags, the render mode,
// the application's identity), creates the application, starts the start-up
// diagnostics, builds the main window and runs the event loop.
#include "gui/app_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#ifdef _WIN32
// SetCurrentProcessExplicitAppUserModelID: shell32, Windows 7 and later.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shobjidl.h>
#endif

#include <QApplication>
#include <QIcon>

#include "common/console.h"
#include "common/heap_reuse.h"
#include "foundation/app_paths.h"
#include "foundation/boot_trace.h"
#include "gui/app_icon.h"
#include "gui/exit_signals.h"
#include "gui/launch_environment.h"
#include "gui/main_window.h"
#include "gui/qt_i18n.h"
#include "gui/render_config.h"
#include "gui/stall_watch.h"
#include "gui/start_path.h"

namespace {

// A windowed launch may have no standard output: printed text then goes
// nowhere until the window's log stream takes descriptor 1 over.
void ensure_stdout() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) != -1) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0 && null != STDOUT_FILENO) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

#ifdef _WIN32
// The program's own application id: the taskbar groups its windows, and
// pins them, under it rather than under the executable's path.
constexpr wchar_t APP_USER_MODEL_ID[] = L"com.example.quorvel1.Quorvel1Controller";

// Errors are ignored: without the id the taskbar falls back on the path.
void set_app_user_model_id() { (void)::SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID); }
#endif

}  // namespace

namespace quorvel::gui {

int run_program(int argc, char** argv, ProgramParts parts) {
  // Before anything below sets variables for this run: a restart of the
  // program starts from this environment again.
  record_launch_environment();
  start_path::check_start_path();

  try {
    app_paths::migrate_from_bundle([](std::string_view line) { print_line(line); });
  } catch (...) {
  }
  if (!std::getenv(render_config::CHROMIUM_FLAGS_VARIABLE))
    qputenv(render_config::CHROMIUM_FLAGS_VARIABLE, "--disable-gpu-vsync --disable-gpu-shader-disk-cache");
  if (app_paths::is_packaged()) qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");

#ifdef __linux__
  render_config::leave_out_sandbox_for_root(::geteuid() == 0);
#endif
  const std::string mode = render_config::load_render_mode();
  render_config::apply_to_qt(mode);
  startup_gl() = {mode, render_config::mode_source()};

  QCoreApplication::setOrganizationName(QStringLiteral("Quorvel1"));
  QCoreApplication::setApplicationName(QStringLiteral("Quorvel1Controller"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#ifdef _WIN32
  set_app_user_model_id();
#endif

  if (parts.cleanup_update_leftovers) {
    try {
      parts.cleanup_update_leftovers();
    } catch (...) {
    }
  }

  QApplication app(argc, argv);
  boot_trace::mark("QApplication created");
  qt_i18n::apply("zh");
  start_stall_watch();
  boot_trace::start_hang_dump();
  if (const auto icon = app_icon::icon_path())
    app.setWindowIcon(QIcon(QString::fromStdString(icon->string())));

  // A termination signal before the window exists ends the event loop as
  // soon as it runs; afterwards it ends the program through the window.
  MotorControlGUI* window_ptr = nullptr;
  ExitSignals exit_signals([&window_ptr] {
    if (window_ptr) {
      window_ptr->end_without_questions();
    } else {
      QCoreApplication::quit();
    }
  });
  WindowOptions options;
  options.make_link = std::move(parts.make_link);
  if (parts.window_parts) parts.window_parts(options);
  MotorControlGUI window(std::move(options));
  window_ptr = &window;
  return app.exec();
}

int program_main(int argc, char** argv, ProgramParts parts) {
  keep_large_blocks_for_reuse();  // before any thread starts
  ensure_stdout();
  write_printed_lines_on_crash();
  try {
    return run_program(argc, argv, std::move(parts));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvel1: %s\n", e.what());
    return 1;
  }
}

}  // namespace quorvel::gui

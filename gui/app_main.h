// The program's start-up sequence, shared by the program and by the builds
// that measure or test it with another server link.
#pragma once

#include <functional>
#include <memory>

#include "gui/main_window.h"
#include "gui/server_link.h"

namespace quorvel::gui {

// What the program plugs into its start: the server link and the parts the
// window reaches in later subsystems (WindowOptions' factories), and the
// update clean-up that runs before the application exists. Empty members do
// nothing.
struct ProgramParts {
  std::function<std::unique_ptr<ServerLink>()> make_link;
  // Fills in the window's providers (3-D tab, update, run, graphics actions).
  std::function<void(WindowOptions&)> window_parts;
  // Removes the leftovers of an installed update; errors are ignored.
  std::function<void()> cleanup_update_leftovers;
};

// Prepares the environment, creates the application, builds the main window
// and runs the event loop; its exit code. Throws when the start-path check,
// the render mode or the application fails.
int run_program(int argc, char** argv, ProgramParts parts);

// The same, catching what run_program throws: the message goes to standard
// error and the result is 1. A missing standard output is replaced first.
int program_main(int argc, char** argv, ProgramParts parts);

}  // namespace quorvel::gui

// The program's start-up sequence, shared by the program and by the builds
// that measure or test it with another server link.
#pragma once

#include <functional>
#include <memory>

#include "gui/server_link.h"

namespace quorvel::gui {

// Prepares the environment, creates the application, builds the main window
// with links made by make_link and runs the event loop; its exit code.
// Throws when the start-path check, the render mode or the application fails.
int run_program(int argc, char** argv, std::function<std::unique_ptr<ServerLink>()> make_link);

// The same, catching what run_program throws: the message goes to standard
// error and the result is 1. A missing standard output is replaced first.
int program_main(int argc, char** argv, std::function<std::unique_ptr<ServerLink>()> make_link);

}  // namespace quorvel::gui

// Quorvel1: the window on the control server.
#include "gui/app_main.h"
#include "gui/controller_link.h"

int main(int argc, char** argv) {
  quorvel::gui::ProgramParts parts;
  parts.make_link = [] { return std::make_unique<quorvel::gui::ControllerServerLink>(); };
  return quorvel::gui::program_main(argc, argv, std::move(parts));
}

// Quorvel1: the window on the control server.
#include "gui/app_main.h"
#include "gui/controller_link.h"

int main(int argc, char** argv) {
  return quorvel::gui::program_main(
      argc, argv, [] { return std::make_unique<quorvel::gui::ControllerServerLink>(); });
}

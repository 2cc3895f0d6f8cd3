// Quorvel1: the window on the control server.
#include "gui/app_main.h"
#include "gui/controller_link.h"
#include "gui/update_wiring.h"
#include "gui/viz/run_actions.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  quorvel::gui::ProgramParts parts;
  parts.make_link = [] { return std::make_unique<quorvel::gui::ControllerServerLink>(); };
  parts.window_parts = [](quorvel::gui::WindowOptions& options) {
    options.updates = quorvel::gui::update_actions_factory();
    options.runs = [](quorvel::gui::MotorControlGUI& mw) -> std::unique_ptr<quorvel::gui::RunActions> {
      return std::make_unique<quorvel::gui::viz::WindowRunActions>(mw);
    };
  };
  parts.cleanup_update_leftovers = [] { quorvel::updater::startup_cleanup(); };
  return quorvel::gui::program_main(argc, argv, std::move(parts));
}

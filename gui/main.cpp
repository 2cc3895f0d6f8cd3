// Quorvel1: the window on the control server.
#include "gui/app_main.h"
#include "gui/controller_link.h"
#include "gui/update_wiring.h"
#include "gui/viz/viz_loader.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  quorvel::gui::ProgramParts parts;
  parts.make_link = [] { return std::make_unique<quorvel::gui::ControllerServerLink>(); };
  parts.window_parts = [](quorvel::gui::WindowOptions& options) {
    options.updates = quorvel::gui::update_actions_factory();
    // The 3-D library brings the run and teach actions when it opens.
    quorvel::viz::add_viz_module(options);  // options.viz, options.graphics
  };
  parts.cleanup_update_leftovers = [] { quorvel::updater::startup_cleanup(); };
  return quorvel::gui::program_main(argc, argv, std::move(parts));
}

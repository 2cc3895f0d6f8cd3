// The tab and the window's graphics actions wired in one process, without
// opening the 3-D library: what tests and benchmarks of the whole 3-D side
// build the window with.
#include "gui/viz/viz_provider.h"

namespace quorvel::viz {

std::shared_ptr<VizParts> add_viz_parts(gui::WindowOptions& options, std::shared_ptr<VizParts> parts) {
  if (!parts) parts = std::make_shared<VizParts>();
  options.viz = std::make_shared<VizHostProvider>(parts);
  options.graphics = [link = parts->link](gui::MotorControlGUI& mw) {
    return std::make_unique<VizGraphics>(mw, link);
  };
  return parts;
}

}  // namespace quorvel::viz

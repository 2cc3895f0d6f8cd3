// The 3-D library's entry: the program's tab with its page host objects.
#include "gui/viz/viz_module.h"

#include "gui/main_window.h"
#include "gui/runs/run_actions.h"
#include "gui/viz/bridge_adapters.h"
#include "gui/viz/bridge_wiring.h"
#include "gui/viz/viz_provider.h"

#if defined(_WIN32)
#define QUORVEL_VIZ_EXPORT extern "C" __declspec(dllexport)
#else
#define QUORVEL_VIZ_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace quorvel::viz {
namespace {

// The page's host objects ("bridge", "cloudbridge") of the program's tab for
// a window: the one place the program chooses them.
BridgeFactory program_bridges(gui::MotorControlGUI& mw) {
  use_asset_places();
  mw.adopt_run_actions([](gui::MotorControlGUI& w) { return std::make_unique<runs::WindowRunActions>(w); });
  return real_bridges(mw);
}

class ProgramModule final : public VizModule {
 public:
  std::shared_ptr<gui::VizProvider> provider(std::shared_ptr<GraphicsLink> link) const override {
    auto parts = std::make_shared<VizParts>();
    parts->link = std::move(link);
    parts->make_bridges = program_bridges;
    return std::make_shared<VizHostProvider>(std::move(parts));
  }
};

}  // namespace
}  // namespace quorvel::viz

QUORVEL_VIZ_EXPORT const quorvel::viz::VizModule* quorvel_viz_module() {
  static const auto* module = new quorvel::viz::ProgramModule;  // alive until the process ends
  return module;
}

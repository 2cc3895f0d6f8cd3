// The 3-D workspace as the main window's parts, on the library's side: the
// provider that builds the tab after the window's first paint and the handle
// through which the window uses it. The window's graphics actions
// (viz_graphics.h) reach the tab through the GraphicsLink the provider fills.
//
// Threads: GUI thread, except VizHostProvider::preload (viz-preload thread).
// Ownership: the window owns the handle; the provider and the window's
// graphics actions share one GraphicsLink. Errors: build throws when the tab
// cannot be built; the handlers log and go on.
#pragma once

#include <memory>
#include <string>

#include <QPointer>

#include "common/json.h"

#include "gui/main_window.h"
#include "gui/shell_hooks.h"
#include "gui/viz/tab_bridge.h"
#include "gui/viz/viz_graphics.h"
#include "gui/viz/viz_tab.h"

namespace quorvel::viz {

// What the provider builds the tab from.
struct VizParts {
  std::shared_ptr<GraphicsLink> link = std::make_shared<GraphicsLink>();
  QPointer<VizTab> tab;
  int probe_timeout_ms = PROBE_TIMEOUT_MS;
  std::filesystem::path root;  // empty: workspace::asset_root()
  // The page's host objects for a window; empty: `bridges`.
  std::function<BridgeFactory(gui::MotorControlGUI& mw)> make_bridges;
  BridgeFactory bridges;  // empty: the stand-ins
};

class VizTabLink final : public gui::VizTabHandle {
 public:
  explicit VizTabLink(VizTab* tab);
  ~VizTabLink() override;
  QWidget* widget() override { return tab_; }
  void run_script(const std::string& js) override;
  void on_load_finished(std::function<void(bool)> done) override;
  // These go to the page bridge's window side when the tab has the real
  // bridges, and answer "no scene" with the stand-ins.
  void push_state() override;
  void push_locale(const std::string& lang) override;
  bool confirm_discard_on_close() override;
  std::string scene_title_name() override;
  std::string scene_path() override;
  bool scene_is_dirty() override;
  void shutdown() override;
  gui::CloudHandle* cloud_bridge() override;

 private:
  TabBridge* bridge() const;
  QPointer<VizTab> tab_;
};

class VizHostProvider final : public gui::VizProvider {
 public:
  explicit VizHostProvider(std::shared_ptr<VizParts> parts) : parts_(std::move(parts)) {}
  void preload() override {}
  // Starts the web engine (its context and helper processes, which only the
  // GUI thread may start), the largest part of the tab's first build.
  void prepare() override;
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override;

 private:
  std::shared_ptr<VizParts> parts_;
};

// The tab in this process, without the library: fills in the window's 3-D
// provider and graphics actions on one record (tests and benchmarks).
std::shared_ptr<VizParts> add_viz_parts(gui::WindowOptions& options,
                                        std::shared_ptr<VizParts> parts = nullptr);

}  // namespace quorvel::viz

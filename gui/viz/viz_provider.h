// The 3-D workspace as the main window's parts: the provider that builds
// the tab after the window's first paint, the handle through which the
// window uses it, and the graphics actions (the window's render-mode menu,
// its answer to how the page came up, and the "Copy 3D diagnostics" action).
//
// Threads: GUI thread, except VizHostProvider::preload (viz-preload thread).
// Ownership: the window owns the handle and the graphics actions; both share
// one VizParts record. Errors: build throws when the tab cannot be built;
// the handlers log and go on.
#pragma once

#include <memory>
#include <string>

#include <QPointer>

#include <nlohmann/json.hpp>

#include "gui/main_window.h"
#include "gui/shell_hooks.h"
#include "gui/viz/tab_bridge.h"
#include "gui/viz/viz_tab.h"

namespace quorvel::viz {

inline constexpr std::size_t GPU_REPORT_KEEP = 4000;

class VizGraphics;

// What the provider and the graphics actions share.
struct VizParts {
  QPointer<VizTab> tab;
  VizGraphics* graphics = nullptr;
  int probe_timeout_ms = PROBE_TIMEOUT_MS;
  std::filesystem::path root;  // empty: asset_root()
  BridgeFactory bridges;       // empty: the stand-ins
};

class VizGraphics final : public gui::GraphicsActions {
 public:
  VizGraphics(gui::MotorControlGUI& mw, std::shared_ptr<VizParts> parts);
  ~VizGraphics() override;

  void on_viz_gl_probe(const nlohmann::ordered_json& info);
  void on_viz_load_failed(const std::string& kind, const std::string& detail);
  void set_render_mode(const std::string& mode) override;
  void copy_gl_diagnostics() override;
  void sync_gl_menu() override;
  std::string _non_auto_gl_hint() const;

  // The diagnostics report without the GL context probe.
  std::string build_report() const;
  // The GL context probe's lines.
  std::string gl_context_probe() const;
  std::filesystem::path diagnostics_file() const;

  bool _gl_reported = false;
  std::string _gpu_report;

 private:
  void print(const std::string& line) const;
  gui::MotorControlGUI& mw_;
  std::shared_ptr<VizParts> parts_;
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
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override;

 private:
  std::shared_ptr<VizParts> parts_;
};

// Fills in the window's 3-D provider and graphics actions on one record.
std::shared_ptr<VizParts> add_viz_parts(gui::WindowOptions& options,
                                        std::shared_ptr<VizParts> parts = nullptr);

}  // namespace quorvel::viz

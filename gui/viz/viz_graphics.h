// The window's graphics actions: its answer to how the 3-D page came up (the
// page's WebGL probe, or a failure before it), the Render mode menu and the
// "Copy 3D diagnostics" action with its report and viz_diagnostics.txt.
//
// These live with the window, not in the 3-D library: the menu and the
// diagnostics work from the window's construction on, before the library is
// opened and when it never opens. What they need of the tab goes through
// GraphicsTab, which the library sets once the tab exists; what the tab
// reports comes back through PageReports.
//
// Threads: GUI thread. Ownership: the window owns VizGraphics; the window's
// side and the library share one GraphicsLink. Errors: every step that talks
// to the page, the driver, the network or the disk catches its own errors
// and writes its fallback text; only an error while building the report's
// base stops the diagnostics (with a warning box).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

#include "gui/main_window.h"
#include "gui/render_config.h"
#include "gui/shell_hooks.h"

namespace quorvel::viz {

// Chromium's GPU report is kept to this many characters.
inline constexpr std::size_t GPU_REPORT_KEEP = 4000;
// The page console ring's capacity (printed in the report).
inline constexpr int CONSOLE_KEEP = 200;

// What the graphics actions ask of the built 3-D tab.
class GraphicsTab {
 public:
  virtual ~GraphicsTab() = default;
  // "http://127.0.0.1:<port>", the page's local origin.
  virtual std::string origin() const = 0;
  // The web profile's HTTP user agent.
  virtual std::string user_agent() const = 0;
  // The page console ring, oldest first.
  virtual std::vector<std::string> console_lines() const = 0;
  // Loads Chromium's GPU page hidden and hands its visible text to `done`
  // (empty when it cannot be read).
  virtual void capture_gpu_report(std::function<void(const std::string&)> done) = 0;
  // The graphics error overlay in the page.
  virtual void show_gl_error(const std::string& title, const std::string& body) = 0;
  // Replaces the page by a text panel.
  virtual void show_fail_panel(const std::string& text) = 0;
};

// What the tab reports about its page; once per run is handled.
class PageReports {
 public:
  virtual ~PageReports() = default;
  virtual void on_viz_gl_probe(const nlohmann::ordered_json& info) = 0;
  virtual void on_viz_load_failed(const std::string& kind, const std::string& detail) = 0;
};

// What the window's side and the 3-D library share.
struct GraphicsLink {
  PageReports* reports = nullptr;    // the window's graphics actions while they live
  std::shared_ptr<GraphicsTab> tab;  // set by the library once the tab is built
};

class VizGraphics final : public gui::GraphicsActions, public PageReports {
 public:
  // `store` says where render_config.json lives (viz_diagnostics.txt and
  // cloud_config.json are looked for beside it) and which system's rules
  // apply.
  VizGraphics(gui::MotorControlGUI& mw, std::shared_ptr<GraphicsLink> link,
              gui::render_config::Store store = gui::render_config::default_store());
  ~VizGraphics() override;

  void on_viz_gl_probe(const nlohmann::ordered_json& info) override;
  void on_viz_load_failed(const std::string& kind, const std::string& detail) override;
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
  GraphicsTab* tab() const { return link_->tab.get(); }
  gui::MotorControlGUI& mw_;
  std::shared_ptr<GraphicsLink> link_;
  gui::render_config::Store store_;
  // Cleared when the actions go, so a late GPU report is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The "QtWebEngineProcess" row's value: the first existing helper program
// (QtWebEngineProcess, QtWebEngineProcess.exe on Windows) in the folders,
// "★ 没找到" when none, "查不了：" and the error when the search fails.
std::string webengine_process_row(const std::vector<std::filesystem::path>& folders);
// The Qt folders the helper program is looked for in.
std::vector<std::filesystem::path> qt_binary_folders();

// The "回环自测" row's value for a GET of origin + "/index.html".
std::string loopback_self_test(const std::string& origin);

}  // namespace quorvel::viz

// VizTab: the main window's 3-D workspace tab. A web view locked to the
// asset server's local origin shows the page; the tab publishes the page's
// host objects on a web channel ("bridge", "cloudbridge"), reports once how
// the page came up (the page's WebGL probe, or a load failure, a lost
// renderer process or a time-out), keeps the page's console lines in a ring
// for the diagnostics, and catches Ctrl+S, scene-file drops and pinch
// gestures before the page sees them.
//
// Threads: GUI thread only; script results and page signals arrive there.
// Ownership: the tab owns its server, page, bridges and channel; the window
// owns the tab (through VizTabLink, viz_provider.h). Errors: building the
// asset server or the bridge throws out of the constructor; everything
// later is logged and swallowed.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "common/json.h"

#include "documents/scene_store.h"
#include "gui/viz/viz_graphics.h"  // CONSOLE_KEEP

class QLabel;
class QMimeData;
class QTimer;
class QWebChannel;
class QWebEngineView;

namespace quorvel::workspace {
class AssetHttpServer;
}

namespace quorvel::viz {

using documents::scene_store::SCENE_SUFFIX;
inline constexpr int PROBE_TIMEOUT_MS = 20000;

// --- the console ring (one per process, GUI thread)
// "[3D-console] [HH:MM:SS] message (file:line)".
std::string console_line(const std::string& hhmmss, const std::string& message, const std::string& source,
                         int line);
void console_append(const std::string& line);
std::vector<std::string> console_lines();
void clear_console();

// The first address whose local file ends in SCENE_SUFFIX (any case) and
// exists; nothing when none does.
std::optional<std::string> scene_path_of(const std::vector<QUrl>& urls);

// Opens an address in the system browser when the web-address rule lets it
// go there (browser_may_open: https, or http to this machine); any other is
// refused. Logs the outcome; true when opened.
using BrowserOpener = std::function<bool(const QUrl&)>;
bool open_external(const QUrl& url, const BrowserOpener& open);

// What the tab reports to and asks of the window; each member may be empty.
struct VizHost {
  std::function<void(const nlohmann::ordered_json& info)> on_gl_probe;
  std::function<void(const std::string& kind, const std::string& detail)> on_load_failed;
  std::function<void()> save_scene;                         // Ctrl+S
  std::function<void(const std::string& path)> open_scene;  // a dropped scene
  std::function<bool()> closing;                            // the window is closing
  BrowserOpener open_url;                                   // the system browser
};

// The channel's host objects. The real bridges plug in here; until they do,
// the stand-ins (viz_bridge_standin.h) publish the same names.
struct BridgeObjects {
  QObject* bridge = nullptr;        // "bridge"; required
  QObject* cloud_bridge = nullptr;  // "cloudbridge"; null when unavailable
  std::function<void()> shutdown;   // the bridge's worker
};
// Creates the bridges as children of `parent`; throws when the bridge itself
// cannot be built. A cloud failure is reported through `cloud_error`.
using BridgeFactory = std::function<BridgeObjects(QWidget* parent, std::string& cloud_error)>;

struct VizTabOptions {
  VizHost host;
  BridgeFactory bridges;       // empty: the stand-ins
  std::filesystem::path root;  // empty: workspace::asset_root()
  int probe_timeout_ms = PROBE_TIMEOUT_MS;
};

class VizPage : public QWebEnginePage {
  Q_OBJECT
 public:
  VizPage(QObject* parent, QString allowed_origin, BrowserOpener open_url);
  const QString& allowed_origin() const { return origin_; }
  // True for the origin itself or the origin, "/" and anything.
  static bool allowed(const QString& url, const QString& origin);

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QString origin_;
  BrowserOpener open_url_;
  QPointer<QWebEnginePage> popup_;
};

class VizTab : public QWidget {
  Q_OBJECT
 public:
  explicit VizTab(VizTabOptions options, QWidget* parent = nullptr);
  ~VizTab() override;

  void show_fail_panel(const QString& text);
  void show_gl_error(const std::string& title, const std::string& body);
  void capture_gpu_report(std::function<void(const std::string&)> done);
  void shutdown();

  const std::string& origin() const { return _origin; }
  bool settled() const { return _settled; }
  QWebEngineView* view = nullptr;
  VizPage* page = nullptr;
  QLabel* fail_panel = nullptr;
  QObject* bridge = nullptr;
  QObject* cloud_bridge = nullptr;
  QWebChannel* channel = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_load_finished(bool ok);
  void on_render_process_terminated(int status, int exit_code);
  void on_probe_timeout();
  void report_failure(const std::string& kind, const std::string& detail);
  void install_filters();

  VizTabOptions options_;
  std::unique_ptr<workspace::AssetHttpServer> http_server_;
  std::string _origin;
  bool _settled = false;
  bool shut_down_ = false;
  std::function<void()> bridge_shutdown_;
  QPointer<QObject> focus_proxy_;
  QPointer<QWebEnginePage> gpu_page_;
};

// The status text of a lost renderer process in the current language.
std::string render_process_status_text(int status);

}  // namespace quorvel::viz

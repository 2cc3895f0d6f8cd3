/*
 * Hosts the 3-D page: the constructor starts a local asset server, loads its index.html into a web
 * view and puts the bridge objects on a web channel. The load then ends in a probe answer or a
 * failure report, with _settled marking that an outcome is in and holding back later failures.
 * Around the page, navigation outside the local origin, downloads and permission requests are
 * refused, and an event filter takes save, drop and zoom input before the page does. Console
 * messages go to a ring shared by the process, and shutdown stops the server and the bridges once.
 */
#include "gui/viz/viz_tab.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>

#include "common/console.h"
#include "foundation/fd_io.h"
#include "foundation/translations.h"
#include "gui/prompter.h"
#include "gui/viz/viz_bridge_standin.h"
#include "workspace/assets.h"
#include "workspace/http_server.h"

namespace quorvel::viz {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using translations::tr;

namespace {

// The page's host objects when the tab is given none.
BridgeObjects standin_bridges(QWidget* parent, std::string& /*cloud_error*/) {
  BridgeObjects b;
  b.bridge = new standin::VizBridge(parent);
  // Takes the page bridge as an argument, so that one has to be created first.
  b.cloud_bridge = new standin::CloudBridge(b.bridge, parent);
  b.shutdown = [] {};
  return b;
}

void log_viz(const std::string& key, const ordered_json& named = ordered_json::object()) {
  print_line(std::string(translations::VIZ_LOG) + tr(key, ordered_json::array(), named));
}

// One ring for the whole process, so its lines outlast a tab and are still there for a later
// diagnostics report.
std::deque<std::string>& ring() {
  static std::deque<std::string> r;
  return r;
}

std::string now_hhmmss() { return local_time_text(std::time(nullptr), "%H:%M:%S"); }

// A JavaScript string literal of UTF-8 text, non-ASCII kept as it is.
std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += b;
        } else {
          out += c;
        }
    }
  }
  // U+2028 and U+2029 end a line in older script engines.
  for (const char* sep : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    // Each separator is three bytes in UTF-8 and becomes six ASCII characters. The replacement
    // can't contain the separator, so searching again from the same position ends.
    for (auto at = out.find(sep); at != std::string::npos; at = out.find(sep, at))
      out.replace(at, 3, sep[2] == '\xA8' ? "\\u2028" : "\\u2029");
  }
  return out + "\"";
}

// The page popup: refuses every navigation and sends it to the browser.
class PopupPage : public QWebEnginePage {
 public:
  PopupPage(QObject* parent, BrowserOpener open) : QWebEnginePage(parent), open_(std::move(open)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    open_external(url, open_);
    // Refused whether or not the browser opened, so the popup page itself never shows anything.
    return false;
  }

 private:
  BrowserOpener open_;
};

}  // namespace

std::string console_line(const std::string& hhmmss, const std::string& message, const std::string& source,
                         int line) {
  const auto slash = source.find_last_of('/');
  const std::string file = slash == std::string::npos ? source : source.substr(slash + 1);
  return std::string(translations::VIZ_CONSOLE) + "[" + hhmmss + "] " + message + " (" + file + ":" +
         std::to_string(line) + ")";
}

void console_append(const std::string& line) {
  auto& r = ring();
  // Appended first and trimmed after, so with 200 lines kept the 201st pushes out the oldest.
  r.push_back(line);
  while (r.size() > static_cast<std::size_t>(CONSOLE_KEEP)) r.pop_front();
}

std::vector<std::string> console_lines() { return {ring().begin(), ring().end()}; }
void clear_console() { ring().clear(); }

// Returns the first URL that is an existing local file with the scene suffix, and nullopt when
// none is. Further matches in the same drop are ignored.
std::optional<std::string> scene_path_of(const std::vector<QUrl>& urls) {
  for (const QUrl& u : urls) {
    const std::string path = u.toLocalFile().toStdString();
    // toLocalFile gives an empty string for a URL that isn't a file URL, such as a link dragged
    // from a browser.
    if (path.empty()) continue;
    // The lower-case copy serves only the suffix test; the path is returned with its own spelling,
    // which matters on case-sensitive file systems.
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string suffix(SCENE_SUFFIX);
    // The length test comes first because the subtraction after it is unsigned and would wrap for
    // a path shorter than the suffix.
    if (lower.size() < suffix.size() ||
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // With an error code, a path that can't be examined counts as no match instead of throwing out
    // of an event handler.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// The URL has to pass browser_may_open before the opener sees it. An empty opener, one that
// returns false and one that throws all end as a logged failure, so true means that the opener
// reported success.
bool open_external(const QUrl& url, const BrowserOpener& open) {
  const std::string text = url.toString().toStdString();
  if (!gui::browser_may_open(url)) {
    log_viz("log_viz_nav_blocked", {{"url", text}});
    return false;
  }
  bool ok = false;
  try {
    ok = open && open(url);
  } catch (...) {
    ok = false;
  }
  log_viz(ok ? "log_viz_nav_external" : "log_viz_nav_external_failed", {{"url", text}});
  return ok;
}

std::string render_process_status_text(int status) {
  // The numbers are those of QWebEnginePage::RenderProcessTerminationStatus, passed as int; any
  // other value reads as unknown.
  switch (status) {
    case 0: return tr("viz_rp_normal");
    case 1: return tr("viz_rp_abnormal");
    case 2: return tr("viz_rp_crashed");
    case 3: return tr("viz_rp_killed");
    default: return tr("viz_rp_unknown");
  }
}

// --- VizPage

VizPage::VizPage(QObject* parent, QString allowed_origin, BrowserOpener open_url)
    : QWebEnginePage(parent), origin_(std::move(allowed_origin)), open_url_(std::move(open_url)) {}

bool VizPage::allowed(const QString& url, const QString& origin) {
  // The slash marks the end of the port: with a bare prefix test, an origin ending in ":80" would
  // also let ":8080/" through.
  return url == origin || url.startsWith(origin + QLatin1Char('/'));
}

void VizPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString& source) {
  console_append(console_line(now_hhmmss(), message.toStdString(), source.toStdString(), line));
}

bool VizPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // Unlike a request for a new window, a refused navigation of the page itself is only logged, not
  // handed to the browser.
  if (allowed(url.toString(), origin_)) return true;
  log_viz("log_viz_nav_blocked", {{"url", url.toString().toStdString()}});
  return false;
}

QWebEnginePage* VizPage::createWindow(WebWindowType) {
  // One popup page at a time. The old one goes through deleteLater, since it may still be handling
  // an event when the next is asked for.
  if (popup_) popup_->deleteLater();
  popup_ = new PopupPage(this, open_url_);
  return popup_;
}

// --- VizTab

VizTab::VizTab(VizTabOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  // 1. The asset server.
  http_server_ = std::make_unique<workspace::AssetHttpServer>(options_.root.empty() ? workspace::asset_root()
                                                                                    : options_.root);
  // The server starts before its origin is read; that origin becomes both the page's navigation
  // rule and the base of the address loaded below.
  http_server_->start();
  _origin = http_server_->origin();
  const QString origin = QString::fromStdString(_origin);

  // 2. The view and its page.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  page = new VizPage(this, origin, options_.host.open_url);
  view = new QWebEngineView(this);
  view->setPage(page);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setZoomFactor(1.0);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  // The view's first show sets up its OpenGL surface and turns the window's
  // painting to OpenGL, the costliest steps of the tab on the GUI thread:
  // the view comes up hidden and is shown in an event-loop turn of its own.
  view->hide();
  layout->addWidget(view);

  // 3. The failure panel.
  fail_panel = new QLabel(this);
  fail_panel->setWordWrap(true);
  fail_panel->setAlignment(Qt::AlignCenter);
  fail_panel->setMargin(24);
  fail_panel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  fail_panel->setStyleSheet(QStringLiteral("background:#22262b; color:#d8dee6; font-size:14px;"));
  fail_panel->hide();
  layout->addWidget(fail_panel);

  // 4. Downloads and permissions: refused.
  connect(page->profile(), &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadItem* item) {
    // The signal belongs to the profile, which other pages can share, so downloads that this page
    // didn't start are left alone.
    if (!item || item->page() != page) return;
    try {
      item->cancel();
    } catch (...) {
    }
    log_viz("log_viz_download_blocked");
  });
  connect(page, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& security_origin, QWebEnginePage::Feature feature) {
            page->setFeaturePermission(security_origin, feature, QWebEnginePage::PermissionDeniedByUser);
            log_viz("log_viz_feature_blocked", {{"feature", static_cast<int>(feature)}});
          });

  // 5-7. The bridges on the channel.
  std::string cloud_error;
  const BridgeFactory factory = options_.bridges ? options_.bridges : standin_bridges;
  BridgeObjects objects = factory(this, cloud_error);
  // The page bridge is required and its absence fails the build; without a cloud bridge the tab
  // still works and only logs the reason.
  if (!objects.bridge) throw std::runtime_error("the page bridge was not built");
  bridge = objects.bridge;
  bridge_shutdown_ = std::move(objects.shutdown);
  channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  if (objects.cloud_bridge) {
    cloud_bridge = objects.cloud_bridge;
    channel->registerObject(QStringLiteral("cloudbridge"), cloud_bridge);
  } else {
    log_viz("log_viz_cloud_unavailable", {{"err", cloud_error.empty() ? std::string("?") : cloud_error}});
  }
  // Set after both objects are registered and before the load starts, so the page finds them as
  // soon as it connects.
  page->setWebChannel(channel);

  // 8. The probe and the failure reports.
  _settled = false;
  // Connected before the load begins, so that an early result isn't missed.
  connect(view, &QWebEngineView::loadFinished, this, &VizTab::on_load_finished);
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
            on_render_process_terminated(static_cast<int>(status), exit_code);
          });

  // 9-10. The page, and the time-out.
  view->load(QUrl(origin + QStringLiteral("/index.html")));
  QTimer::singleShot(options_.probe_timeout_ms, this, &VizTab::on_probe_timeout);
  // A timer, not a posted call: the event loop gets its turn between the
  // build and the show. The failure panel, once up, keeps the view hidden.
  QTimer::singleShot(1, this, [this] {
    // isHidden tells whether the panel itself was hidden, whereas isVisible would also be false as
    // long as the window isn't on screen.
    if (fail_panel->isHidden()) view->show();
  });

  // 11. The event filter on the view and on its focus proxy, which exists
  // once the event loop runs and is replaced when the renderer restarts.
  view->installEventFilter(this);
  QTimer::singleShot(0, this, &VizTab::install_filters);
  connect(view, &QWebEngineView::loadStarted, this, &VizTab::install_filters);
  connect(view, &QWebEngineView::renderProcessTerminated, this,
          [this] { QTimer::singleShot(0, this, &VizTab::install_filters); });
}

VizTab::~VizTab() { shutdown(); }

void VizTab::install_filters() {
  QWidget* proxy = view ? view->focusProxy() : nullptr;
  // Several signals lead here, often with the proxy unchanged; a null proxy is left for a later
  // call.
  if (!proxy || proxy == focus_proxy_) return;
  proxy->installEventFilter(this);
  focus_proxy_ = proxy;
}

void VizTab::on_load_finished(bool ok) {
  install_filters();
  if (!ok) {
    report_failure("load", _origin + "/index.html");
    return;
  }
  // The script's answer arrives later, possibly after the tab is deleted, so the callback holds a
  // guarded pointer instead of `this`.
  QPointer<VizTab> self(this);
  page->runJavaScript(QStringLiteral("JSON.stringify(window.__vizGL || {ok:false, why:'no-probe'})"),
                      [self](const QVariant& result) {
                        if (!self) return;
                        ordered_json info =
                            ordered_json::parse(result.toString().toStdString(), nullptr, false);
                        // Parsing runs without exceptions; text that isn't a JSON object, such as
                        // an empty answer, reaches the host as {}.
                        if (info.is_discarded() || !info.is_object()) info = ordered_json::object();
                        // Set here and not when the load finishes, so a page that loads but never
                        // answers the script still runs into the time-out.
                        self->_settled = true;
                        if (self->options_.host.on_gl_probe) self->options_.host.on_gl_probe(info);
                      });
}

void VizTab::on_render_process_terminated(int status, int exit_code) {
  // Status 0 is a normal exit of the renderer and no failure.
  if (status == 0) return;
  report_failure("render-process", render_process_status_text(status) + " (status=" + std::to_string(status) +
                                       ", exit_code=" + std::to_string(exit_code) + ")");
}

void VizTab::on_probe_timeout() {
  if (_settled) return;
  // Whole seconds by integer division: 1500 ms reads "1s".
  report_failure("timeout", std::to_string(options_.probe_timeout_ms / 1000) + "s");
}

void VizTab::report_failure(const std::string& kind, const std::string& detail) {
  // The first outcome wins: if the renderer dies and the load then fails too, the host hears only
  // of the renderer.
  if (_settled) return;
  // A window that is closing tears its renderer down: the lost renderer, and
  // the page load it interrupts, are no failure of the graphics.
  if (options_.host.closing && options_.host.closing()) return;
  // Set before the callback, so a second failure that arrives while the host is still handling
  // this one is dropped.
  _settled = true;
  if (options_.host.on_load_failed) options_.host.on_load_failed(kind, detail);
}

void VizTab::show_fail_panel(const QString& text) {
  fail_panel->setText(text);
  view->hide();
  fail_panel->show();
}

void VizTab::show_gl_error(const std::string& title, const std::string& body) {
  // The && makes this a no-op on a page that hasn't defined the overlay function. js_string keeps
  // quotes and line breaks in the texts from ending the script's literals.
  page->runJavaScript(QString::fromStdString("window.__vizGLOverlay && window.__vizGLOverlay(" +
                                             js_string(title) + ", " + js_string(body) + ")"));
}

void VizTab::capture_gpu_report(std::function<void(const std::string&)> done) {
  // At most one GPU page is kept: a new request discards the previous one, and the last stays
  // until the tab goes.
  if (gpu_page_) gpu_page_->deleteLater();
  // A plain page, since VizPage would refuse an address outside its origin. It is given no view
  // and so stays invisible.
  auto* p = new QWebEnginePage(this);
  gpu_page_ = p;
  connect(p, &QWebEnginePage::loadFinished, this, [p, done](bool ok) {
    if (!ok) {
      done({});
      return;
    }
    p->runJavaScript(QStringLiteral("document.body ? document.body.innerText : ''"),
                     [done](const QVariant& v) { done(v.toString().toStdString()); });
  });
  p->load(QUrl(QStringLiteral("chrome://gpu")));
}

void VizTab::shutdown() {
  // Reached from the window's handle, from that handle's destructor and from the tab's own
  // destructor; only the first call does the work.
  if (shut_down_) return;
  shut_down_ = true;
  if (http_server_) http_server_->stop();
  if (bridge_shutdown_) {
    // This also runs from destructors, where an escaping exception would end the program.
    try {
      bridge_shutdown_();
    } catch (...) {
    }
  }
}

// Event filter: Ctrl+S, drops, pinch and Ctrl+wheel never reach the page.
bool VizTab::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* k = static_cast<QKeyEvent*>(event);
      // The modifiers must be Ctrl alone, so Ctrl+Shift+S still goes to the page.
      if (k->key() == Qt::Key_S && k->modifiers() == Qt::ControlModifier) {
        if (options_.host.save_scene) options_.host.save_scene();
        return true;
      }
      break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both events.
      auto* d = static_cast<QDragMoveEvent*>(event);
      const QList<QUrl> urls = d->mimeData() ? d->mimeData()->urls() : QList<QUrl>();
      // The same test as for the drop, so the cursor accepts only what a drop would open.
      if (scene_path_of({urls.begin(), urls.end()}))
        d->acceptProposedAction();
      else
        d->ignore();
      // Consumed even when refused; otherwise the web view would handle the drag itself.
      return true;
    }
    case QEvent::DragLeave: event->accept(); return true;
    case QEvent::Drop: {
      auto* d = static_cast<QDropEvent*>(event);
      const QList<QUrl> urls = d->mimeData() ? d->mimeData()->urls() : QList<QUrl>();
      const auto path = scene_path_of({urls.begin(), urls.end()});
      if (!path) {
        d->ignore();
        log_viz("log_viz_drop_ignored");
        return true;
      }
      d->acceptProposedAction();
      if (options_.host.open_scene) options_.host.open_scene(*path);
      return true;
    }
    case QEvent::NativeGesture: {
      auto* g = static_cast<QNativeGestureEvent*>(event);
      if (g->gestureType() == Qt::ZoomNativeGesture) {
        // 17 significant digits carry a double over without loss. The page is asked to zoom only
        // if it defines the function.
        page->runJavaScript(QStringLiteral("window.__vizPinch && window.__vizPinch(%1)")
                                .arg(QString::number(g->value(), 'g', 17)));
      }
      // Other native gestures are swallowed as well, not just the pinch.
      return true;
    }
    case QEvent::Wheel:
      // Keeps the engine's own Ctrl+wheel zoom from changing the factor of 1.0 set at
      // construction; a plain wheel goes through to the page.
      if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
      break;
    case QEvent::ChildAdded:
      // A new child of the view may be its next focus proxy. Qt sends this event before the child
      // is fully set up, hence the wait for the next event-loop turn.
      if (watched == view) QTimer::singleShot(0, this, &VizTab::install_filters);
      break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel::viz

/*
 * Builds the 3-D tab and connects it to the window in both directions. Calls from the window come
 * in through VizTabLink, calls from the graphics actions through TabFacts, and the tab's own
 * events go out through the host callbacks that build fills in. Tab and window are held by
 * QPointer, so each side checks that the other still exists before using it.
 */
#include "gui/viz/viz_provider.h"

#include <QWebEngineProfile>
#include <QWebEngineView>

namespace quorvel::viz {
using nlohmann::ordered_json;

namespace {

// The built tab as the window's graphics actions see it.
class TabFacts final : public GraphicsTab {
 public:
  explicit TabFacts(VizTab* tab) : tab_(tab) {}
  std::string origin() const override { return tab_ ? tab_->origin() : std::string(); }
  std::string user_agent() const override {
    return tab_ ? tab_->page->profile()->httpUserAgent().toStdString() : std::string();
  }
  std::vector<std::string> console_lines() const override { return viz::console_lines(); }
  void capture_gpu_report(std::function<void(const std::string&)> done) override {
    if (tab_) tab_->capture_gpu_report(std::move(done));
  }
  void show_gl_error(const std::string& title, const std::string& body) override {
    if (tab_) tab_->show_gl_error(title, body);
  }
  void show_fail_panel(const std::string& text) override {
    if (tab_) tab_->show_fail_panel(QString::fromStdString(text));
  }

 private:
  QPointer<VizTab> tab_;
};

}  // namespace

// --- the handle

VizTabLink::VizTabLink(VizTab* tab) : tab_(tab) {}
VizTabLink::~VizTabLink() {
  // Null when Qt has already deleted the tab along with its parent widget; otherwise the tab is
  // shut down first, then deleted.
  if (tab_) {
    tab_->shutdown();
    delete tab_.data();
  }
}
void VizTabLink::run_script(const std::string& js) {
  if (tab_) tab_->page->runJavaScript(QString::fromStdString(js));
}
void VizTabLink::on_load_finished(std::function<void(bool)> done) {
  // The tab is the connection's context object, so `done` is no longer called once the tab is
  // destroyed.
  if (tab_) QObject::connect(tab_->view, &QWebEngineView::loadFinished, tab_, [done](bool ok) { done(ok); });
}
void VizTabLink::shutdown() {
  if (tab_) tab_->shutdown();
}
TabBridge* VizTabLink::bridge() const { return tab_ ? tab_bridge_of(tab_->bridge) : nullptr; }
void VizTabLink::push_state() {
  if (TabBridge* b = bridge()) b->push_state();
}
void VizTabLink::push_locale(const std::string& lang) {
  if (TabBridge* b = bridge()) b->push_locale(lang);
}
bool VizTabLink::confirm_discard_on_close() {
  TabBridge* b = bridge();
  // Without a bridge there is no scene to lose, so the answer is true and closing goes on.
  return !b || b->confirm_discard_on_close();
}
std::string VizTabLink::scene_title_name() {
  TabBridge* b = bridge();
  return b ? b->scene_title_name() : std::string();
}
std::string VizTabLink::scene_path() {
  TabBridge* b = bridge();
  return b ? b->scene_path() : std::string();
}
bool VizTabLink::scene_is_dirty() {
  TabBridge* b = bridge();
  return b && b->scene_is_dirty();
}
gui::CloudHandle* VizTabLink::cloud_bridge() {
  TabBridge* b = bridge();
  return b ? b->cloud_bridge() : nullptr;
}

// --- the provider

void VizHostProvider::prepare() { QWebEngineProfile::defaultProfile(); }

std::unique_ptr<gui::VizTabHandle> VizHostProvider::build(gui::MotorControlGUI& mw) {
  VizTabOptions o;
  o.root = parts_->root;
  o.bridges = parts_->make_bridges ? parts_->make_bridges(mw) : parts_->bridges;
  o.probe_timeout_ms = parts_->probe_timeout_ms;
  const std::shared_ptr<GraphicsLink> link = parts_->link;
  QPointer<gui::MotorControlGUI> w(&mw);
  o.host.on_gl_probe = [link](const ordered_json& info) {
    // `reports` is read at call time, so the graphics actions may come or go after the tab is
    // built.
    if (link->reports) link->reports->on_viz_gl_probe(info);
  };
  o.host.on_load_failed = [link](const std::string& kind, const std::string& detail) {
    if (link->reports) link->reports->on_viz_load_failed(kind, detail);
  };
  o.host.save_scene = [w] {
    if (w) w->viz_save_scene();
  };
  o.host.open_scene = [w](const std::string& path) {
    if (w) w->_open_recent(path);
  };
  // A window that is gone counts as closing, which keeps the tab from reporting failures during
  // teardown.
  o.host.closing = [w] { return !w || w->_closing(); };
  o.host.open_url = [w](const QUrl& url) {
    return w && w->prompter().open_in_browser(url) == gui::Browse::opened;
  };
  auto* tab = new VizTab(std::move(o));
  parts_->tab = tab;
  // Set only after the tab's constructor has succeeded. The link shares the TabFacts, not the tab,
  // so it doesn't keep the widget alive.
  link->tab = std::make_shared<TabFacts>(tab);
  return std::make_unique<VizTabLink>(tab);
}

}  // namespace quorvel::viz

#include "gui/viz/bridge_assembly.h"

#include <QPointer>
#include <QWidget>
#include <exception>
#include <memory>
#include <stdexcept>

#include "gui/main_window.h"
#include "gui/viz/bridge.h"
#include "gui/viz/bridge_adapters.h"
#include "gui/viz/bridge_documents.h"
#include "gui/viz/tab_bridge.h"

namespace quorvel::viz {

namespace {

// The tab's web view takes the keyboard focus; a tab without one takes it
// itself.
void focus_view_of(QWidget* tab) {
  if (!tab) return;
  for (QWidget* w : tab->findChildren<QWidget*>()) {
    if (w->inherits("QWebEngineView")) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  tab->setFocus(Qt::OtherFocusReason);
}

// The page bridge as the cloud bridge's page host.
class PageHost final : public cloud_ui::CloudPageHost {
 public:
  explicit PageHost(VizBridge& vb) : vb_(vb) {}

  void toast(const cloud_ui::ToastSpec& t) override {
    vb_.toast(t.level, t.message, t.id.empty() ? std::nullopt : std::optional<std::string>(t.id), t.sticky,
              t.progress, t.sub);
  }
  void toast_dismiss(const std::string& id) override { vb_.toast_dismiss(id); }
  void warn(const std::string& message) override { vb_.warn(message); }
  bool can_replace_scene(Json& reply) override { return vb_.can_replace_scene(reply); }
  bool apply_scene_text(const std::string& text, Json& reply, bool has_content) override {
    return vb_.apply_scene_text(text, reply, has_content);
  }
  void mark_cloud_saved(const Json& doc) override { vb_.mark_cloud_saved(doc); }
  void mark_cloud_uploaded(const Json& doc) override {
    const Json current = vb_.open_scene();
    vb_.mark_cloud_saved(doc);
    if (!current.is_object()) return;
    // The page's scene goes back as the open one: it stays changed exactly
    // when its content differs from what was uploaded. Unchanged, the
    // uploaded copy (with the name the cloud keeps) is the open scene.
    vb_.scene_changed(VizBridge::text_of(Json{{"doc", current}}));
    if (!vb_.scene_is_dirty()) vb_.mark_cloud_saved(doc);
  }
  void broadcast_where() override { vb_.broadcast_where(); }
  void send_scene_file(const Json& reply) override { vb_.send_scene_file(reply); }
  void send_scene_saved(const Json& message) override { vb_.send_scene_saved(message); }
  std::optional<std::string> validate_scene(const Json& doc) override { return vb_.validate_scene(doc); }
  std::optional<std::string> scene_text(const Json& doc) override { return vb_.scene_text(doc); }

 private:
  VizBridge& vb_;
};

// Holds the page bridge (its child) and everything it is built on; the
// adapters are declared before the bridge is made and outlive it.
class BridgeOwner final : public QObject, public TabBridge {
 public:
  BridgeOwner(gui::MotorControlGUI& mw, QWidget* parent, std::string& cloud_error, RealBridgeOptions options)
      : QObject(parent),
        mw_(&mw),
        window_(mw),
        models_(options.models),
        scenes_(options.autosave, options.recent_scenes) {
    VizBridgeOptions o;
    o.window = &window_;
    o.models = &models_;
    o.scenes = &scenes_;
    o.prompter = &mw.prompter();
    o.make_worker = [worker = std::move(options.worker)](VizBridge& b) mutable {
      return std::make_unique<WorkerLink>(b, std::move(worker));
    };
    o.log = std::move(options.log);
    if (options.autosave_interval_ms) o.autosave_interval_ms = *options.autosave_interval_ms;
    bridge_ = new VizBridge(std::move(o), this);

    QPointer<QWidget> tab(parent);
    page_ = std::make_unique<BridgeRunPage>(*bridge_, [tab] { focus_view_of(tab); });

    try {
      cloud_ = options.make_cloud ? options.make_cloud(*bridge_, mw, this)
                                  : make_cloud_link(*bridge_, mw, this, std::move(options.cloud));
      if (!cloud_) throw std::runtime_error("the cloud link was not built");
      bridge_->set_cloud(&cloud_->for_bridge());
    } catch (const std::exception& e) {
      cloud_.reset();
      cloud_error = e.what();
    }
    mw.run_actions().set_page(page_.get());
  }

  ~BridgeOwner() override {
    // The run actions stop reporting before the page they report to goes,
    // and the cloud link before the bridge it is built on.
    if (mw_) mw_->run_actions().set_page(nullptr);
    bridge_->set_cloud(nullptr);
    cloud_.reset();
    delete bridge_;
  }

  VizBridge& bridge() { return *bridge_; }
  QObject* cloud_object() { return cloud_ ? cloud_->page_object() : nullptr; }

  // ---- the window's side
  void push_state() override { bridge_->push_state(); }
  void push_locale(const std::string& lang) override { bridge_->push_locale(lang); }
  bool confirm_discard_on_close() override { return bridge_->confirm_discard_on_close(); }
  std::string scene_title_name() override { return bridge_->scene_title_name(); }
  std::string scene_path() override { return bridge_->scene_path().value_or(std::string()); }
  // The title's star means what the close question asks about.
  bool scene_is_dirty() override { return bridge_->scene_needs_saving(); }
  gui::CloudHandle* cloud_bridge() override { return cloud_ ? &cloud_->for_window() : nullptr; }

 private:
  QPointer<gui::MotorControlGUI> mw_;
  MainWindowSide window_;
  RobotModels models_;
  DocumentSceneStore scenes_;
  VizBridge* bridge_ = nullptr;
  std::unique_ptr<BridgeRunPage> page_;
  std::unique_ptr<cloud_ui::CloudLink> cloud_;
};

}  // namespace

std::unique_ptr<cloud_ui::CloudLink> make_cloud_link(VizBridge& bridge, gui::MotorControlGUI& mw,
                                                     QObject* parent, cloud_ui::CloudBridgeOptions options) {
  cloud_ui::CloudLinkPage page;
  page.host = std::make_unique<PageHost>(bridge);
  page.attach = [&bridge](cloud_ui::BridgeCloud* cloud) { bridge.set_cloud(cloud); };
  page.detach = [&bridge](cloud_ui::BridgeCloud* cloud) {
    if (bridge.cloud() == cloud) bridge.set_cloud(nullptr);
  };
  return cloud_ui::make_cloud_link(std::move(page), mw, parent, std::move(options));
}

AssembledBridges assemble_bridges(gui::MotorControlGUI& mw, QWidget* parent, std::string& cloud_error,
                                  RealBridgeOptions options) {
  auto* owner = new BridgeOwner(mw, parent, cloud_error, std::move(options));
  AssembledBridges out;
  out.bridge = &owner->bridge();
  out.cloud_bridge = owner->cloud_object();
  QPointer<QObject> alive(owner);
  out.shutdown = [alive, owner] {
    if (alive) owner->bridge().shutdown();
  };
  return out;
}

}  // namespace quorvel::viz

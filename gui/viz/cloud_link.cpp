/*
 * Joins one CloudBridge to the page bridge and the main window through small adapters that pass
 * calls on. Calls from the cloud go out through PageHost and Window; calls into it come from the
 * page bridge's scene flows through ForBridge and from the Cloud menu through ForWindow. Link
 * holds the adapters and the CloudBridge together, registers ForBridge with the page bridge when
 * built and takes it back when destroyed. The adapters keep plain references, so the order of
 * construction and destruction matters.
 */
#include "gui/viz/cloud_link.h"

#include <QPointer>

#include "gui/main_window.h"
#include "gui/shell_hooks.h"
#include "gui/viz/bridge.h"

namespace quorvel::viz {

namespace {

// The page bridge as the cloud bridge's page host.
class PageHost final : public CloudPageHost {
 public:
  explicit PageHost(VizBridge& vb) : vb_(vb) {}

  void toast(const ToastSpec& t) override {
    // An empty id means the toast has none, so it is passed on as nullopt and not as an id of "".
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
    // Read before the mark below, which makes the uploaded copy the open scene; afterwards the
    // page's own content could no longer be put back.
    const Json current = vb_.open_scene();
    vb_.mark_cloud_saved(doc);
    // Without an open document there is nothing to compare, and the mark on the uploaded copy
    // stands.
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

// The main window as the cloud bridge's window.
class Window final : public CloudWindow {
 public:
  explicit Window(gui::MotorControlGUI& mw) : mw_(mw) {}
  void refresh_cloud_menu() override { mw_.refresh_cloud_menu(); }
  void refresh_title() override { mw_.refresh_title(); }
  std::string version() const override { return mw_.version; }

 private:
  gui::MotorControlGUI& mw_;
};

// The cloud bridge as the page bridge's scene flows use it.
class ForBridge final : public BridgeCloud {
 public:
  explicit ForBridge(CloudBridge& cb) : cb_(cb) {}
  bool logged_in() const override { return cb_.logged_in(); }
  std::optional<std::int64_t> bound_id() const override { return cb_.bound_id(); }
  std::optional<std::string> bound_name() const override { return cb_.bound_name(); }
  void forget() override { cb_.forget(); }
  void save_doc(const Json& doc) override { cb_.save_doc(doc); }
  std::pair<bool, std::string> save_doc_blocking(const Json& doc, bool as_new,
                                                 const std::optional<std::string>& name) override {
    return cb_.save_doc_blocking(doc, as_new, name);
  }
  void prompt_save_new(const Json& doc) override { cb_.prompt_save_new(doc); }
  void login_then_save() override { cb_.login_then_save(); }
  void hint_after_local_save() override { cb_.hint_after_local_save(); }

 private:
  CloudBridge& cb_;
};

// The cloud bridge as the window's Cloud menu uses it.
class ForWindow final : public gui::CloudHandle {
 public:
  explicit ForWindow(CloudBridge& cb) : cb_(cb) {}
  bool logged_in() override { return cb_.logged_in(); }
  void logout() override { cb_.logout(); }
  std::string base_url() override { return cb_._base(); }
  std::string username() override { return cb_.settings().username; }
  long long uid() override { return cb_.settings().uid; }

 private:
  CloudBridge& cb_;
};

// for_bridge_ and for_window_ refer to the CloudBridge without tracking it: once its parent has
// deleted it, page_object() returns null, but the two adapters must no longer be called.
class Link final : public CloudLink {
 public:
  Link(VizBridge& vb, gui::MotorControlGUI& mw, QObject* parent, CloudBridgeOptions options)
      : vb_(vb), host_(vb), window_(mw) {
    // host_ and window_ are already built here, because members are initialised in the order they
    // are declared; the CloudBridge receives their addresses, so they must stay declared before
    // bridge_.
    bridge_ = new CloudBridge(&window_, &host_, mw.prompter(), std::move(options), parent);
    for_bridge_ = std::make_unique<ForBridge>(*bridge_);
    for_window_ = std::make_unique<ForWindow>(*bridge_);
    // Done last, when both the CloudBridge and its adapter exist, so the page bridge never holds a
    // half-built cloud side.
    vb_.set_cloud(for_bridge_.get());
  }
  ~Link() override {
    // Taken back only if it is still this link's adapter, so a cloud side registered later by
    // someone else stays in place.
    if (vb_.cloud() == for_bridge_.get()) vb_.set_cloud(nullptr);
    delete bridge_.data();  // before the adapters it uses; null when its parent took it already
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  QObject* page_object() override { return bridge_.data(); }
  BridgeCloud& for_bridge() override { return *for_bridge_; }
  gui::CloudHandle& for_window() override { return *for_window_; }

 private:
  VizBridge& vb_;
  PageHost host_;
  Window window_;
  // A QPointer turns null when the parent deletes the CloudBridge, so the delete in the destructor
  // cannot free it twice.
  QPointer<CloudBridge> bridge_;
  std::unique_ptr<ForBridge> for_bridge_;
  std::unique_ptr<ForWindow> for_window_;
};

}  // namespace

std::unique_ptr<CloudLink> make_cloud_link(VizBridge& bridge, gui::MotorControlGUI& mw, QObject* parent,
                                           CloudBridgeOptions options) {
  return std::make_unique<Link>(bridge, mw, parent, std::move(options));
}

}  // namespace quorvel::viz

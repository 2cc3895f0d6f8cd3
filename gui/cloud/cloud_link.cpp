/*
 * Joins one CloudBridge to its two users through thin adapters. Calls from the page bridge and
 * from the Cloud menu go in through ForBridge and ForWindow, while the bridge reaches the main
 * window through Window. The adapters hold references and no state of their own, so each answer is
 * read from the bridge or window at the moment of the call. Link builds these parts and fixes the
 * order in which they go.
 */
#include "gui/cloud/cloud_link.h"

#include <stdexcept>
#include <utility>

#include <QPointer>

#include "gui/main_window.h"
#include "gui/shell_hooks.h"

namespace quorvel::cloud_ui {

namespace {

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
  // Passes the document alone, so the bridge's defaults apply: no name, not as new, no force, no
  // explicit cloud id.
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

class Link final : public CloudLink {
 public:
  Link(CloudLinkPage page, gui::MotorControlGUI& mw, QObject* parent, CloudBridgeOptions options)
      : page_(std::move(page)), window_(mw) {
    // The bridge keeps raw pointers to window_ and the page host, so both are members set up
    // before this line. The adapters below need the finished bridge.
    bridge_ = new CloudBridge(&window_, page_.host.get(), mw.prompter(), std::move(options), parent);
    for_bridge_ = std::make_unique<ForBridge>(*bridge_);
    for_window_ = std::make_unique<ForWindow>(*bridge_);
    if (page_.attach) page_.attach(for_bridge_.get());
  }
  ~Link() override {
    // Detach runs while the adapter and its bridge still exist, so the page side can let go of the
    // pointer before it dangles.
    if (page_.detach) page_.detach(for_bridge_.get());
    delete bridge_.data();  // before the adapters it uses; null when its parent took it already
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  QObject* page_object() override { return bridge_.data(); }
  BridgeCloud& for_bridge() override { return *for_bridge_; }
  gui::CloudHandle& for_window() override { return *for_window_; }

 private:
  CloudLinkPage page_;
  Window window_;
  // Becomes null when the parent deletes the bridge first, and page_object() then returns null.
  // The adapters hold plain references and must not be called after that.
  QPointer<CloudBridge> bridge_;
  std::unique_ptr<ForBridge> for_bridge_;
  std::unique_ptr<ForWindow> for_window_;
};

}  // namespace

std::unique_ptr<CloudLink> make_cloud_link(CloudLinkPage page, gui::MotorControlGUI& mw, QObject* parent,
                                           CloudBridgeOptions options) {
  // Checked before the move into Link, whose constructor takes the host's raw pointer without a
  // test.
  if (!page.host) throw std::invalid_argument("the cloud link needs a page host");
  return std::make_unique<Link>(std::move(page), mw, parent, std::move(options));
}

}  // namespace quorvel::cloud_ui

// CloudBridge: the 3-D page's second host object (web-channel name
// "cloudbridge"), the Qt adapter of the cloud link. It runs the pairing
// login with its poll, the account check and logout, lists, opens, saves,
// renames and deletes cloud scenes (binding the open scene to one of them,
// keeping offline copies and upload fingerprints), reports transfer
// progress, and sends the page's feedback.
//
// Page interface: the public slots below are the page's own (every one a
// JSON text or nothing); the signals each carry one JSON text, non-ASCII
// characters unescaped. Everything else (for the page bridge and the
// window) is plain C++ and so not published on the web channel; results of
// background calls come back through queued calls, not signals.
//
// Threads: the object lives on the GUI thread and all its state changes
// there. Each service call runs on a thread of its own (detached; no
// cancellation) and hands its result back queued; a result whose bridge is
// gone, or that belongs to an older login (the token it used is no longer
// the stored one), is dropped. Only save_doc_blocking talks to the service
// on the GUI thread, within one overall deadline (8 s).
//
// Secrets: the login token is never logged, toasted or put in any message
// to the page; error texts come from error records, which never hold it.
//
// Ownership: the bridge does not own the page host, the window or the
// prompter; they must outlive it. Errors: nothing here throws; failures
// become texts for the page, toasts and warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "common/json.h"

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"

namespace quorvel::gui {
class Prompter;
}

namespace quorvel::cloud_ui {

using Json = nlohmann::ordered_json;

// A toast for the page (the page bridge's toast message).
struct ToastSpec {
  std::string level;  // "info", "success", "warn", "error" or "progress"
  std::string message;
  std::string id;  // empty: none
  std::optional<bool> sticky;
  std::optional<Json> progress;  // {done, total}
  std::optional<std::string> sub;
};

// What the bridge uses of the page bridge (VizBridge): its toasts and
// warnings, the scene operations of the file flows, and the scene document's
// validation and text form.
class CloudPageHost {
 public:
  virtual ~CloudPageHost() = default;
  virtual void toast(const ToastSpec& toast) = 0;
  virtual void toast_dismiss(const std::string& id) = 0;
  // A log line and a modal warning box.
  virtual void warn(const std::string& message) = 0;
  // The busy check before a scene is replaced; false when refused, after it
  // has sent `reply` (a scene file reply) itself.
  virtual bool can_replace_scene(Json& reply) = 0;
  // Parses the text and, when has_content, asks before replacing. True with
  // reply["doc"] and reply["name"] set; false when it ended the flow (it has
  // then sent the reply).
  virtual bool apply_scene_text(const std::string& text, Json& reply, bool has_content) = 0;
  // `doc`, the text the cloud now holds, becomes the open scene and its
  // saved state (a scene opened from the cloud, the blocking save).
  virtual void mark_cloud_saved(const Json& doc) = 0;
  // After an asynchronous upload of `doc`: its key becomes the saved key.
  // An open scene whose content changed since (edits made while the upload
  // ran) stays the open scene and so stays changed; otherwise doc becomes
  // the open scene.
  virtual void mark_cloud_uploaded(const Json& doc) = 0;
  // The where message.
  virtual void broadcast_where() = 0;
  virtual void send_scene_file(const Json& reply) = 0;     // sig_scene_file
  virtual void send_scene_saved(const Json& message) = 0;  // sig_scene_saved
  // The scene document: nothing when valid, else the first error; and its
  // text form (nothing when it cannot be written).
  virtual std::optional<std::string> validate_scene(const Json& doc) = 0;
  virtual std::optional<std::string> scene_text(const Json& doc) = 0;
};

// What the bridge uses of the main window. Optional: a bridge without a
// window skips these.
class CloudWindow {
 public:
  virtual ~CloudWindow() = default;
  virtual void refresh_cloud_menu() = 0;
  virtual void refresh_title() = 0;
  virtual std::string version() const = 0;
};

// The repeating poll timer, injectable so that tests tick it by hand.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  virtual void start(int interval_ms) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
  std::function<void()> on_tick;
};

struct CloudBridgeOptions {
  // Settings and cache files; empty: the data directory's.
  std::optional<cloud::CloudFiles> files;
  // Transport settings of every service call (tests trust their own CA).
  cloud::ClientOptions client;
  // The poll timer; empty: a QTimer, child of the bridge.
  std::function<std::unique_ptr<PollTimer>(QObject* parent)> make_poll_timer;
  // Monotonic seconds for progress thinning and the login's limit; empty:
  // the steady clock.
  std::function<double()> clock_s;
  // The pairing name; empty: cloud::device_name().
  std::function<std::string()> device_name;
  // The operating system's name and release; empty: uname's.
  std::function<std::string()> platform;
  // Overall bound of the blocking save.
  long blocking_save_deadline_ms = 8000;
};

class CloudBridge : public QObject {
  Q_OBJECT

 public:
  static constexpr int POLL_INTERVAL_MS = 2000;
  static constexpr int POLL_MAX_MS = 300000;
  static constexpr int POLL_OFFLINE_HITS = 5;
  // A pairing ends at the first tick this long after it began, whatever its
  // polls are doing: when they answer at once, the moment of the tick that
  // takes the counted wait past POLL_MAX_MS.
  static constexpr int LOGIN_MAX_MS = POLL_MAX_MS + POLL_INTERVAL_MS;
  static constexpr const char* LOGIN_WAIT_TOAST = "cloud-login-wait";
  static constexpr const char* TRANSFER_TOAST = "cloud-transfer";
  static constexpr double PROGRESS_MIN_INTERVAL_S = 0.1;

  CloudBridge(CloudWindow* mw, CloudPageHost* vb, gui::Prompter& prompter, CloudBridgeOptions options = {},
              QObject* parent = nullptr);
  ~CloudBridge() override;

  // --- for the page bridge and the window (not on the web channel) ---
  bool logged_in() const;
  const cloud::CloudConfig& settings() const { return settings_; }
  // The base address (the window opens it + "/cloudscene.php").
  std::string _base() const;
  bool polling() const;
  // Whether a poll has been sent and not answered yet.
  bool poll_in_flight() const { return poll_in_flight_; }
  void login_then_save();

  std::optional<std::int64_t> bound_id() const { return bound_id_; }
  std::optional<std::string> bound_name() const { return bound_name_; }
  std::int64_t bound_updated() const { return bound_updated_; }
  void bind(std::int64_t cloud_id, const std::string& name, std::int64_t updated);
  void forget();

  // Asynchronous cloud save; answers on sig_cloud_saved.
  void save_doc(const Json& doc, std::optional<std::string> name = std::nullopt, bool as_new = false,
                bool force = false, std::optional<std::int64_t> cloud_id = std::nullopt);
  // Synchronous save for the close question: (true, "") or (false, error text).
  std::pair<bool, std::string> save_doc_blocking(const Json& doc, bool as_new = false,
                                                 std::optional<std::string> name = std::nullopt);
  // Asks the page for a name to save as new (doc may be null).
  void prompt_save_new(const Json& doc);
  void hint_after_local_save();

  // The fingerprint of a scene: SHA-256 of the text of a copy whose
  // "created" is "", or nothing when it cannot be written.
  std::optional<std::string> fingerprint(const Json& doc) const;
  // The error record as a text in the window's language.
  static std::string _err_text(const std::optional<cloud::CloudError>& error);
  // size(n) of the progress toast: "1.5 KB", "3.00 MB", "12 B".
  static std::string size_text(std::uint64_t n);

 public slots:
  // --- the page's own ---
  void auth_state(const QString& unused = {});
  void login();
  void reopen_browser();
  void copy_verify_url();
  void cancel_login();
  void logout();
  void list_files(const QString& request);
  void open_file(const QString& request);
  void save_scene(const QString& request);
  void rename_file(const QString& request);
  void delete_file(const QString& request);
  void submit_feedback(const QString& request);

 signals:
  void sig_cloud_auth(const QString& message);
  void sig_cloud_list(const QString& reply);
  void sig_cloud_saved(const QString& reply);
  void sig_cloud_done(const QString& reply);
  void sig_cloud_prompt(const QString& message);
  void sig_cloud_progress(const QString& message);

 private:
  struct Inbox;
  struct Pairing {
    std::string device_code, user_code, verify_url;
  };
  using Outcome = std::pair<std::optional<Json>, std::optional<cloud::CloudError>>;
  using TextOutcome = std::pair<std::optional<std::string>, std::optional<cloud::CloudError>>;

  const cloud::CloudFiles& files() const { return files_; }
  std::string token() const { return settings_.token; }
  void reload_settings();

  // The call runner: call on a thread of its own, done on the GUI thread.
  void run(std::function<Outcome()> call, std::function<void(Outcome)> done);
  void run_text(std::function<TextOutcome()> call, std::function<void(TextOutcome)> done);
  void deliver(std::function<void()> fn);
  // The check before a rename or delete: false when the request may go on;
  // otherwise the refusal (logged out, or a bad id or name) is answered on
  // sig_cloud_done.
  bool refused_file_request(Json& reply, std::int64_t id, bool name_ok);
  // A call answered on sig_cloud_done: on failure the error and the toast
  // failed_key; a result for a token no longer stored is not acted on.
  void run_done(Json reply, std::optional<std::string> token_used, const char* failed_key,
                std::function<Outcome()> call, std::function<void(Json&, const Json&)> on_success);

  void emit_auth(std::optional<std::string> state = std::nullopt, const std::string& message = {});
  void open_browser();
  void stop_polling();
  void poll_tick();
  void on_poll(std::uint64_t gen, const std::string& device_code, Outcome outcome);

  // fingerprint() of doc itself, without a copy of it: its "created" is
  // blanked for the text and given back.
  std::optional<std::string> fingerprint_in_place(Json& doc) const;

  cloud::ProgressFn reporter(const std::string& phase, const std::string& name);
  void emit_done_report(const std::string& name = {});
  void on_progress(const Json& record);

  void toast(const std::string& level, const std::string& message, const std::string& id = {},
             std::optional<bool> sticky = std::nullopt, std::optional<Json> progress = std::nullopt,
             std::optional<std::string> sub = std::nullopt);
  static QString text_of(const Json& message);
  std::string platform() const;

  CloudWindow* mw_;
  CloudPageHost* vb_;
  gui::Prompter& prompter_;
  CloudBridgeOptions options_;
  cloud::CloudFiles files_;
  std::shared_ptr<Inbox> inbox_;

  cloud::CloudConfig settings_;
  std::optional<std::int64_t> bound_id_;
  std::optional<std::string> bound_name_;
  std::int64_t bound_updated_ = 0;
  std::map<std::int64_t, std::string> fingerprints_;

  std::optional<Pairing> pairing_;
  std::unique_ptr<PollTimer> poll_timer_;
  int waited_ms_ = 0;
  double pairing_started_s_ = 0;  // on clock_s
  bool poll_in_flight_ = false;
  int network_failures_ = 0;
  bool offline_shown_ = false;
  bool browser_ok_ = true;
  bool save_after_login_ = false;
  // The login generation: bumped when a login starts and when it ends
  // (cancel, time-out, logout, approval); every pairing call carries the
  // generation it belongs to, and answers of another one are dropped.
  std::uint64_t login_gen_ = 0;
  bool hint_shown_ = false;
};

}  // namespace quorvel::cloud_ui

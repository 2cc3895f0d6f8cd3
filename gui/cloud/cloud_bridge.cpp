/*
 * Carries page requests to the cloud service and its answers back. A handler checks the request on
 * the GUI thread, copies the address, token and options it needs, and hands a blocking client call
 * to a detached worker; the result returns through the Inbox as a queued call that updates state
 * and signals the page. Login is a small machine of its own: pair_init yields a code, the timer
 * polls until approval, denial or timeout, and login_gen_ marks older answers as stale. Scene
 * handlers share the bound scene, its update stamp and a fingerprint per cloud id, which together
 * decide the target, the conflict check and whether an upload can be skipped. Answers that depend
 * on a login compare the token they started with to the current one first.
 */
#include "gui/cloud/cloud_bridge.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <QMetaObject>
#include <QTimer>
#include <QUrl>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include "cloud/sha256.h"
#include "common/console.h"
#include "common/happens_before.h"
#include "common/json_text.h"
#include "common/json_values.h"
#include "foundation/translations.h"
#include "gui/prompter.h"

namespace quorvel::cloud_ui {

namespace cl = quorvel::cloud;

namespace {

// A text of the window's string table (QObject's own tr would hide it).
std::string say(std::string_view key, const Json& values = Json::object()) {
  return translations::tr(key, values);
}

// Page messages: one line, non-ASCII characters unescaped.
constexpr JsonTextStyle PAGE_TEXT_STYLE{-1, false, -1};

void log_line(std::string_view key, const std::string& err) {
  print_line(std::string(translations::VIZ_LOG) + say(key, {{"err", err}}));
}

// Cuts the six ASCII blanks from both ends only; blanks inside stay, and a text of blanks alone
// comes back empty.
std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A value taken as a whole number: integers, the whole part of a finite
// number, a text of decimal digits; anything else gives the fallback.
std::int64_t whole(const Json& v, std::int64_t fallback = 0) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the largest 64-bit integer (about 9.223e18), so the cast is always
    // defined. It cuts toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities take the
    // fallback.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return fallback;
  }
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    // Eighteen characters hold at most 999999999999999999, which fits in 64 bits, so stoll below
    // cannot throw for range. A sign counts toward the eighteen.
    if (s.empty() || s.size() > 18) return fallback;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A lone "+" or "-" has no digits, and stoll would throw on it.
    if (i == s.size()) return fallback;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return fallback;
    return std::stoll(s);
  }
  return fallback;
}

// Missing, unreadable and real zero all read as 0. Callers rely on this by treating an id of 0 or
// less as no id.
std::int64_t whole_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find(key);
  return it == obj.end() ? 0 : whole(*it);
}

// A field of another type counts as missing, so a number under the key gives an empty text rather
// than an exception.
std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Parsing runs with exceptions off: broken text yields a discarded value, which is no object and
// so becomes {}. Handlers can therefore call find on the result without checking it, and a bad
// request fails later on its missing fields.
Json parse_request(const QString& request) {
  Json j = Json::parse(request.toStdString(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

// The id is handed back exactly as it came, whatever its JSON type, so the page can match a reply
// to its request; without one it is null.
Json req_id_of(const Json& req) {
  const auto it = req.find("req_id");
  return it == req.end() ? Json(nullptr) : *it;
}

// The timer used when the options supply none. Ticks come from the Qt event loop of the thread the
// parent lives in, so poll_tick runs there too.
class QtPollTimer : public PollTimer {
 public:
  explicit QtPollTimer(QObject* parent) : timer_(new QTimer(parent)) {
    QObject::connect(timer_, &QTimer::timeout, [this] {
      // The callback is set after construction, so a timer without one must tick harmlessly.
      if (on_tick) on_tick();
    });
  }
  void start(int interval_ms) override { timer_->start(interval_ms); }
  void stop() override { timer_->stop(); }
  bool active() const override { return timer_->isActive(); }

 private:
  QTimer* timer_;  // owned by the parent
};

// Moves a client reply's value and error into the pair that run() and run_text() pass around. The
// value type is deduced from the reply, so one helper serves both JSON and plain text answers.
template <class R>
std::pair<std::optional<typename decltype(R::value)::value_type>, std::optional<cl::CloudError>> outcome(
    R r) {
  return {std::move(r.value), std::move(r.error)};
}

// Gives a local exception the shape of a service error, so the same handlers deal with both.
// _err_text shows the general text for "internal"; the detail is carried along but not shown by
// it.
cl::CloudError internal_error(const std::string& detail) {
  cl::CloudError e;
  e.err = "internal";
  e.detail = detail;
  return e;
}

}  // namespace

// The way back to the GUI thread: worker threads post through it while the
// bridge lives; the bridge's destructor cuts it, and Qt drops calls already
// posted to a destroyed object.
struct CloudBridge::Inbox {
  // Makes "is the owner there" and "post to it" one step. Without the lock the bridge could be
  // destroyed between the two.
  std::mutex mu;
  CloudBridge* owner = nullptr;
  // May be called from any thread. The call is queued even when made on the GUI thread, so fn
  // never runs inside post itself, and without an owner it is dropped silently.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (owner) QMetaObject::invokeMethod(owner, handed_over_call(std::move(fn)), Qt::QueuedConnection);
  }
};

// files_ is built from options_, not from the parameter, which has been moved from by then; the
// header must keep options_ declared ahead of files_, as members are initialised in declaration
// order.
CloudBridge::CloudBridge(CloudWindow* mw, CloudPageHost* vb, gui::Prompter& prompter,
                         CloudBridgeOptions options, QObject* parent)
    : QObject(parent),
      mw_(mw),
      vb_(vb),
      prompter_(prompter),
      options_(std::move(options)),
      files_(options_.files ? *options_.files : cl::cloud_files()),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->owner = this;
  // A steady clock keeps the login limit and the spacing of progress reports right when the system
  // time is changed.
  if (!options_.clock_s) {
    options_.clock_s = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  poll_timer_ =
      options_.make_poll_timer ? options_.make_poll_timer(this) : std::make_unique<QtPollTimer>(this);
  poll_timer_->on_tick = [this] { poll_tick(); };
  reload_settings();
}

// Waiting for the lock lets a worker that is inside post finish with a live owner. Later posts
// find null; the Inbox itself stays alive through the workers' shared pointers.
CloudBridge::~CloudBridge() {
  std::lock_guard lock(inbox_->mu);
  inbox_->owner = nullptr;
}

// Replaces the settings in memory with what load_config makes of the files. Called after a save it
// doubles as a check, since a login that did not survive the round trip shows up in logged_in().
void CloudBridge::reload_settings() { settings_ = cl::load_config(files_); }

bool CloudBridge::logged_in() const { return cl::is_logged_in(settings_); }

std::string CloudBridge::_base() const {
  return settings_.base_url.empty() ? std::string(cl::DEFAULT_BASE_URL) : settings_.base_url;
}

bool CloudBridge::polling() const { return poll_timer_->active(); }

// If the normal writer throws, the fallback replaces invalid UTF-8 with the replacement character,
// so one bad name in a message does not cost the page its whole answer.
QString CloudBridge::text_of(const Json& message) {
  try {
    return QString::fromStdString(write_json(message, PAGE_TEXT_STYLE));
  } catch (const std::exception&) {
    return QString::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Gives system name and release joined by a blank, for example "Linux 6.1.0", or an empty text
// when uname fails. Only submit_feedback uses it here.
std::string CloudBridge::platform() const {
  if (options_.platform) return options_.platform();
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
#endif
}

// --- call runner ---------------------------------------------------------

void CloudBridge::deliver(std::function<void()> fn) {
  // These calls start from the Qt event loop, which exceptions must not pass through, so whatever
  // fn throws ends in the log.
  inbox_->post([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line("log_viz_cloud_callback_failed", e.what());
    } catch (...) {
      log_line("log_viz_cloud_callback_failed", "unknown error");
    }
  });
}

// Runs call on a thread of its own and done later on the GUI thread. call must touch nothing of
// the bridge, which is why callers capture copies of address, token and options. Nothing joins or
// cancels the thread, and two calls may answer in either order, so each done must check for itself
// that its answer still matters. If the bridge is destroyed first, done is never run.
void CloudBridge::run(std::function<Outcome()> call, std::function<void(Outcome)> done) {
  auto inbox = inbox_;
  auto work = [this, inbox, call = std::move(call), done = std::move(done)] {
    Outcome out;
    // An exception that left the thread function would end the whole program, so it becomes an
    // "internal" error and travels the normal way back.
    try {
      out = call();
    } catch (const std::exception& e) {
      out = {std::nullopt, internal_error(e.what())};
    } catch (...) {
      out = {std::nullopt, internal_error("unknown error")};
    }
    // The bridge may be gone: reach it only through the inbox. The result
    // (a scene of megabytes, for some) is moved, never copied, on its way.
    inbox->post([this, done, out = std::move(out)]() mutable {
      try {
        done(std::move(out));
      } catch (const std::exception& e) {
        log_line("log_viz_cloud_callback_failed", e.what());
      }
    });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    Outcome out{std::nullopt, internal_error(e.what())};
    deliver([done, out] { done(out); });
  }
}

void CloudBridge::run_text(std::function<TextOutcome()> call, std::function<void(TextOutcome)> done) {
  // Carried through run() as a JSON text value, moved in and out.
  run(
      [call = std::move(call)]() -> Outcome {
        auto [text, err] = call();
        if (err) return {std::nullopt, std::move(err)};
        // A reply with neither error nor text is passed on as an empty text, so the done side can
        // always take the string out by reference.
        return {Json(text ? std::move(*text) : std::string()), std::nullopt};
      },
      [done = std::move(done)](Outcome o) {
        if (o.second) return done({std::nullopt, std::move(o.second)});
        done({std::move(o.first->get_ref<std::string&>()), std::nullopt});
      });
}

// --- texts and toasts ----------------------------------------------------

std::string CloudBridge::_err_text(const std::optional<cl::CloudError>& error) {
  // Picks the wording in order: the service's own message, then the text for a known code, then
  // the unknown-error text with the code added. No error at all gives an empty text.
  if (!error) return {};
  if (!error->msg.empty()) return error->msg;
  const std::string& code = error->err;
  static const std::pair<const char*, const char*> known[] = {
      {"network", "viz_cloud_err_network"},         {"http", "viz_cloud_err_http"},
      {"badresponse", "viz_cloud_err_badresponse"}, {"toolarge", "viz_cloud_err_toolarge"},
      {"internal", "viz_cloud_err_internal"},
  };
  for (const auto& [c, key] : known) {
    if (code != c) continue;
    std::string text = say(key);
    // A status of 0 means none was recorded, so the code part is left off; an "http" error with
    // status 502 gets both parts.
    if (code == "http" && error->status != 0)
      text += say("viz_cloud_err_http_code", {{"status", error->status}});
    return text;
  }
  std::string text = say("viz_cloud_err_unknown");
  if (!code.empty()) text += say("viz_cloud_err_code_suffix", {{"code", code}});
  return text;
}

// Uses steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.00 MB". The
// unit is chosen before rounding, so 1048575 reads "1024.0 KB".
std::string CloudBridge::size_text(std::uint64_t n) {
  char buf[64];
  if (n >= 1048576)
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
  else if (n >= 1024)
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  return buf;
}

void CloudBridge::toast(const std::string& level, const std::string& message, const std::string& id,
                        std::optional<bool> sticky, std::optional<Json> progress,
                        std::optional<std::string> sub) {
  vb_->toast(ToastSpec{level, message, id, sticky, std::move(progress), std::move(sub)});
}

// --- account ---------------------------------------------------------------

void CloudBridge::emit_auth(std::optional<std::string> state, const std::string& message) {
  // Without a given state the saved login decides. Callers name one when that would mislead, as
  // "pending" during a pairing or "logged_out" after a failed attempt.
  const std::string st = state ? *state : (logged_in() ? "logged_in" : "logged_out");
  Json msg{{"state", st},
           {"uid", settings_.uid},
           {"username", settings_.username},
           {"base_url", _base()},
           {"message", message}};
  // Code, address and time left are sent only while a pairing exists. Code that ends a login
  // therefore calls stop_polling before emit_auth, or the page would still get the old code.
  if (pairing_) {
    msg["user_code"] = pairing_->user_code;
    msg["verify_url"] = pairing_->verify_url;
    msg["browser_ok"] = browser_ok_;
    // Counts from the ticks already used and rounds down to whole seconds; the clamp keeps the
    // last tick, which can pass the limit, from giving a negative number.
    msg["wait_left_s"] = std::max(0, (POLL_MAX_MS - waited_ms_) / 1000);
  }
  emit sig_cloud_auth(text_of(msg));
  if (st != "pending") vb_->toast_dismiss(LOGIN_WAIT_TOAST);
  // The window may be absent, and a menu that fails to refresh must not break the login step that
  // called this.
  if (mw_) {
    try {
      mw_->refresh_cloud_menu();
    } catch (const std::exception& e) {
      log_line("log_viz_cloud_menu_failed", e.what());
    }
  }
}

// Answers twice: at once from the saved login, so the page need not wait for the network, and
// again once the service has confirmed or refused the token.
void CloudBridge::auth_state(const QString&) {
  emit_auth();
  if (!logged_in()) return;
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  run([base, tok, opts] { return outcome(cl::me(base, tok, opts)); },
      [this, tok](Outcome o) {
        // A newer login or a logout came meanwhile: this answer is about a
        // token no longer in use.
        if (tok != token()) return;
        if (o.second) {
          // Only a refused token ends the login. Other failures, such as being offline, say
          // nothing about the token, so the user stays logged in.
          if (o.second->err != "auth") return;
          if (auto err = cl::clear_config(files_)) log_line("log_viz_cloud_logout_failed", *err);
          reload_settings();
          emit_auth(std::nullopt, _err_text(o.second));
          return;
        }
        const std::string name = text_field(*o.first, "username");
        // An answer without a username keeps the one already known.
        if (!name.empty()) settings_.username = name;
        cl::save_config(settings_, files_);
        reload_settings();
        emit_auth();
      });
}

void CloudBridge::login() {
  if (logged_in()) return emit_auth();
  // pairing_ exists only once pair_init has answered. A second request after that just repeats the
  // state; one before it starts another pair_init, and the raised login_gen_ drops the first
  // answer.
  if (pairing_) return emit_auth("pending");
  // A new login: answers of every earlier one are dropped from now on.
  const auto gen = ++login_gen_;
  const std::string base = _base();
  const std::string device = options_.device_name ? options_.device_name() : cl::device_name();
  const auto opts = options_.client;
  run([base, device, opts] { return outcome(cl::pair_init(base, device, opts)); },
      [this, gen](Outcome o) {
        if (gen != login_gen_) return;  // cancelled, logged out or superseded meanwhile
        if (o.second) return emit_auth("logged_out", _err_text(o.second));
        pairing_ = Pairing{text_field(*o.first, "device_code"), text_field(*o.first, "user_code"),
                           text_field(*o.first, "verify_url")};
        // Both measures of the login limit start here: the ticks counted in waited_ms_ and the
        // clock time in pairing_started_s_.
        waited_ms_ = 0;
        pairing_started_s_ = options_.clock_s();
        poll_in_flight_ = false;
        poll_timer_->start(POLL_INTERVAL_MS);
        // Runs before emit_auth because that message carries browser_ok_, which this call sets.
        open_browser();
        emit_auth("pending");
      });
}

void CloudBridge::open_browser() {
  // Leaves its result in browser_ok_ only. A missing pairing or address counts as not opened, and
  // strict parsing makes a malformed address invalid instead of repairing it.
  const std::string url = pairing_ ? pairing_->verify_url : std::string();
  if (url.empty()) {
    browser_ok_ = false;
    return;
  }
  try {
    // An address from the service that is not a web address (a local file,
    // another program) is refused by the prompter and counts as not opened.
    browser_ok_ =
        prompter_.open_in_browser(QUrl(QString::fromStdString(url), QUrl::StrictMode)) == gui::Browse::opened;
  } catch (const std::exception& e) {
    browser_ok_ = false;
    log_line("log_viz_cloud_browser_failed", e.what());
  }
}

void CloudBridge::reopen_browser() {
  open_browser();
  emit_auth("pending");
}

void CloudBridge::copy_verify_url() {
  if (!pairing_ || pairing_->verify_url.empty()) return;
  if (prompter_.set_clipboard_text(QString::fromStdString(pairing_->verify_url)))
    toast("success", say("viz_cloud_link_copied"));
  else
    log_line("log_viz_cloud_copy_failed", "no clipboard");
}

void CloudBridge::cancel_login() {
  // Goes first: it clears the pairing, so the message below carries no code, and raises
  // login_gen_, so a pair_init or poll still out can no longer log the user in.
  stop_polling();
  save_after_login_ = false;
  emit_auth("logged_out");
}

void CloudBridge::login_then_save() {
  // Sent before login() so that the page shows its login panel ahead of the states login()
  // reports. The flag set next is taken up by on_poll, which asks for a name to save under once
  // the login is approved.
  emit sig_cloud_prompt(text_of(Json{{"action", "show_auth"}, {"starting", true}}));
  save_after_login_ = true;
  login();
}

// Returns the login machine to rest. It leaves save_after_login_ alone on purpose: on_poll calls
// this on approval and still needs the flag afterwards, so callers that give up the login clear it
// themselves.
void CloudBridge::stop_polling() {
  poll_timer_->stop();
  pairing_.reset();
  poll_in_flight_ = false;
  waited_ms_ = 0;
  network_failures_ = 0;
  offline_shown_ = false;
  ++login_gen_;  // the login that was running is over: its late answers are dropped
}

void CloudBridge::poll_tick() {
  if (!pairing_) return;
  // A tick while a poll is out is not counted, but a poll that hangs does not
  // hold the login past its limit.
  const bool out_of_time = (options_.clock_s() - pairing_started_s_) * 1000.0 >= LOGIN_MAX_MS;
  if (poll_in_flight_ && !out_of_time) return;
  // Counted before the test below, which uses ">": the tick that reaches POLL_MAX_MS exactly still
  // polls, and the next one ends the login.
  if (!poll_in_flight_) waited_ms_ += POLL_INTERVAL_MS;
  if (waited_ms_ > POLL_MAX_MS || out_of_time) {
    // Ends the pairing before the page is told, which also makes a poll still out stale when it
    // answers.
    stop_polling();
    save_after_login_ = false;
    const std::string text = say("viz_cloud_login_timeout");
    emit_auth("logged_out", text);
    toast("error", text);
    return;
  }
  // Set before the call goes out, so that at most one poll of this login runs at a time; on_poll
  // clears it.
  poll_in_flight_ = true;
  const std::string base = _base(), code = pairing_->device_code;
  const auto opts = options_.client;
  run([base, code, opts] { return outcome(cl::pair_poll(base, code, opts)); },
      [this, gen = login_gen_, code](Outcome o) { on_poll(gen, code, std::move(o)); });
}

// Handles one poll answer. A stale one returns before touching poll_in_flight_, since by then that
// flag may belong to a newer login.
void CloudBridge::on_poll(std::uint64_t gen, const std::string& device_code, Outcome o) {
  // An answer for a login that was cancelled (or replaced) meanwhile.
  if (gen != login_gen_ || !pairing_ || pairing_->device_code != device_code) return;
  poll_in_flight_ = false;
  if (o.second) {
    const std::string& code = o.second->err;
    // The service has closed this pairing, so further polls are pointless. Codes handled in
    // neither branch are ignored, and the next tick polls again.
    if (code == "expired" || code == "denied") {
      stop_polling();
      save_after_login_ = false;
      const std::string text = _err_text(o.second);
      emit_auth("logged_out", text);
      toast("error", text);
    } else if (code == "network" || code == "http") {
      // Counts failures in a row, as any good answer resets the count. offline_shown_ limits the
      // notice to one per outage instead of one per tick.
      if (++network_failures_ >= POLL_OFFLINE_HITS && !offline_shown_) {
        offline_shown_ = true;
        emit_auth("pending", say("viz_cloud_login_offline"));
      }
    }
    return;
  }
  network_failures_ = 0;
  if (offline_shown_) {
    offline_shown_ = false;
    // The empty message takes the offline notice off the page while the login goes on waiting.
    emit_auth("pending", "");
  }
  // Any other status, or none, means not yet: the timer keeps running and asks again.
  if (text_field(*o.first, "status") != "approved") return;

  // Stops the timer and drops the pairing before the answer is judged, so success and failure
  // alike are reported without the old code. The fields below come from the answer, not from
  // pairing_.
  stop_polling();
  const std::string new_token = text_field(*o.first, "token");
  const std::int64_t uid = whole_field(*o.first, "uid");
  const std::string username = text_field(*o.first, "username");
  auto fail_login = [this](const std::string& text) {
    save_after_login_ = false;
    emit_auth("logged_out", text);
    toast("error", text);
  };
  // A token that breaks the token rule would be dropped on reload: report a
  // failed login instead of a success that silently logs out.
  if (!cl::valid_token(new_token) || uid <= 0) {
    cl::CloudError e;
    e.err = "badresponse";
    return fail_login(_err_text(e));
  }
  // Works on a copy, so settings_ keeps its state until the file has been written and read back;
  // fields not set here, such as base_url, are carried over.
  cl::CloudConfig next = settings_;
  next.token = new_token;
  next.uid = uid;
  next.username = username;
  const auto err = cl::save_config(next, files_);
  reload_settings();
  // The second condition catches a save that reported no error but whose login did not come back
  // on reload. There is no error text then, hence the "?".
  if (err || !logged_in()) {
    return fail_login(say("viz_cloud_err_save_token", {{"error", err.value_or("?")}}));
  }
  emit_auth("logged_in");
  toast("success",
        say("viz_cloud_logged_in", {{"username", username.empty() ? std::string("?") : username}}));
  if (save_after_login_) {
    save_after_login_ = false;
    // There is no document at hand here. A null one has no name, so the prompt offers "scene".
    prompt_save_new(Json(nullptr));
  }
}

void CloudBridge::logout() {
  // Taken before anything is cleared: the closing toast needs the name, and the revoke call needs
  // the address and the token.
  const std::string base = _base(), tok = token(), user = settings_.username;
  stop_polling();
  save_after_login_ = false;
  forget();
  if (auto err = cl::clear_config(files_)) log_line("log_viz_cloud_logout_failed", *err);
  const int n = cl::clear_cache(files_);
  // A fingerprint says what the service holds for this login. Kept past it, one could make a later
  // login skip an upload it needs.
  fingerprints_.clear();
  reload_settings();
  if (!tok.empty() && settings_.token == tok) {
    // The file kept the login: this run forgets it all the same.
    settings_.token.clear();
    settings_.uid = 0;
    settings_.username.clear();
  }
  emit_auth("logged_out");
  if (n > 0)
    toast("success", say("viz_cloud_logged_out", {{"username", user}, {"n", n}}));
  else
    toast("success", say("viz_cloud_logged_out_nocache", {{"username", user}}));
  if (!tok.empty()) {
    const auto opts = options_.client;
    // Comes last and its answer is ignored, so the local logout is complete even when the service
    // cannot be reached.
    run([base, tok, opts] { return outcome(cl::revoke(base, tok, opts)); }, [](Outcome) {});
  }
}

// --- binding, fingerprints, progress ---------------------------------------

void CloudBridge::bind(std::int64_t cloud_id, const std::string& name, std::int64_t updated) {
  // Links the open scene to a cloud scene. The stamp is what save_doc later sends so the service
  // can tell whether the scene changed in between.
  bound_id_ = cloud_id;
  bound_name_ = name;
  bound_updated_ = updated;
  vb_->broadcast_where();
}

// Breaks the link only; the cached text and the fingerprint stay. A later save without an id then
// has target 0 instead of the old scene.
void CloudBridge::forget() {
  bound_id_.reset();
  bound_name_.reset();
  bound_updated_ = 0;
  vb_->broadcast_where();
}

// Hashes a copy, so the caller's document stays untouched; fingerprint_in_place avoids that copy
// for callers that own theirs.
std::optional<std::string> CloudBridge::fingerprint(const Json& doc) const {
  if (!doc.is_object()) return std::nullopt;
  Json copy = doc;
  return fingerprint_in_place(copy);
}

// Hashes the scene text with "created" emptied, so two documents that differ in that field alone
// get the same fingerprint. A document that is no object, or that cannot be written as text, has
// none.
std::optional<std::string> CloudBridge::fingerprint_in_place(Json& doc) const {
  if (!doc.is_object()) return std::nullopt;
  // "created" is blanked for the text and given back after, whatever
  // happens meanwhile; a document without one is left without one.
  struct Restore {
    Json& doc;
    std::optional<Json> kept;
    ~Restore() {
      if (kept)
        doc["created"] = std::move(*kept);
      else
        doc.erase("created");
    }
  };
  const auto it = doc.find("created");
  // Takes the old value out by move, which leaves a null behind until the next line blanks it.
  // Being a local object, it puts the value back on every way out, exceptions included.
  Restore restore{doc, it == doc.end() ? std::nullopt : std::optional<Json>(std::move(*it))};
  doc["created"] = "";
  const auto text = vb_->scene_text(doc);
  if (!text) return std::nullopt;
  return cl::sha256_hex(*text);
}

// Builds the callback that a client call invokes from its worker thread. It holds copies of clock,
// phase and name and reaches the bridge only through the inbox.
cl::ProgressFn CloudBridge::reporter(const std::string& phase, const std::string& name) {
  auto inbox = inbox_;
  auto clock = options_.clock_s;
  // Shared, so that copies of the callback keep one common time of the last report. The huge
  // negative start lets the first report through whatever the clock reads.
  auto last = std::make_shared<double>(-1e300);
  return [this, inbox, clock, last, phase, name](std::uint64_t done, std::uint64_t total) {
    const double now = clock();
    // The first and the last report always pass; those between are held to the minimum interval.
    // With a total of 0 and bytes arriving, done never equals total, so the interval applies
    // throughout.
    if (done != 0 && done != total && now - *last < PROGRESS_MIN_INTERVAL_S) return;
    *last = now;
    Json record{{"phase", phase}, {"name", name}, {"done", done}, {"total", total}};
    inbox->post([this, record] { on_progress(record); });
  };
}

// Closes a transfer for the page and removes its toast. Requests refused before any transfer send
// it too, so the page gets the same end signal either way.
void CloudBridge::emit_done_report(const std::string& name) {
  on_progress(Json{{"phase", "done"}, {"name", name}, {"done", 0}, {"total", 0}});
}

void CloudBridge::on_progress(const Json& record) {
  emit sig_cloud_progress(text_of(record));
  // Records must carry phase, name, done and total: the const operator[] used here does not check
  // for a missing key. reporter, emit_done_report and save_doc build them that way.
  const std::string phase = record["phase"].get<std::string>();
  if (phase == "done") {
    vb_->toast_dismiss(TRANSFER_TOAST);
    return;
  }
  const auto done = record["done"].get<std::uint64_t>();
  const auto total = record["total"].get<std::uint64_t>();
  const std::string name = record["name"].get<std::string>();
  // All bytes are sent but the service has not answered yet, so the toast turns from a full bar
  // into a wait with 0 of 0.
  if (phase == "upload" && total > 0 && done >= total) {
    toast("progress", say("viz_cloud_awaiting"), TRANSFER_TOAST, true, Json{{"done", 0}, {"total", 0}});
    return;
  }
  std::optional<std::string> sub;
  // A total of 0 means the size is not known, so there is no size line. With 512 of 2048 bytes it
  // reads "512 B / 2.0 KB".
  if (total != 0) sub = size_text(done) + " / " + size_text(total);
  toast("progress",
        say(phase == "upload" ? "viz_cloud_uploading" : "viz_cloud_downloading", {{"name", name}}),
        TRANSFER_TOAST, true, Json{{"done", done}, {"total", total}}, sub);
}

// --- cloud scenes ------------------------------------------------------------

void CloudBridge::list_files(const QString& request) {
  const Json req = parse_request(request);
  // The reply starts out as a complete failure, so the page finds the same fields whichever way
  // the request ends.
  Json reply{{"req_id", req_id_of(req)}, {"ok", false}, {"files", Json::array()}, {"quota", 0}, {"used", 0},
             {"error", nullptr}};
  if (!logged_in()) {
    reply["error"] = say("viz_cloud_err_not_logged_in");
    emit sig_cloud_list(text_of(reply));
    return;
  }
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  run([base, tok, opts] { return outcome(cl::list_files(base, tok, opts)); },
      [this, reply, tok](Outcome o) mutable {
        // The login changed while the list was on its way. The page still waits for this req_id,
        // so it gets an error rather than the earlier login's scenes.
        if (tok != token()) {
          reply["error"] = say("viz_cloud_err_not_logged_in");
        } else if (o.second) {
          reply["error"] = _err_text(o.second);
        } else {
          reply["ok"] = true;
          const auto it = o.first->find("files");
          // A missing or null list leaves the empty array set at the start, so the page always has
          // something to iterate.
          if (it != o.first->end() && !it->is_null()) reply["files"] = *it;
          reply["quota"] = whole_field(*o.first, "quota");
          reply["used"] = whole_field(*o.first, "used");
        }
        // Read when the answer arrives, not when it was asked for, since another scene may have
        // been bound meanwhile.
        reply["current_id"] = bound_id_ ? Json(*bound_id_) : Json(nullptr);
        emit sig_cloud_list(text_of(reply));
      });
}

void CloudBridge::open_file(const QString& request) {
  const Json req = parse_request(request);
  Json reply{{"req_id", req_id_of(req)}, {"ok", false},      {"doc", nullptr},
             {"name", nullptr},          {"error", nullptr}, {"cancelled", false}};
  if (!vb_->can_replace_scene(reply)) return emit_done_report();
  const std::int64_t id = whole_field(req, "id");
  const std::string name = text_field(req, "name");
  const std::int64_t updated = whole_field(req, "updated");
  const bool has_content = truthy_member(req, "has_content");
  // Covers a missing or unreadable id too, which whole_field reads as 0. No request goes out.
  if (id <= 0) {
    reply["error"] = "bad id";
    emit_done_report();
    vb_->send_scene_file(reply);
    return;
  }
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  auto progress = reporter("download", name);
  run_text([base, tok, id, progress, opts] { return outcome(cl::get_scene(base, tok, id, progress, opts)); },
           [this, reply, tok, id, name, updated, has_content](TextOutcome o) mutable {
             // Ends the progress display before the outcome is looked at, so each path below
             // leaves no transfer toast behind.
             emit_done_report(name);
             if (tok != token()) {
               reply["error"] = say("viz_cloud_err_not_logged_in");
               vb_->send_scene_file(reply);
               return;
             }
             std::string text;
             bool from_cache = false;
             if (o.second) {
               const std::string& code = o.second->err;
               std::optional<std::string> cached;
               // Only failures to get a usable answer fall back to the cache. A verdict such as
               // "auth", or "toolarge", is shown as the error even when a cached copy exists.
               if (code == "network" || code == "http" || code == "badresponse" || code == "internal")
                 cached = cl::read_cache(id, files_);
               if (!cached) {
                 const std::string error = _err_text(o.second);
                 reply["error"] = error;
                 vb_->warn(error);
                 vb_->send_scene_file(reply);
                 return;
               }
               toast("warn", say("viz_cloud_opened_from_cache", {{"name", name}}));
               text = std::move(*cached);
               from_cache = true;
             } else {
               text = std::move(*o.first);
             }
             // Comes before every change of state: if the scene is not taken, the cache, the
             // fingerprints and the binding stay as they were. The lines below rely on
             // reply["doc"] being filled from here on.
             if (!vb_->apply_scene_text(text, reply, has_content)) return;
             cl::write_cache(id, text, files_);
             // A cached copy may hold work the service never got (a failed
             // save): it must not pass for what the service holds.
             const auto fp = from_cache ? std::nullopt : fingerprint_in_place(reply["doc"]);
             if (fp)
               fingerprints_[id] = *fp;
             else
               fingerprints_.erase(id);
             bind(id, name, updated);
             vb_->mark_cloud_saved(reply["doc"]);
             vb_->send_scene_file(reply);
             toast("success", say("viz_cloud_opened", {{"name", name}}));
           });
}

void CloudBridge::save_scene(const QString& request) {
  const Json req = parse_request(request);
  const auto doc = req.find("doc");
  if (doc == req.end() || doc->is_null()) return;
  std::optional<std::string> name;
  if (auto it = req.find("name"); it != req.end() && it->is_string()) name = it->get<std::string>();
  std::optional<std::int64_t> id;
  // A missing or null id means the bound scene. An unreadable one becomes 0, which save_doc treats
  // the same way.
  if (auto it = req.find("id"); it != req.end() && !it->is_null()) id = whole(*it);
  save_doc(*doc, name, truthy_member(req, "as_new"), truthy_member(req, "force"), id);
}

void CloudBridge::save_doc(const Json& doc, std::optional<std::string> name, bool as_new, bool force,
                           std::optional<std::int64_t> cloud_id) {
  Json reply{{"ok", false}, {"error", nullptr}, {"conflict", nullptr}};
  auto answer = [this](const Json& r) { emit sig_cloud_saved(text_of(r)); };
  if (!logged_in()) {
    reply["error"] = say("viz_cloud_err_not_logged_in");
    emit_done_report();
    return answer(reply);
  }
  if (auto bad = vb_->validate_scene(doc)) {
    const std::string text = say("viz_io_bad_scene", {{"error", *bad}});
    reply["error"] = text;
    emit_done_report();
    vb_->warn(text);
    return answer(reply);
  }
  // With scene 7 bound, no id gives 7, id 9 gives 9, and as_new gives 0 whatever else is set.
  // Without a binding or an id the target is 0 as well.
  const std::int64_t target = as_new ? 0 : (cloud_id && *cloud_id != 0 ? *cloud_id : bound_id_.value_or(0));
  std::string final_name;
  // The first name that is not empty wins: the one asked for, the bound scene's, the document's
  // own, then "scene".
  for (const std::string& candidate :
       {name.value_or(""), bound_name_.value_or(""), text_field(doc, "name"), std::string("scene")}) {
    if (!candidate.empty()) {
      final_name = trim(candidate);
      break;
    }
  }
  Json copy = doc;
  // The name is part of both the text and the fingerprint, so saving an otherwise unchanged scene
  // "A" as "B" counts as a change and is uploaded.
  copy["name"] = final_name;
  auto text = vb_->scene_text(copy);
  if (!text) {
    const std::string error = say("viz_io_bad_scene", {{"error", "cannot be written"}});
    reply["error"] = error;
    emit_done_report();
    vb_->warn(error);
    return answer(reply);
  }
  // Taken after the text, which must keep the real "created". The field is back in place when this
  // returns, so copy can still be handed on as the uploaded document.
  const auto fp = fingerprint_in_place(copy);

  // An entry exists only after the service delivered or accepted this content, so a match means
  // that an upload would change nothing. as_new asks for a second scene and always uploads.
  if (!as_new && target > 0 && fp) {
    if (auto it = fingerprints_.find(target); it != fingerprints_.end() && it->second == *fp) {
      emit_done_report(final_name);
      const std::string shown = bound_name_.value_or("").empty() ? final_name : *bound_name_;
      reply["ok"] = true;
      reply["id"] = target;
      reply["name"] = shown;
      reply["updated"] = bound_updated_;
      reply["unchanged"] = true;
      toast("info", say("viz_cloud_unchanged", {{"name", shown}}));
      return answer(reply);
    }
  }
  // The conflict check compares the stamp of the scene being overwritten:
  // only the bound scene's own stamp is known here.
  const std::int64_t base_stamp =
      (force || as_new || !bound_id_ || *bound_id_ != target) ? 0 : bound_updated_;

  // Called directly, so the toast appears before the worker thread has even started.
  on_progress(Json{{"phase", "upload"}, {"name", final_name}, {"done", 0}, {"total", text->size()}});
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  auto progress = reporter("upload", final_name);
  // One text, shared by the upload and its answer.
  const auto body = std::make_shared<const std::string>(std::move(*text));
  run(
      [base, tok, final_name, body, target, base_stamp, progress, opts] {
        return outcome(
            cl::put_scene(base, tok, final_name, *body, target, base_stamp, cl::TIMEOUT_S, progress, opts));
      },
      [this, reply, answer, tok, final_name, body, target, fp, copy = std::move(copy)](Outcome o) mutable {
        emit_done_report(final_name);
        // The login changed during the upload. The page gets its answer, but binding, cache and
        // fingerprints now belong to another login and are left alone.
        if (tok != token()) {
          reply["error"] = say("viz_cloud_err_not_logged_in");
          return answer(reply);
        }
        // Tested before the general error branch because a conflict must leave the cached copy and
        // the fingerprint as they are. The page gets the service's stamp, and a repeat with force
        // sends stamp 0.
        if (o.second && o.second->err == "conflict") {
          const Json data = o.second->data.value_or(Json::object());
          reply["conflict"] =
              Json{{"id", target}, {"name", final_name}, {"updated", whole_field(data, "updated")}};
          reply["error"] = _err_text(o.second);
          return answer(reply);
        }
        if (o.second) {
          bool cached = false;
          // Keeps the unsaved work where open_file can fall back to it, and drops the fingerprint
          // so the next save is sent. A new scene has no id yet to be cached under.
          if (target > 0) {
            cached = cl::write_cache(target, *body, files_);
            fingerprints_.erase(target);
          }
          const std::string error = _err_text(o.second);
          reply["error"] = error;
          vb_->warn(
              say(cached ? "viz_cloud_save_failed_cached" : "viz_cloud_save_failed", {{"error", error}}));
          return answer(reply);
        }
        const Json& r = *o.first;
        const std::int64_t new_id = whole_field(r, "id");
        // The name in the service's answer wins over the one sent.
        const std::string saved_name = text_field(r, "name").empty() ? final_name : text_field(r, "name");
        bind(new_id, saved_name, whole_field(r, "updated"));
        cl::write_cache(new_id, *body, files_);
        if (fp) fingerprints_[new_id] = *fp;
        // copy is the document as it was uploaded. Edits made while the upload ran are not in it,
        // so the current document must not be passed instead.
        vb_->mark_cloud_uploaded(copy);
        reply["ok"] = true;
        reply["id"] = new_id;
        reply["name"] = saved_name;
        reply["updated"] = bound_updated_;
        reply["used"] = whole_field(r, "used");
        reply["quota"] = whole_field(r, "quota");
        answer(reply);
        vb_->send_scene_saved(Json{{"path", ""}, {"cloud", true}, {"name", saved_name}});
        toast("success", say("viz_cloud_saved", {{"name", saved_name}}));
      });
}

std::pair<bool, std::string> CloudBridge::save_doc_blocking(const Json& doc, bool as_new,
                                                            std::optional<std::string> name) {
  // Does the whole save on the calling thread, which waits for it. The result goes back as the
  // return value, without a toast or a saved signal from here.
  if (!logged_in()) return {false, say("viz_cloud_err_not_logged_in")};
  if (auto bad = vb_->validate_scene(doc)) return {false, say("viz_io_bad_scene", {{"error", *bad}})};
  std::string final_name;
  for (const std::string& candidate :
       {name.value_or(""), bound_name_.value_or(""), text_field(doc, "name")}) {
    if (!candidate.empty()) {
      final_name = trim(candidate);
      break;
    }
  }
  // Checked after trimming, so a chosen name made of blanks alone also becomes "scene".
  if (final_name.empty()) final_name = "scene";
  Json copy = doc;
  copy["name"] = final_name;
  const auto text = vb_->scene_text(copy);
  if (!text) return {false, say("viz_io_bad_scene", {{"error", "cannot be written"}})};
  const std::int64_t target = as_new ? 0 : bound_id_.value_or(0);

  cl::ClientOptions opts = options_.client;
  opts.deadline_ms = options_.blocking_save_deadline_ms;
  // Rounds up to whole seconds: 2000 ms gives 2, 2500 gives 3, and 500 gives 1 where plain
  // division would give 0.
  const int timeout_s = static_cast<int>((options_.blocking_save_deadline_ms + 999) / 1000);
  cl::CloudReply r;
  try {
    // Stamp 0 is what save_doc sends for a forced save, so the bound scene's own stamp plays no
    // part here. The empty braces mean no progress reports.
    r = cl::put_scene(_base(), token(), final_name, *text, target, 0, timeout_s, {}, opts);
  } catch (const std::exception& e) {
    r = cl::CloudReply::failure(internal_error(e.what()));
  }
  if (!r.ok()) {
    if (target > 0) cl::write_cache(target, *text, files_);
    return {false, _err_text(r.error)};
  }
  // An answer without an id keeps the scene that was overwritten.
  const std::int64_t new_id = whole_field(*r.value, "id") != 0 ? whole_field(*r.value, "id") : target;
  const std::string reply_name = text_field(*r.value, "name");
  bind(new_id, reply_name.empty() ? final_name : reply_name, whole_field(*r.value, "updated"));
  cl::write_cache(new_id, *text, files_);
  vb_->mark_cloud_saved(copy);
  return {true, ""};
}

void CloudBridge::prompt_save_new(const Json& doc) {
  // Only the name of the document is used, as the suggestion in the prompt; the document itself is
  // not kept for the later save.
  const std::string name = text_field(doc, "name");
  emit sig_cloud_prompt(
      text_of(Json{{"action", "save_new"}, {"default_name", name.empty() ? "scene" : name}}));
}

void CloudBridge::hint_after_local_save() {
  // Shown at most once in the life of the bridge. A save while logged in does not use the hint up,
  // so it can still appear after a logout.
  if (hint_shown_ || logged_in()) return;
  hint_shown_ = true;
  toast("info", say("viz_cloud_hint_login"));
}

void CloudBridge::rename_file(const QString& request) {
  const Json req = parse_request(request);
  Json reply{{"req_id", req_id_of(req)}, {"ok", false}, {"error", nullptr}};
  const std::int64_t id = whole_field(req, "id");
  const std::string name = trim(text_field(req, "name"));
  // When this returns true the page has already been answered, so nothing more may be sent.
  if (refused_file_request(reply, id, !name.empty())) return;
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  run_done(
      reply, tok, "viz_cloud_rename_failed",
      [base, tok, id, name, opts] { return outcome(cl::rename(base, tok, id, name, opts)); },
      [this, id, name](Json& reply, const Json& r) {
        const std::string new_name = text_field(r, "name").empty() ? name : text_field(r, "name");
        reply["id"] = id;
        reply["name"] = new_name;
        // Compared when the answer arrives, as the binding may have changed meanwhile. The new
        // stamp must be taken over with the name, because the next save sends it for the conflict
        // check.
        if (bound_id_ && *bound_id_ == id) {
          bound_name_ = new_name;
          bound_updated_ = whole_field(r, "updated");
          if (mw_) mw_->refresh_title();
          vb_->broadcast_where();
        }
        toast("success", say("viz_cloud_renamed", {{"name", new_name}}));
      });
}

void CloudBridge::delete_file(const QString& request) {
  const Json req = parse_request(request);
  Json reply{{"req_id", req_id_of(req)}, {"ok", false}, {"error", nullptr}};
  const std::int64_t id = whole_field(req, "id");
  const std::string name = text_field(req, "name");
  // The name serves only the closing toast, so a missing one does not refuse the request.
  if (refused_file_request(reply, id, true)) return;
  const std::string base = _base(), tok = token();
  const auto opts = options_.client;
  run_done(
      reply, tok, "viz_cloud_delete_failed",
      [base, tok, id, opts] { return outcome(cl::delete_scene(base, tok, id, opts)); },
      [this, id, name](Json& reply, const Json& r) {
        reply["id"] = id;
        reply["used"] = whole_field(r, "used");
        reply["quota"] = whole_field(r, "quota");
        // Without this and the next line, a deleted scene could be reopened from the cache or a
        // save to its id be taken for unchanged.
        cl::drop_cache(id, files_);
        fingerprints_.erase(id);
        if (bound_id_ && *bound_id_ == id) {
          // The open scene must not stay bound to an id that is gone, or its next save would be
          // aimed there.
          forget();
          if (mw_) mw_->refresh_title();
        }
        toast("success", say("viz_cloud_deleted", {{"name", name}}));
      });
}

bool CloudBridge::refused_file_request(Json& reply, std::int64_t id, bool name_ok) {
  // True means refused and already answered through sig_cloud_done. A missing login is reported
  // ahead of a bad id or name.
  if (logged_in() && id > 0 && name_ok) return false;
  reply["error"] = logged_in() ? "bad request" : say("viz_cloud_err_not_logged_in");
  emit sig_cloud_done(text_of(reply));
  return true;
}

void CloudBridge::submit_feedback(const QString& request) {
  const Json req = parse_request(request);
  Json reply{{"req_id", req_id_of(req)}, {"ok", false}, {"error", nullptr}};
  const std::string text = trim(text_field(req, "text"));
  const std::string contact = trim(text_field(req, "contact"));
  if (text.empty()) {
    reply["error"] = say("viz_fb_err_empty");
    emit sig_cloud_done(text_of(reply));
    return;
  }
  const std::string base = _base(), tok = logged_in() ? token() : std::string();
  // Read here because the worker must not touch the window. Without a window the version is sent
  // empty.
  const std::string version = mw_ ? mw_->version() : std::string(), os = platform();
  const auto opts = options_.client;
  // Feedback needs no login: it is answered whoever is logged in by then.
  run_done(
      reply, std::nullopt, "viz_fb_failed",
      [base, text, tok, version, os, contact, opts] {
        return outcome(cl::submit_feedback(base, text, tok, version, os, contact, opts));
      },
      [this](Json&, const Json&) { toast("success", say("viz_fb_sent")); });
}

void CloudBridge::run_done(Json reply, std::optional<std::string> token_used, const char* failed_key,
                           std::function<Outcome()> call,
                           std::function<void(Json&, const Json&)> on_success) {
  // The shared end of rename, delete and feedback: it settles the outcome, lets on_success
  // complete the reply, and sends it once. on_success should not throw, as the signal comes after
  // it. failed_key is kept as a bare pointer, so it must be a literal or live as long.
  run(std::move(call), [this, reply, token_used, failed_key, on_success](Outcome o) mutable {
    if (token_used && *token_used != token()) {
      // Only the reply tells of a changed login; there is no toast, and on_success is not run, so
      // its changes to binding and cache do not happen.
      reply["error"] = say("viz_cloud_err_not_logged_in");
    } else if (o.second) {
      const std::string error = _err_text(o.second);
      reply["error"] = error;
      toast("error", say(failed_key, {{"error", error}}));
    } else {
      reply["ok"] = true;
      on_success(reply, *o.first);
    }
    emit sig_cloud_done(text_of(reply));
  });
}

}  // namespace quorvel::cloud_ui

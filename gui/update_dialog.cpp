/*
 * Finds, downloads and installs a program update and tells the user about it. Checks and downloads
 * run as jobs on worker threads, and their results come back to the target object's thread through
 * a GuiMailbox, which delivers nothing new once that object closes it. WindowUpdateActions keeps
 * the offer whose package is ready and chooses between a silent background download and
 * UpdateDialog. Both ways of downloading first test _update_downloading and
 * updater::download_in_progress, because they write the same package path. Installing swaps the
 * program file and restarts, or on macOS applies a staged bundle after the window has closed.
 */
#include "gui/update_dialog.h"

#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "cloud/cloud_config.h"
#include "common/happens_before.h"
#include "common/placeholders.h"
#include "foundation/translations.h"

namespace quorvel::gui {

namespace {

using json = nlohmann::ordered_json;
using updater::Offer;
using updater::UpdateError;

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// How much of a refused download address the dialog shows.
constexpr int REFUSED_ADDRESS_SHOWN_CHARS = 200;

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, int n) {
  return QString::fromStdString(text).left(n).toStdString();
}

struct ErrorRow {
  std::string_view code;
  std::string_view key;
};
// Maps an error code to its text key. A code without a row ends up in upd_err_other, which shows
// the code itself.
constexpr ErrorRow ERROR_ROWS[] = {
    {"network", "upd_err_network"},
    {"http", "upd_err_http"},
    {"badresponse", "upd_err_badresponse"},
    {"server", "upd_err_server"},
    {"sha_mismatch", "upd_err_sha"},
    {"size_mismatch", "upd_err_size"},
    {"aborted", "upd_aborted"},
    {"nonew", "upd_err_nonew"},
    {"chmod", "upd_err_chmod"},
    {"rename_self", "upd_err_rename_self"},
    {"rename_new", "upd_err_rename_new"},
    {"rollback_failed", "upd_err_rollback"},
    {"stagedir", "upd_err_stagedir"},
    {"unzip", "upd_err_unzip"},
    {"noapp", "upd_err_noapp"},
    {"noplist", "upd_err_noplist"},
    {"noexec", "upd_err_noexec"},
    {"badsig", "upd_err_badsig"},
    {"helper", "upd_err_helper"},
};

// Each entry needs a text whose key is upd_why_ followed by the entry; why_text gives any other
// reason the text upd_why_other.
constexpr std::string_view REASONS[] = {"readonly",     "platform",  "source",
                                        "translocated", "notbundle", "nospace"};

Question box(Question::Icon icon, const QString& title, const QString& text) {
  Question q;
  q.icon = icon;
  q.title = title;
  q.text = text;
  q.plain_text = true;
  return q;
}

}  // namespace

TextFn texts_in(std::string lang) {
  // The function owns its copy of the language, so it can outlive the caller's string.
  return [lang = std::move(lang)](std::string_view key, const json& named) {
    const std::string raw(translations::text(lang, key));
    try {
      return fill_placeholders(raw, named);
    } catch (const std::exception&) {
      // When the placeholders cannot be filled, the unfilled text is still more use to the reader
      // than none.
      return raw;
    }
  };
}

// A message carried by the error wins over the table. Otherwise the code picks the text and at
// most one suffix follows: the status for http, or else the start of the detail if there is one.
// Code http with status 404 gives upd_err_http and then upd_err_http_code with 404; http without a
// status falls back to its detail. An empty code is reported as unknown.
std::string err_text(const TextFn& text, const std::optional<UpdateError>& error) {
  const UpdateError e = error.value_or(UpdateError{});
  if (e.msg && !e.msg->empty()) return *e.msg;
  const std::string code = e.err.empty() ? "unknown" : e.err;
  for (const auto& row : ERROR_ROWS) {
    if (row.code != code) continue;
    std::string out = text(row.key, json::object());
    if (code == "http" && e.status) {
      out += text("upd_err_http_code", {{"status", *e.status}});
    } else if (e.detail) {
      out += text("upd_err_detail_suffix", {{"detail", first_chars(*e.detail, 200)}});
    }
    return out;
  }
  return text("upd_err_other", {{"code", code}});
}

std::string why_text(const TextFn& text, std::string_view reason) {
  for (auto r : REASONS) {
    if (r == reason) return text("upd_why_" + std::string(r), json::object());
  }
  return text("upd_why_other", json::object());
}

// Counts 1048576 bytes to the megabyte and rounds to the nearest whole one, without a unit: 700000
// bytes gives "1".
std::string megabytes_whole(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// The same scale with one decimal and the unit: 700000 bytes gives "0.7 MB".
std::string megabytes_one_decimal(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// ---------------------------------------------------------------------------
// UpdateWorker

struct UpdateWorker::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  // Jobs already taken off the deque but not finished. Without this count wait_idle would report
  // an idle worker while its last job still ran.
  int running = 0;
  bool stop = false;
};

// The detached thread shares ownership of the queue and never touches the worker object, so a job
// still running when the worker is destroyed can finish on its own.
UpdateWorker::UpdateWorker() : queue_(std::make_shared<Queue>()) {
  std::thread([q = queue_] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "update-worker");
#endif
    std::unique_lock lock(q->mu);
    while (true) {
      q->cv.wait(lock, [&] { return q->stop || !q->jobs.empty(); });
      if (q->stop) return;
      auto job = std::move(q->jobs.front());
      q->jobs.pop_front();
      ++q->running;
      // The job runs unlocked, so post and the destructor do not have to wait for it.
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A failing job never takes the program down.
      }
      // Releases what the job captured before it counts as done, so nothing of it is still held
      // when wait_idle returns true. It also happens without the lock, since the captures'
      // destructors are arbitrary code.
      job = nullptr;
      lock.lock();
      --q->running;
      q->cv.notify_all();
    }
  }).detach();
}

// Drops the jobs not yet begun and tells the thread to leave, but does not wait for one in
// progress. Such a job must therefore own everything it uses.
UpdateWorker::~UpdateWorker() {
  std::lock_guard lock(queue_->mu);
  queue_->stop = true;
  queue_->jobs.clear();
  queue_->cv.notify_all();
}

void UpdateWorker::post(std::function<void()> job) {
  std::lock_guard lock(queue_->mu);
  queue_->jobs.push_back(std::move(job));
  queue_->cv.notify_all();
}

// Returns false when the bound passes before the worker is idle.
bool UpdateWorker::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(queue_->mu);
  return queue_->cv.wait_for(lock, bound, [&] { return queue_->jobs.empty() && queue_->running == 0; });
}

// ---------------------------------------------------------------------------
// GuiMailbox

GuiMailbox::GuiMailbox(QObject* target, std::shared_ptr<const std::atomic<bool>> closing)
    : target_(target), closing_(std::move(closing)) {}

// Can be called from any thread. The mutex is held until the call is queued, so close cannot
// return in between and the target cannot be destroyed between the null test and its use. Once the
// closing flag is set, calls are dropped silently.
void GuiMailbox::post(std::function<void()> call) {
  std::lock_guard lock(mu_);
  if (!target_ || (closing_ && closing_->load())) return;
  // Qt drops a queued call whose receiver is destroyed before it runs.
  QMetaObject::invokeMethod(target_, handed_over_call(std::move(call)), Qt::QueuedConnection);
}

// Has to be called by the target's destructor while the target is still whole; posts after it do
// nothing.
void GuiMailbox::close() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

// ---------------------------------------------------------------------------
// WindowUpdateActions

WindowUpdateActions::WindowUpdateActions(UpdateWindow window, std::shared_ptr<updater::Updater> up)
    : window_(std::move(window)),
      updater_(up ? std::move(up) : std::make_shared<updater::Updater>()),
      mailbox_(std::make_shared<GuiMailbox>(this, window_.closing)) {
  // The mailbox was built just before and accepts a null flag, but the jobs posted later read the
  // flag without a null test, so one must exist from here on.
  if (!window_.closing) window_.closing = std::make_shared<std::atomic<bool>>(false);
}

WindowUpdateActions::~WindowUpdateActions() { mailbox_->close(); }

std::string WindowUpdateActions::text(std::string_view key, const json& named) const {
  // The language is asked for at each call, so a change shows in the next text; without a language
  // hook it is zh.
  return texts_in(window_.lang ? window_.lang() : "zh")(key, named);
}

QString WindowUpdateActions::q(std::string_view key, const json& named) const { return qs(text(key, named)); }

std::string WindowUpdateActions::_upd_err(const std::optional<UpdateError>& error) const {
  return err_text(texts_in(window_.lang ? window_.lang() : "zh"), error);
}

// A variable set to an empty value counts as not set. When the getenv hook is present it replaces
// the real environment and is not merely asked first.
bool WindowUpdateActions::env_set(const char* name) const {
  std::optional<std::string> v;
  if (window_.getenv) {
    v = window_.getenv(name);
  } else if (const char* raw = std::getenv(name)) {
    v = raw;
  }
  return v && !v->empty();
}

void WindowUpdateActions::inform(Question::Icon icon, const QString& body, QWidget* parent) {
  // Without a prompter the message is dropped, and callers carry on as if it had been read.
  if (!window_.prompter) return;
  Question qn = box(icon, q("upd_title"), body);
  qn.buttons = {{standard_button_text(StandardButton::ok), PromptButton::Role::accept}};
  qn.escape_button = 0;
  window_.prompter->ask(parent, qn);
}

// Asks the window's hook, then the configuration, then takes the built-in default; an empty answer
// moves on to the next. An exception from either source goes straight to the default, so the
// caller gets an address in any case.
std::string WindowUpdateActions::cloud_base_url() const {
  try {
    if (window_.base_url) {
      const std::string b = window_.base_url();
      if (!b.empty()) return b;
    }
    const std::string b = cloud::load_config().base_url;
    return b.empty() ? std::string(cloud::DEFAULT_BASE_URL) : b;
  } catch (...) {
    return std::string(cloud::DEFAULT_BASE_URL);
  }
}

// The environment switch silences automatic checks only. The address is read here, on the calling
// thread, and copied into the job. The job carries the raw self pointer but uses it only inside
// the mailed call, which the mailbox withholds after destruction.
void WindowUpdateActions::check_update(bool manual) {
  if (!manual && env_set("QUORVEL1_NO_UPDATE_CHECK")) return;
  const std::string base = cloud_base_url();
  check_worker_.post([up = updater_, mail = mailbox_, closing = window_.closing, base, manual, self = this] {
    const updater::CheckResult r = up->check(base);
    // A failed check is not marked, only one that got an answer.
    if (!r.error) up->mark_checked();
    if (closing->load()) return;
    mail->post([self, r, manual] { self->_on_update_checked(r.offer, r.error, manual); });
  });
}

// Takes the result of a check on this object's thread. An automatic check shows no message boxes:
// a failure or a skipped version passes quietly, and a new offer goes to the silent download. A
// manual check reports errors and the lack of an update, and offers even a skipped version again.
// _update_checked is emitted at the end in each of these cases, also when a std::exception was
// caught.
void WindowUpdateActions::_on_update_checked(const std::optional<Offer>& offer,
                                             const std::optional<UpdateError>& error, bool manual) {
  try {
    if (offer && !manual && updater_->is_skipped(offer->latest)) {
      // A skipped version is not offered again by automatic checks.
    } else if (!offer) {
      if (manual && error) {
        inform(Question::Icon::warning, q("upd_check_failed", {{"err", _upd_err(error)}}), window_.widget);
      } else if (manual) {
        inform(Question::Icon::information, q("upd_no_update", {{"current", window_.version}}),
               window_.widget);
      }
    } else if (!manual) {
      _start_silent_download(*offer, false);
    } else if (updater_->installation().platform == updater::Platform::macos && _manual_update_mac(*offer)) {
      // Handled in the background.
    } else if (!_update_dlg) {
      UpdateDialog dlg(*this, *offer, window_.lang ? window_.lang() : "zh", window_.widget);
      // With the package already on disk the dialog opens on the restart button instead of
      // offering the download again.
      if (already_downloaded(*offer)) dlg.show_ready();
      // The dialog can run its own event loop, in which the result of another check may arrive;
      // the set pointer keeps that one from opening a second dialog.
      _update_dlg = &dlg;
      if (window_.run_dialog) {
        window_.run_dialog(dlg);
      } else {
        dlg.exec();
      }
      _update_dlg = nullptr;
    }
  } catch (const std::exception& e) {
    if (window_.print) window_.print(std::string("update check: ") + e.what());
  }
  emit _update_checked();
}

// Goes by digest and not by version, so a package republished under the same version counts as
// new. The saved record's digest is compared as it stands and must be in lower case to match.
bool WindowUpdateActions::already_downloaded(const Offer& offer) const {
  if (_update_pending && lower(offer.sha256) == lower(_update_pending->sha256)) return true;
  const auto pending = updater_->pending_info();
  return pending && pending->sha256 == lower(offer.sha256) && updater_->pending_ready(false);
}

// Returns true when the offer has been dealt with, including when the user puts it off, and false
// when the caller should open the dialog because the program cannot update itself.
bool WindowUpdateActions::_manual_update_mac(const Offer& offer) {
  if (_update_pending && lower(offer.sha256) == lower(_update_pending->sha256)) {
    show_update_ready();
    return true;
  }
  if (!updater_->can_self_update().ok) return false;
  Question qn =
      box(Question::Icon::question, q("upd_title"),
          q("upd_mac_bg_ask",
            {{"latest", offer.latest}, {"current", window_.version}, {"mb", megabytes_whole(offer.size)}}));
  qn.detailed_text = qs(offer.notes);
  qn.buttons = {{q("upd_btn_bg_download"), PromptButton::Role::accept},
                {q("upd_btn_skip"), PromptButton::Role::destructive},
                {q("upd_btn_later"), PromptButton::Role::reject}};
  qn.escape_button = 2;
  // Without a prompter the answer is -1, which matches no button: nothing is skipped or
  // downloaded.
  const int answer = window_.prompter ? window_.prompter->ask(window_.widget, qn) : -1;
  if (answer == 1) {
    updater_->skip_version(offer.latest);
  } else if (answer == 0) {
    if (_start_silent_download(offer, true) != "started") {
      inform(Question::Icon::information, q("upd_mac_bg_running", {{"latest", offer.latest}}),
             window_.widget);
    }
  }
  return true;
}

// Returns "started" when a download was posted, or else "busy", "have_it" or "cannot". force lifts
// only the block by a package that is already pending: with 2.0 pending and 2.1 offered, an
// automatic check gets "busy" while a forced call goes on. A running download blocks both.
std::string WindowUpdateActions::_start_silent_download(const Offer& offer, bool force) {
  // One writer of the package path in the whole process.
  if (_update_downloading || (_update_pending && !force) || updater::download_in_progress()) return "busy";
  const auto pending = updater_->pending_info();
  if (pending && pending->sha256 == lower(offer.sha256) && updater_->pending_ready(false)) return "have_it";
  if (!updater_->can_self_update().ok) return "cannot";
  // Set before the job is posted and cleared in the mailed call, so the flag changes only on this
  // object's thread and needs no lock.
  _update_downloading = true;
  if (window_.print) {
    window_.print(
        text("log_upd_downloading", {{"latest", offer.latest}, {"mb", megabytes_whole(offer.size)}}));
  }
  download_worker_.post([up = updater_, mail = mailbox_, closing = window_.closing, offer, self = this] {
    updater::Outcome r = up->download(offer.url, up->new_path(), offer.sha256, offer.size, {},
                                      [closing] { return closing->load(); });
    // On macOS the download counts as successful only once its bundle is staged too, and the
    // record is saved after that, so a failed staging leaves no new record behind.
    if (r.ok && up->installation().platform == updater::Platform::macos) r = up->stage_bundle();
    if (r.ok) up->save_pending(offer);
    // The record is already saved at this point, so quitting loses only the notice;
    // resume_pending_update can pick the package up at a later start.
    if (closing->load()) return;
    mail->post([self, r, offer] {
      self->_update_downloading = false;
      self->_on_update_downloaded(r.ok ? std::optional<Offer>(offer) : std::nullopt, r.error);
    });
  });
  return "started";
}

void WindowUpdateActions::_on_update_downloaded(const std::optional<Offer>& offer,
                                                const std::optional<UpdateError>& error) {
  if (!offer) {
    if (window_.print) window_.print(text("log_upd_download_failed", {{"err", _upd_err(error)}}));
  } else {
    _update_pending = offer;
    // The button is known only after paint_update_button has been called once; until then the new
    // state waits in _update_pending.
    if (button) paint_update_button(*button);
    if (window_.print) window_.print(text("log_upd_ready", {{"latest", offer->latest}}));
  }
  emit _update_downloaded();
}

// Brings back a package that an earlier run left ready. The job cleans up, checks the recorded
// package and reports it through _on_update_downloaded, just as a fresh download would be. A
// record that fails the check is discarded.
void WindowUpdateActions::resume_pending_update() {
  if (env_set("QUORVEL1_NO_UPDATE_CHECK")) return;
  download_worker_.post([up = updater_, mail = mailbox_, closing = window_.closing, self = this] {
    try {
      // A failed clean-up must not keep a good package from being offered.
      up->cleanup_slow();
    } catch (...) {
    }
    const auto info = up->pending_ready(true);
    if (!info) {
      // The worker runs one job at a time, so no download of this process
      // is writing the package now.
      if (!updater::download_in_progress() && up->pending_info()) up->discard_pending();
      return;
    }
    // Stages the bundle only if that has not been done yet. When staging fails the record stays,
    // but this run does not offer the update.
    if (up->installation().platform == updater::Platform::macos && !up->staged_app_path() &&
        !up->stage_bundle().ok) {
      return;
    }
    if (closing->load()) return;
    mail->post([self, info] { self->_on_update_downloaded(info, std::nullopt); });
  });
}

// Also remembers the button, so that _on_update_downloaded can repaint it when a download ends
// later.
void WindowUpdateActions::paint_update_button(QPushButton& b) {
  button = &b;
  if (!_update_pending) {
    b.hide();
    return;
  }
  b.setText(q("upd_corner_btn", {{"latest", _update_pending->latest}}));
  b.setToolTip(q("upd_corner_tip", {{"latest", _update_pending->latest}}));
  b.show();
}

void WindowUpdateActions::show_update_ready() {
  if (!_update_pending || !window_.prompter) return;
  // A copy, because a download may finish and replace _update_pending while the question is open;
  // what follows must concern the version the user agreed to.
  const Offer pending = *_update_pending;
  Question qn = box(Question::Icon::question, q("upd_title"),
                    q("upd_ready_confirm", {{"latest", pending.latest}, {"current", window_.version}}));
  qn.detailed_text = qs(pending.notes);
  qn.buttons = {{q("upd_btn_restart"), PromptButton::Role::accept},
                {q("upd_btn_later"), PromptButton::Role::reject}};
  qn.escape_button = 1;
  if (window_.prompter->ask(window_.widget, qn) != 0) return;
  if (updater_->installation().platform == updater::Platform::macos) {
    _apply_update_mac();
    return;
  }
  // The package is run only as it was verified: the same size and digest
  // as recorded when it was downloaded.
  const auto ready = updater_->pending_ready(true);
  // If the recorded package is gone or has another digest than the confirmed one, nothing is
  // swapped and the user sees the nonew error.
  const updater::Outcome r = ready && ready->sha256 == lower(pending.sha256)
                                 ? updater_->swap_in()
                                 : updater::Outcome::failure({.err = "nonew"});
  if (!r.ok) {
    // After a failed rollback the program file may not be in its place, so this message names both
    // paths, the old file's and the expected one, to allow a repair by hand.
    if (r.error && r.error->err == "rollback_failed") {
      inform(Question::Icon::critical,
             q("upd_rollback_failed",
               {{"old", r.error->old_path.value_or("")}, {"expect", r.error->expect.value_or("")}}),
             window_.widget);
    } else {
      inform(Question::Icon::warning, q("upd_swap_failed", {{"err", _upd_err(r.error)}}), window_.widget);
    }
    return;
  }
  restart_after_update();
}

// Applies the staged bundle in a fixed order: keep the program alive without windows, close the
// window, apply, quit.
void WindowUpdateActions::_apply_update_mac() {
  const auto staged = updater_->staged_app_path();
  if (!staged) {
    inform(Question::Icon::warning, q("upd_mac_not_staged"), window_.widget);
    return;
  }
  // Must come before the window closes, or Qt could end the program before the bundle is applied.
  // If the window refuses to close, the setting is put back and the update stays pending.
  if (window_.set_quit_on_last_window_closed) window_.set_quit_on_last_window_closed(false);
  if (window_.close_window && !window_.close_window()) {
    if (window_.set_quit_on_last_window_closed) window_.set_quit_on_last_window_closed(true);
    return;
  }
  const updater::Outcome r = updater_->apply_staged_bundle();
  if (!r.ok) {
    // The staged bundle is shown in Finder so that the user can install it by hand. The message
    // has no parent because the window is closed by now.
    updater_->reveal_in_finder(*staged);
    inform(Question::Icon::warning,
           q("upd_mac_manual", {{"path", staged->string()}, {"err", _upd_err(r.error)}}), nullptr);
  }
  // Needed on success and failure alike, since closing the last window no longer ends the program.
  if (window_.quit) window_.quit();
}

// Runs after the swap, so if the window refuses to close, this process simply goes on and the new
// program file is used at the next start.
void WindowUpdateActions::restart_after_update() {
  const QString exe = QString::fromStdString(updater_->installation().executable.string());
  if (window_.close_window && !window_.close_window()) return;
  // Has to precede the start, because a child process normally inherits its parent's environment.
  if (window_.clear_launcher_environment) window_.clear_launcher_environment();
  if (window_.start_detached) window_.start_detached(exe, {});
}

// ---------------------------------------------------------------------------
// UpdateDialog

UpdateDialog::UpdateDialog(WindowUpdateActions& window_actions, Offer the_offer, std::string language,
                           QWidget* parent)
    : QDialog(parent),
      mw(window_actions),
      offer(std::move(the_offer)),
      lang(std::move(language)),
      mailbox_(std::make_shared<GuiMailbox>(this, window_actions.window().closing)) {
  setModal(true);
  setMinimumWidth(520);
  auto* layout = new QVBoxLayout(this);
  head = new QLabel(this);
  head->setWordWrap(true);
  // QLabel would otherwise guess the format and render markup found in a version or message from
  // the server.
  head->setTextFormat(Qt::PlainText);
  notes_label = new QLabel(this);
  notes_label->setTextFormat(Qt::PlainText);
  notes = new QPlainTextEdit(this);
  notes->setReadOnly(true);
  notes->setMinimumHeight(120);
  bar = new QProgressBar(this);
  bar->setRange(0, 100);
  bar->hide();
  status = new QLabel(this);
  status->setWordWrap(true);
  status->setTextFormat(Qt::PlainText);
  status->hide();
  link = new QLabel(this);
  link->setWordWrap(true);
  link->setTextFormat(Qt::PlainText);
  // The address can be selected and copied but not clicked.
  link->setTextInteractionFlags(Qt::TextSelectableByMouse);
  link->hide();
  layout->addWidget(head);
  layout->addWidget(notes_label);
  layout->addWidget(notes, 1);
  layout->addWidget(bar);
  layout->addWidget(status);
  layout->addWidget(link);
  auto* row = new QHBoxLayout();
  btn_skip = new QPushButton(this);
  btn_later = new QPushButton(this);
  btn_go = new QPushButton(this);
  btn_go->setDefault(true);
  row->addWidget(btn_skip);
  row->addStretch(1);
  row->addWidget(btn_later);
  row->addWidget(btn_go);
  layout->addLayout(row);
  connect(btn_skip, &QPushButton::clicked, this, [this] { on_skip(); });
  connect(btn_later, &QPushButton::clicked, this, [this] { reject(); });
  connect(btn_go, &QPushButton::clicked, this, [this] { on_go(); });
  // Comes last because it sets texts on all the labels and buttons made above.
  retranslate();
}

// A download still running goes on and records its result by itself (unless
// the program quits first).
UpdateDialog::~UpdateDialog() { mailbox_->close(); }

std::string UpdateDialog::t(std::string_view key, const json& named) const {
  // Uses the dialog's own language, not the window's current one.
  return texts_in(lang)(key, named);
}

void UpdateDialog::retranslate() {
  setWindowTitle(qs(t("upd_title")));
  head->setText(qs(t("upd_found", {{"latest", offer.latest}, {"current", mw.window().version}})));
  notes_label->setText(qs(t("upd_notes_title")));
  notes->setPlainText(offer.notes.empty() ? qs(t("upd_notes_empty")) : qs(offer.notes));
  btn_skip->setText(qs(t("upd_btn_skip")));
  btn_later->setText(qs(t("upd_btn_later")));
  paint_go();
}

// The label must agree with what on_go does in the same state. Outside "ready" and "downloading"
// it depends on whether the program can replace itself, which on_go tests again when clicked.
void UpdateDialog::paint_go() {
  if (state == "ready") {
    btn_go->setText(qs(t("upd_btn_restart")));
  } else if (state == "downloading") {
    btn_go->setText(qs(t("upd_btn_cancel")));
  } else {
    btn_go->setText(qs(t(mw.updater().can_self_update().ok ? "upd_btn_now" : "upd_btn_download_page")));
  }
}

void UpdateDialog::show_ready() {
  state = "ready";
  bar->setRange(0, 100);
  bar->setValue(100);
  show_status(qs(t("upd_ready")));
  paint_go();
}

void UpdateDialog::on_skip() {
  mw.updater().skip_version(offer.latest);
  reject();
}

void UpdateDialog::show_status(const QString& text) {
  status->setText(text);
  status->show();
}

// Opens the offer's address, or the server's base address when the offer has none. The dialog
// closes only if the browser opened; otherwise it stays and shows the address.
void UpdateDialog::open_download_page() {
  const std::string address = offer.url.empty() ? mw.cloud_base_url() : offer.url;
  const Browse opened =
      mw.window().prompter ? mw.window().prompter->open_in_browser(QUrl(qs(address))) : Browse::failed;
  if (opened == Browse::opened) {
    reject();
    return;
  }
  // Refused: the address is shown as plain text, cut short, never as a link.
  const bool refused = opened == Browse::refused;
  const QString line = qs(t(refused ? "upd_url_refused" : "upd_browser_failed"));
  // Keeps a status already on show, such as the reason on_go gave for not updating, and adds the
  // new line below it. isHidden is true only for a label hidden itself, so this also works before
  // the dialog is on screen.
  const QString before = status->isHidden() ? QString() : status->text();
  show_status(before.isEmpty() ? line : before + "\n" + line);
  link->setText(refused ? qs(first_chars(address, REFUSED_ADDRESS_SHOWN_CHARS)) : qs(address));
  link->show();
  // The wrapped lines need more height than the dialog had.
  adjustSize();
}

void UpdateDialog::on_go() {
  if (state == "downloading") {
    // Only asks the download to stop. The dialog stays in "downloading" until on_finished arrives.
    _stop->store(true);
    return;
  }
  if (state == "ready") {
    const updater::Outcome r = mw.updater().swap_in();
    if (!r.ok) {
      Question qn;
      if (r.error && r.error->err == "rollback_failed") {
        qn = box(Question::Icon::critical, qs(t("upd_title")),
                 qs(t("upd_rollback_failed",
                      {{"old", r.error->old_path.value_or("")}, {"expect", r.error->expect.value_or("")}})));
      } else {
        qn = box(Question::Icon::warning, qs(t("upd_title")),
                 qs(t("upd_swap_failed", {{"err", err_text(texts_in(lang), r.error)}})));
      }
      qn.buttons = {{standard_button_text(StandardButton::ok), PromptButton::Role::accept}};
      if (mw.window().prompter) mw.window().prompter->ask(this, qn);
      return;
    }
    accept();
    mw.restart_after_update();
    return;
  }
  const updater::SelfUpdate can = mw.updater().can_self_update();
  if (!can.ok) {
    // Set before the page is opened, so that a browser failure is added below this reason.
    show_status(qs(t("upd_cannot_self", {{"why", why_text(texts_in(lang), can.why)}})));
    open_download_page();
    return;
  }
  if (mw.updater().installation().platform == updater::Platform::macos) {
    // On macOS the dialog gives way to the background download, whose job also stages the bundle;
    // the corner button then announces the result.
    accept();
    mw._start_silent_download(offer, true);
    return;
  }
  start_download();
}

void UpdateDialog::start_download() {
  // The package path has one writer at a time: a background download that
  // runs already is left to finish and show the corner button.
  if (mw._update_downloading || updater::download_in_progress()) {
    show_status(qs(t("upd_mac_bg_running", {{"latest", offer.latest}})));
    return;
  }
  state = "downloading";
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->show();
  show_status(qs(t("upd_downloading", {{"done", "0.0 MB"}, {"total", megabytes_one_decimal(offer.size)}})));
  // While the download runs, the main button, now labelled as cancel, is the one left enabled.
  btn_skip->setEnabled(false);
  btn_later->setEnabled(false);
  paint_go();
  // Clears a cancel left from an earlier attempt, which would otherwise stop this download at
  // once.
  _stop->store(false);
  // A download left running by its closed dialog still finishes, but one cut
  // off by the program's quitting ends as aborted (its partial file deleted)
  // instead of running on while the process exits.
  mw.worker().post([up = mw.shared_updater(), mail = mailbox_, stop = _stop, closing = mw.window().closing,
                    offer = offer, lang = lang, self = this] {
    // The progress callback refers to the job's own captures, so it is valid only during this
    // call. The dialog itself is touched only in mailed calls; the job works on copies of the
    // offer and language, and may therefore outlast the dialog.
    const updater::Outcome r = up->download(
        offer.url, up->new_path(), offer.sha256, offer.size,
        [&](std::int64_t done, std::int64_t total) {
          mail->post([self, done, total] { self->on_progress(done, total); });
        },
        [stop, closing] { return stop->load() || (closing && closing->load()); });
    if (r.ok) up->save_pending(offer);
    const QString code = r.error ? qs(r.error->err) : QString();
    const QString message = r.ok ? QString() : qs(err_text(texts_in(lang), r.error));
    mail->post([self, ok = r.ok, message, code] { self->on_finished(ok, message, code); });
  });
}

void UpdateDialog::on_progress(qint64 done, qint64 total) {
  // A report arriving in any other state is dropped, so it cannot overwrite a final status.
  if (state != "downloading") return;
  if (total > 0) {
    bar->setRange(0, 100);
    // Multiplies before dividing, as whole-number division would otherwise give 0 until the end:
    // 30 of 120 MB gives 25.
    bar->setValue(static_cast<int>(done * 100 / total));
  } else {
    // With the total unknown, an empty range makes Qt show a busy indicator instead of a
    // percentage.
    bar->setRange(0, 0);
  }
  show_status(qs(t("upd_downloading",
                   {{"done", megabytes_one_decimal(done)}, {"total", megabytes_one_decimal(total)}})));
  emit _progress(done, total);
}

void UpdateDialog::on_finished(bool ok, const QString& error_text, const QString& code) {
  btn_skip->setEnabled(true);
  btn_later->setEnabled(true);
  if (!ok) {
    // Any state but "ready" and "downloading" makes the main button offer the download again, so
    // the user can retry after a failure or a cancel.
    state = "info";
    bar->hide();
    paint_go();
    // A cancel is the user's own doing and gets its plain text, without the failure wording.
    show_status(code == "aborted" ? qs(t("upd_aborted"))
                                  : qs(t("upd_failed", {{"err", error_text.toStdString()}})));
    _stop->store(false);
  } else {
    show_ready();
    bar->show();
  }
  emit _finished(ok, error_text, code);
}

}  // namespace quorvel::gui

// The updater's user side: err_text (an error record as a sentence), the
// window's update actions (the automatic check after the first paint, the
// background download, the resume of a download of an earlier run, the
// corner button and the installation on the user's confirmation) and the
// modal UpdateDialog of a check the user asked for.
//
// Threads: every member runs on the GUI thread. The check runs on an update
// worker thread of its own (UpdateWorker), so a check answers within its own
// time-out whatever a download does; the downloads and the resume run one
// after another on a second one, so a resume never deletes a download that is
// starting. Workers touch no widget and report through queued calls that stop
// once the window is closing or the receiver is gone.
//
// Ownership: WindowUpdateActions is owned by the window (through the shell's
// UpdateActions hook) and owns its worker and the Updater it shares with its
// jobs. The dialog is run on the stack of the action that opens it.
//
// Errors: nothing throws out of an action; failures are shown in boxes (for
// what the user asked for) or logged (the background download).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>

#include "common/json.h"

#include "gui/prompter.h"
#include "updater/updater.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quorvel::gui {

// A text of the window's table by key, "{name}" fields filled from named.
using TextFn = std::function<std::string(std::string_view key, const nlohmann::ordered_json& named)>;

// The table's texts in one language; a key it lacks shows as itself, and a
// field without a value leaves the text unfilled.
TextFn texts_in(std::string lang);

// The error record as a sentence: the service's own msg as it is, else the
// code's text with the HTTP status or the detail (cut to 200 characters).
std::string err_text(const TextFn& text, const std::optional<updater::UpdateError>& error);

// The reason of can_self_update as a sentence.
std::string why_text(const TextFn& text, std::string_view reason);

// A byte count in MB: with no decimals ("{mb}"), or with one decimal and
// " MB" (the dialog's sizes).
std::string megabytes_whole(std::int64_t bytes);
std::string megabytes_one_decimal(std::int64_t bytes);

// Runs jobs one after another on one thread. Destroying the worker drops
// the jobs not yet started and lets a running one finish on its own (it
// holds what it uses), so the window never waits for the network.
class UpdateWorker {
 public:
  UpdateWorker();
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  void post(std::function<void()> job);
  // Blocks until every job posted so far has run, or the bound passes (tests).
  bool wait_idle(std::chrono::milliseconds bound);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

// Deliveries from worker threads to a GUI-thread object: post() queues the
// call on the target's thread unless close() was called (GUI thread) or the
// closing flag is up.
class GuiMailbox {
 public:
  GuiMailbox(QObject* target, std::shared_ptr<const std::atomic<bool>> closing);
  void post(std::function<void()> call);
  void close();

 private:
  std::mutex mu_;
  QObject* target_;
  std::shared_ptr<const std::atomic<bool>> closing_;
};

// What the update actions need of the main window.
struct UpdateWindow {
  QWidget* widget = nullptr;  // parent of the boxes and the dialog
  Prompter* prompter = nullptr;
  // The window's _closing flag: set once the application is about to quit.
  std::shared_ptr<const std::atomic<bool>> closing;
  std::function<std::string()> lang;  // the window's language
  std::string version;                // the window's version text
  // The cloud settings' base address; empty: cloud_config's default.
  std::function<std::string()> base_url;
  // Prints a line to the log panel.
  std::function<void(const std::string&)> print;
  // QWidget::close() of the window; false when the close was refused.
  std::function<bool()> close_window;
  std::function<void(bool)> set_quit_on_last_window_closed;
  std::function<void()> quit;
  // Starts a program detached; false when it did not start.
  std::function<bool(const QString& program, const QStringList& args)> start_detached;
  // Clears the packaged launcher's environment variables before a restart.
  std::function<void()> clear_launcher_environment;
  // Runs the dialog modally; its result. Empty: QDialog::exec().
  std::function<int(QDialog&)> run_dialog;
  // Reads an environment variable; empty: the process environment.
  std::function<std::optional<std::string>(const char*)> getenv;
};

class UpdateDialog;

// The window's update actions. The shell plugs it in through its
// UpdateActions hook (check_update, resume_pending_update,
// show_update_ready, paint_update_button).
class WindowUpdateActions : public QObject {
  Q_OBJECT

 public:
  WindowUpdateActions(UpdateWindow window, std::shared_ptr<updater::Updater> updater);
  ~WindowUpdateActions() override;

  // --- the shell's hooks
  // Help > check (manual) and the first paint (automatic).
  void check_update(bool manual);
  // The first paint: re-verifies a download of an earlier run.
  void resume_pending_update();
  // The corner button's click.
  void show_update_ready();
  // The corner button's text, tooltip and visibility.
  void paint_update_button(QPushButton& button);

  // --- members the dialog and tests use
  std::string cloud_base_url() const;
  // "busy", "have_it", "cannot" or "started".
  std::string _start_silent_download(const updater::Offer& offer, bool force);
  bool _manual_update_mac(const updater::Offer& offer);
  void _apply_update_mac();
  void restart_after_update();
  std::string _upd_err(const std::optional<updater::UpdateError>& error) const;
  std::string text(std::string_view key,
                   const nlohmann::ordered_json& named = nlohmann::ordered_json::object()) const;
  QString q(std::string_view key,
            const nlohmann::ordered_json& named = nlohmann::ordered_json::object()) const;

  updater::Updater& updater() const { return *updater_; }
  const std::shared_ptr<updater::Updater>& shared_updater() const { return updater_; }
  // The worker of the downloads and the resume.
  UpdateWorker& worker() { return download_worker_; }
  // The worker of the checks.
  UpdateWorker& check_worker() { return check_worker_; }
  // The offer's package is downloaded and recorded as pending already (in
  // this run or an earlier one).
  bool already_downloaded(const updater::Offer& offer) const;
  const UpdateWindow& window() const { return window_; }
  bool closing() const { return window_.closing && window_.closing->load(); }

  // Window state.
  std::optional<updater::Offer> _update_pending;
  bool _update_downloading = false;
  UpdateDialog* _update_dlg = nullptr;
  // The button last painted (the shell's btn_update).
  QPushButton* button = nullptr;

 signals:
  void _update_checked();
  void _update_downloaded();

 private:
  void _on_update_checked(const std::optional<updater::Offer>& offer,
                          const std::optional<updater::UpdateError>& error, bool manual);
  void _on_update_downloaded(const std::optional<updater::Offer>& offer,
                             const std::optional<updater::UpdateError>& error);
  void inform(Question::Icon icon, const QString& text, QWidget* parent);
  bool env_set(const char* name) const;

  UpdateWindow window_;
  std::shared_ptr<updater::Updater> updater_;
  std::shared_ptr<GuiMailbox> mailbox_;
  // Last: the workers go first, before what their posted calls reach.
  UpdateWorker download_worker_;
  UpdateWorker check_worker_;
};

// The modal dialog of a manual check on Windows and Linux.
class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  UpdateDialog(WindowUpdateActions& mw, updater::Offer offer, std::string lang = "zh",
               QWidget* parent = nullptr);
  ~UpdateDialog() override;

  WindowUpdateActions& mw;
  const updater::Offer offer;
  const std::string lang;
  std::string state = "info";  // "info", "downloading" or "ready"
  std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);

  QLabel* head = nullptr;
  QLabel* notes_label = nullptr;
  QPlainTextEdit* notes = nullptr;
  QProgressBar* bar = nullptr;
  QLabel* status = nullptr;
  QLabel* link = nullptr;
  QPushButton* btn_skip = nullptr;
  QPushButton* btn_later = nullptr;
  QPushButton* btn_go = nullptr;

  void retranslate();
  void on_go();
  void on_skip();
  // The offer's package is downloaded already: the dialog offers the restart
  // into it instead of a second download.
  void show_ready();

 signals:
  void _progress(qint64 done, qint64 total);
  void _finished(bool ok, const QString& error_text, const QString& code);

 private:
  void paint_go();
  void open_download_page();
  void start_download();
  void on_progress(qint64 done, qint64 total);
  void on_finished(bool ok, const QString& error_text, const QString& code);
  void show_status(const QString& text);
  std::string t(std::string_view key,
                const nlohmann::ordered_json& named = nlohmann::ordered_json::object()) const;

  std::shared_ptr<GuiMailbox> mailbox_;
};

}  // namespace quorvel::gui

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

#include "gui/update_dialog.h"
#include "tests/gui/scripted_prompter.h"
#include "tests/updater/updater_fixture.h"

namespace quorvel::gui {
namespace {

using json = nlohmann::ordered_json;
using updater::Offer;
using updater::UpdateError;
using namespace updater::testing;

QApplication& widgets_app() {
  static int argc = 1;
  static char name[] = "quorvel-update-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until pred holds or the bound passes.
bool wait_for(const std::function<bool()>& pred, int bound_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(UpdateErrText, Records) {
  const TextFn en = texts_in("en");
  struct Case {
    const char* name;
    std::optional<UpdateError> error;
    std::string want;
  };
  const std::string long_detail(300, 'd');
  const Case cases[] = {
      {"service text alone", UpdateError{.err = "denied", .msg = "Account <b>locked</b>"}, "Account <b>locked</b>"},
      {"http with status", UpdateError{.err = "http", .status = 503}, "the server returned an error (HTTP 503)"},
      {"detail appended, cut to 200", UpdateError{.err = "network", .detail = long_detail},
       "cannot reach the server — check your connection and retry\nDetails: " + std::string(200, 'd')},
      {"unknown code", UpdateError{.err = "busy"}, "update failed (busy) — retry later, or download manually"},
      {"no record", std::nullopt, "update failed (unknown) — retry later, or download manually"},
      {"aborted", UpdateError{.err = "aborted"}, "Download cancelled. Nothing was changed."},
      {"empty msg falls back to the code", UpdateError{.err = "server", .msg = ""},
       "the server refused the request — please retry later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err_text(en, c.error), c.want);
  }
  EXPECT_EQ(err_text(texts_in("zh"), UpdateError{.err = "http", .status = 404}), "服务器返回了错误（HTTP 404）");
  EXPECT_EQ(why_text(en, "readonly"), "the program directory is not writable");
  EXPECT_EQ(why_text(en, "moon"), "unsupported environment");
  EXPECT_EQ(megabytes_whole(3 * 1048576 + 1000), "3");
  EXPECT_EQ(megabytes_one_decimal(0), "0.0 MB");
  EXPECT_EQ(megabytes_one_decimal(1572864), "1.5 MB");
}

// The application object exists before the widgets of a fixture.
struct WithApp {
  WithApp() { widgets_app(); }
};

struct UpdateActionsTest : ::testing::Test, WithApp {
  TempDir dir;
  UpdateService service;
  std::shared_ptr<SimSystem> sys = std::make_shared<SimSystem>();
  updater::Installation inst = packaged_install(dir.path());
  std::shared_ptr<updater::Updater> up = make_updater();
  quorvel::testing::ScriptedPrompter prompter;
  QWidget window;
  QPushButton corner;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> printed;
  std::vector<std::pair<QString, QStringList>> started;
  std::map<std::string, std::string> env;
  int closes = 0;
  bool close_ok = true;
  int dialogs = 0;
  std::function<void(UpdateDialog&)> on_dialog;
  std::unique_ptr<WindowUpdateActions> actions = make_actions();

  std::shared_ptr<updater::Updater> make_updater() {
    return std::make_shared<updater::Updater>(updater::UpdaterOptions{
        .installation = inst, .system = sys, .cloud_uid = [] { return std::int64_t{0}; },
        .current_version = "V 0.9.9.5.1"});
  }
  std::unique_ptr<WindowUpdateActions> make_actions() {
    UpdateWindow w;
    w.widget = &window;
    w.prompter = &prompter;
    w.closing = closing;
    w.lang = [] { return std::string("en"); };
    w.version = "V 0.9.9.5.1";
    w.base_url = [this] { return service.base(); };
    w.print = [this](const std::string& line) { printed.push_back(line); };
    w.close_window = [this] {
      ++closes;
      return close_ok;
    };
    w.start_detached = [this](const QString& p, const QStringList& a) {
      started.emplace_back(p, a);
      return true;
    };
    w.run_dialog = [this](QDialog& d) {
      ++dialogs;
      if (on_dialog) on_dialog(static_cast<UpdateDialog&>(d));
      return 0;
    };
    w.getenv = [this](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto a = std::make_unique<WindowUpdateActions>(std::move(w), up);
    a->paint_update_button(corner);
    return a;
  }
  void reply_offer(const std::string& path, const std::string& latest = "V 1.0.0") {
    const Offer o = service.offer(path, latest);
    service.set_reply({200, json{{"ok", true}, {"latest", o.latest}, {"url", o.url}, {"notes", o.notes},
                                 {"sha256", o.sha256}, {"size", o.size}}.dump()});
  }
  // Runs the check and waits for its result to be handled.
  void check(bool manual) {
    int seen = 0;
    auto c = QObject::connect(actions.get(), &WindowUpdateActions::_update_checked, [&] { ++seen; });
    actions->check_update(manual);
    EXPECT_TRUE(wait_for([&] { return seen > 0; }));
    QObject::disconnect(c);
  }
  void wait_downloaded() {
    int seen = 0;
    auto c = QObject::connect(actions.get(), &WindowUpdateActions::_update_downloaded, [&] { ++seen; });
    EXPECT_TRUE(wait_for([&] { return seen > 0; }));
    QObject::disconnect(c);
  }
  bool logged(const std::string& part) const {
    for (const auto& l : printed) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(UpdateActionsTest, AutomaticCheckDownloadsInTheBackgroundAndShowsTheCornerButton) {
  reply_offer("/pkg/good");
  check(false);
  EXPECT_TRUE(actions->_update_downloading);
  wait_downloaded();
  EXPECT_FALSE(actions->_update_downloading);
  ASSERT_TRUE(actions->_update_pending);
  EXPECT_EQ(actions->_update_pending->latest, "V 1.0.0");
  EXPECT_FALSE(corner.isHidden());
  EXPECT_EQ(corner.text(), "Update to V 1.0.0");
  EXPECT_TRUE(logged("Downloading version V 1.0.0 in the background (~1 MB)"));
  EXPECT_TRUE(logged("Version V 1.0.0 is ready"));
  EXPECT_EQ(read_file(*up->new_path()), service.package);
  EXPECT_TRUE(up->pending_ready());
  EXPECT_GT(up->load_state().last_check, 0);
  EXPECT_TRUE(prompter.asked.empty()) << "an automatic check asks nothing";

  // The next start: the resume shows the button again, and the same offer
  // is not downloaded twice.
  actions.reset();
  corner.hide();
  actions = make_actions();
  actions->resume_pending_update();
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden());
  actions->_update_pending.reset();
  EXPECT_EQ(actions->_start_silent_download(service.offer("/pkg/good"), false), "have_it");
}

TEST_F(UpdateActionsTest, NoUpdateCheckStopsTheAutomaticCheckAndTheResumeOnly) {
  env["QUORVEL1_NO_UPDATE_CHECK"] = "1";
  service.set_reply({200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"});
  up->save_pending({"V 1", "", "", "00", 5});
  actions->check_update(false);
  actions->resume_pending_update();
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(up->pending_info()) << "no resume ran";
  check(true);
  EXPECT_EQ(service.requests().size(), 1u);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, "You are on the same version as the server (V 0.9.9.5.1).");
}

TEST_F(UpdateActionsTest, ManualCheckErrorsAreShownAutomaticOnesNot) {
  service.set_reply({503, "down", "text/plain"});
  check(false);
  EXPECT_TRUE(prompter.asked.empty());
  EXPECT_EQ(up->load_state().last_check, 0) << "a failed check leaves last_check";
  check(true);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].question.icon, Question::Icon::warning);
  EXPECT_EQ(prompter.asked[0].text, "Could not check for updates: the server returned an error (HTTP 503)");
  EXPECT_TRUE(prompter.asked[0].question.plain_text);
}

TEST_F(UpdateActionsTest, SkippedVersionOnlyForAutomaticChecksAndOneDialogAtATime) {
  reply_offer("/pkg/good", "V 1.2");
  up->skip_version("V 1.2");
  check(false);
  EXPECT_FALSE(actions->_update_downloading);
  EXPECT_EQ(dialogs, 0);
  int nested = 0;
  on_dialog = [&](UpdateDialog& d) {
    EXPECT_EQ(actions->_update_dlg, &d);
    if (nested++ == 0) check(true);  // a second manual check while the dialog is open
  };
  check(true);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(actions->_update_dlg, nullptr);
}

TEST_F(UpdateActionsTest, CornerInstallSwapsAndRestartsUnlessTheCloseIsRefused) {
  const auto pend = [&](const std::string& bytes, const std::string& notes = "") {
    write_file(*up->new_path(), bytes);
    const Offer o{"V 1.0.0", "", notes, updater::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size())};
    up->save_pending(o);
    actions->_update_pending = o;
  };
  pend("new program", "notes");
  prompter.buttons = {1};  // Later
  actions->show_update_ready();
  EXPECT_EQ(read_file(inst.executable), "old program");
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].question.detailed_text, "notes");

  close_ok = false;
  prompter.buttons = {0};  // Restart now; the unsaved-scene question refuses the close
  actions->show_update_ready();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(actions->_update_pending) << "the button stays";

  close_ok = true;
  write_file(inst.executable, "old program");
  pend("new program");
  prompter.buttons = {0};
  actions->show_update_ready();
  EXPECT_EQ(read_file(inst.executable), "new program");
  EXPECT_EQ(started.size(), 1u);
  started.clear();

  // A package changed since it was verified is never run.
  pend("newer program");
  write_file(*up->new_path(), "newer progrXm");  // same size, other bytes
  prompter.buttons = {0};
  const std::size_t asked_before = prompter.asked.size();
  actions->show_update_ready();
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(prompter.asked.size(), asked_before + 2);
  EXPECT_EQ(prompter.asked.back().question.icon, Question::Icon::warning);
  EXPECT_EQ(read_file(inst.executable), "new program");

  pend("newer program");
  prompter.buttons = {0};
  actions->show_update_ready();
  EXPECT_EQ(read_file(inst.executable), "newer program");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first.toStdString(), inst.executable.string());
  EXPECT_TRUE(started[0].second.isEmpty());
}

TEST_F(UpdateActionsTest, SwapFailuresAreShown) {
  write_file(*up->new_path(), "new program");
  const Offer o{"V 1.0.0", "", "", updater::sha256_hex("new program"), 11};
  up->save_pending(o);
  actions->_update_pending = o;
  sys->failing_renames = {2, 3};
  prompter.buttons = {0};
  actions->show_update_ready();
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_EQ(prompter.asked[1].question.icon, Question::Icon::critical);
  EXPECT_NE(prompter.asked[1].text.toStdString().find(up->old_path()->string() + "\nback to\n  " + inst.executable.string()),
            std::string::npos);
  EXPECT_TRUE(started.empty());

  sys->failing_renames = {1};
  sys->renames = 0;
  write_file(inst.executable, "old program");
  prompter.buttons = {0};
  actions->show_update_ready();
  ASSERT_EQ(prompter.asked.size(), 4u);
  EXPECT_EQ(prompter.asked[3].text.toStdString().rfind("Could not replace the program file: could not rename the running program", 0), 0u);
}

TEST_F(UpdateActionsTest, NothingIsReportedOnceTheApplicationIsClosing) {
  service.set_reply({200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"});
  closing->store(true);
  actions->check_update(true);
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  QCoreApplication::processEvents();
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(UpdateActionsTest, ResumeDropsAnIncompleteDownload) {
  up->save_pending(service.offer("/pkg/good"));
  write_file(*up->new_path(), "half");
  actions->resume_pending_update();
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(up->pending_info());
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_TRUE(corner.isHidden());
}

// ---------------------------------------------------------------------------
// The dialog

struct UpdateDialogTest : UpdateActionsTest {
  std::unique_ptr<UpdateDialog> dialog(const std::string& path, std::int64_t size = -1) {
    Offer o = service.offer(path);
    if (size >= 0) o.size = size;
    auto d = std::make_unique<UpdateDialog>(*actions, o, "en", &window);
    d->show();
    return d;
  }
  bool finished(UpdateDialog& d) {
    return wait_for([&] { return d.state != "downloading"; }, 20000);
  }
};

TEST_F(UpdateDialogTest, DownloadsThenRestartsIntoTheNewVersion) {
  auto d = dialog("/pkg/good");
  EXPECT_EQ(d->windowTitle(), "Software Update");
  EXPECT_EQ(d->head->text(), "The published version is V 1.0.0; you have V 0.9.9.5.1.");
  EXPECT_EQ(d->notes->toPlainText(), "notes");
  EXPECT_EQ(d->btn_go->text(), "Update now");
  EXPECT_GE(d->minimumWidth(), 520);
  EXPECT_EQ(d->head->textFormat(), Qt::PlainText);
  EXPECT_TRUE(d->bar->isHidden());

  d->on_go();
  EXPECT_EQ(d->state, "downloading");
  EXPECT_EQ(d->btn_go->text(), "Cancel download");
  EXPECT_FALSE(d->btn_skip->isEnabled());
  EXPECT_FALSE(d->bar->isHidden());
  ASSERT_TRUE(finished(*d));
  EXPECT_EQ(d->state, "ready");
  EXPECT_EQ(d->bar->value(), 100);
  EXPECT_EQ(d->btn_go->text(), "Restart now");
  EXPECT_TRUE(d->btn_later->isEnabled());
  EXPECT_NE(d->status->text().toStdString().find("Downloaded and verified."), std::string::npos);
  EXPECT_TRUE(up->pending_ready()) << "recorded for the next start too";

  const QImage shot = d->grab().toImage();
  EXPECT_FALSE(shot.isNull());
  shot.save(QString::fromStdString((fs::temp_directory_path() / "quorvel-update-dialog.png").string()));

  d->on_go();
  EXPECT_EQ(read_file(inst.executable), service.package);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  ASSERT_EQ(started.size(), 1u);
}

TEST_F(UpdateDialogTest, CancelAndFailuresReturnToTheOffer) {
  auto d = dialog("/pkg/endless", 1 << 30);
  int progress = 0;
  QObject::connect(d.get(), &UpdateDialog::_progress, [&] { ++progress; });
  d->on_go();
  ASSERT_TRUE(wait_for([&] { return progress >= 2; }));
  d->on_go();  // Cancel
  ASSERT_TRUE(finished(*d));
  EXPECT_EQ(d->state, "info");
  EXPECT_EQ(d->status->text(), "Download cancelled. Nothing was changed.");
  EXPECT_TRUE(d->bar->isHidden());
  EXPECT_EQ(d->btn_go->text(), "Update now");
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_FALSE(d->_stop->load());

  auto bad = dialog("/pkg/wrong_hash");
  bad->on_go();
  ASSERT_TRUE(finished(*bad));
  EXPECT_EQ(bad->status->text(),
            "Update failed: checksum mismatch, the file was discarded. Retry, or download manually");
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_FALSE(up->pending_info());
}

TEST_F(UpdateDialogTest, NoInPlaceUpdateOpensTheDownloadPage) {
  sys->writable = false;
  auto d = dialog("/pkg/good");
  EXPECT_EQ(d->btn_go->text(), "Open download page");
  prompter.browser_works = false;
  d->on_go();
  EXPECT_EQ(d->status->text(),
            "Cannot update in place here (the program directory is not writable). The download page has been opened — "
            "please download and replace manually.\nCould not open a browser. Copy the address below and open it yourself:");
  EXPECT_EQ(d->link->text().toStdString(), service.url("/pkg/good"));
  EXPECT_FALSE(d->link->isHidden());
  EXPECT_EQ(d->result(), 0) << "the dialog stays open";
  prompter.browser_works = true;
  d->on_go();
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(prompter.opened_urls.back().toString().toStdString(), service.url("/pkg/good"));
}

TEST_F(UpdateDialogTest, ABackgroundDownloadKeepsTheDialogFromWritingTheSameFile) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread background([&] {
    up->download(service.url("/pkg/endless"), dir / "elsewhere", service.sha256, 1 << 30,
                 [&](std::int64_t, std::int64_t) { running = true; }, [&] { return stop.load(); });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto d = dialog("/pkg/good");
  d->on_go();
  EXPECT_EQ(d->state, "info");
  EXPECT_NE(d->status->text().toStdString().find("is being prepared in the background"), std::string::npos);
  stop = true;
  background.join();
}

// A dialog closed during its download leaves the download running: it
// finishes and is offered at the next start, unless the program quits
// first, which cuts it off and leaves no partial file.
TEST_F(UpdateDialogTest, ADownloadOutlivesItsDialogButNotTheProgram) {
  const auto close_during_download = [&](bool then_quit) {
    service.open_gate(false);
    auto d = dialog("/pkg/gated");
    int progress = 0;
    QObject::connect(d.get(), &UpdateDialog::_progress, [&] { ++progress; });
    d->on_go();
    ASSERT_TRUE(wait_for([&] { return progress >= 1; }));
    d.reset();
    if (then_quit) closing->store(true);
    service.open_gate();
    ASSERT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(20000)));
  };

  close_during_download(true);
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_FALSE(up->pending_info());
  EXPECT_FALSE(updater::download_in_progress());

  closing->store(false);
  close_during_download(false);
  EXPECT_EQ(read_file(*up->new_path()), service.package);
  EXPECT_TRUE(up->pending_ready());
  actions.reset();
  actions = make_actions();
  actions->resume_pending_update();
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden()) << "the next start offers it through the corner button";
}

TEST_F(UpdateDialogTest, SkipRecordsTheVersion) {
  auto d = dialog("/pkg/good");
  d->on_skip();
  EXPECT_TRUE(up->is_skipped("V 1.0.0"));
  EXPECT_EQ(d->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace quorvel::gui

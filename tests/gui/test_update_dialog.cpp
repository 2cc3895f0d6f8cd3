/*
 * Drives the update check, download and install behind the main window, and their dialog, against
 * a test service, a simulated system and scripted answers. UpdateActionsTest gives
 * WindowUpdateActions callbacks that record what it prints, closes, starts and quits; the macOS
 * and dialog fixtures build on it. Checks and downloads run on workers and report through signals,
 * so a test starts a step, runs the event loop until the signal comes, and only then reads the
 * state. A test plays the next run of the program by rebuilding the actions over the same updater.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "gui/qt_i18n.h"
#include "gui/update_dialog.h"
#include "tests/gui/scripted_prompter.h"
#include "tests/updater/updater_fixture.h"

namespace quorvel::gui {
namespace {

using json = nlohmann::ordered_json;
using updater::Offer;
using updater::UpdateError;
using namespace updater::testing;

// Makes one QApplication on the first call and hands out the same one afterwards. Qt keeps using
// argc and argv for as long as the application lives, so they are static too.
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
  // The condition is tested before the clock, so one that already holds returns without running
  // events, and one met in the last round still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents does not wait when the queue is empty, so the sleep keeps this loop from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The service's own msg wins over the sentence for its code, and an empty msg counts as none. An
// unknown code and a missing record share one sentence, which names the code or "unknown".
TEST(UpdateErrText, Records) {
  const TextFn en = texts_in("en");
  struct Case {
    const char* name;
    std::optional<UpdateError> error;
    std::string want;
  };
  // Longer than the 200 characters that are kept, so the expected text shows the cut.
  const std::string long_detail(300, 'd');
  const Case cases[] = {
      {"service text alone", UpdateError{.err = "denied", .msg = "Account <b>locked</b>"},
       "Account <b>locked</b>"},
      {"http with status", UpdateError{.err = "http", .status = 503},
       "the server returned an error (HTTP 503)"},
      {"detail appended, cut to 200", UpdateError{.err = "network", .detail = long_detail},
       "cannot reach the server — check your connection and retry\nDetails: " + std::string(200, 'd')},
      {"unknown code", UpdateError{.err = "busy"},
       "update failed (busy) — retry later, or download manually"},
      {"no record", std::nullopt, "update failed (unknown) — retry later, or download manually"},
      {"aborted", UpdateError{.err = "aborted"}, "Download cancelled. Nothing was changed."},
      {"empty msg falls back to the code", UpdateError{.err = "server", .msg = ""},
       "the server refused the request — please retry later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err_text(en, c.error), c.want);
  }
  EXPECT_EQ(err_text(texts_in("zh"), UpdateError{.err = "http", .status = 404}),
            "服务器返回了错误（HTTP 404）");
  EXPECT_EQ(why_text(en, "readonly"), "the program directory is not writable");
  // A reason without a sentence of its own falls back to the general one.
  EXPECT_EQ(why_text(en, "moon"), "unsupported environment");
  // A megabyte is 1048576 bytes here, so 3146728 bytes give "3", and the 1572864 below are one and
  // a half.
  EXPECT_EQ(megabytes_whole(3 * 1048576 + 1000), "3");
  EXPECT_EQ(megabytes_one_decimal(0), "0.0 MB");
  EXPECT_EQ(megabytes_one_decimal(1572864), "1.5 MB");
}

// The application object exists before the widgets of a fixture.
struct WithApp {
  WithApp() { widgets_app(); }
};

// Base classes are built before members, so the application exists by the time window and corner
// are made. The members rely on their order: inst needs dir and platform, up needs inst and sys,
// and actions needs nearly all of them. Being last, actions is also destroyed before the members
// of this fixture that its callbacks refer to.
struct UpdateActionsTest : ::testing::Test, WithApp {
  explicit UpdateActionsTest(updater::Platform p = updater::Platform::posix) : platform(p) {}

  updater::Platform platform;
  TempDir dir;
  UpdateService service;
  // Held by the test and the updater together, so a test can change how the system behaves after
  // the updater is built.
  std::shared_ptr<SimSystem> sys = std::make_shared<SimSystem>();
  updater::Installation inst = packaged_install(dir.path(), platform);
  // Kept when a test rebuilds actions, which carries the updater's records over into the "next
  // run".
  std::shared_ptr<updater::Updater> up = make_updater();
  quorvel::testing::ScriptedPrompter prompter;
  QWidget window;
  QPushButton corner;
  // Shared with the actions; a test sets it to play a program that is quitting.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> printed;
  std::vector<std::pair<QString, QStringList>> started;
  std::map<std::string, std::string> env;
  int closes = 0;
  // The answer of close_window: false plays a window that refuses to close.
  bool close_ok = true;
  std::vector<bool> quit_on_last;  // each call's value
  std::vector<std::size_t> quits;  // the number of boxes asked by each quit
  int dialogs = 0;
  // Called where the dialog would otherwise run its own event loop, so a test can look at it or
  // act on it there.
  std::function<void(UpdateDialog&)> on_dialog;
  std::unique_ptr<WindowUpdateActions> actions = make_actions();

  std::shared_ptr<updater::Updater> make_updater() {
    return std::make_shared<updater::Updater>(
        updater::UpdaterOptions{.installation = inst,
                                .system = sys,
                                .cloud_uid = [] { return std::int64_t{0}; },
                                .current_version = "V 0.9.9.5.1"});
  }
  // The callbacks read the fixture's members when they are called, so a test can change env,
  // close_ok or on_dialog without building new actions.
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
    w.set_quit_on_last_window_closed = [this](bool on) { quit_on_last.push_back(on); };
    // The count of boxes lets a test tell whether the program ended before or after a given box.
    w.quit = [this] { quits.push_back(prompter.asked.size()); };
    w.start_detached = [this](const QString& p, const QStringList& a) {
      started.emplace_back(p, a);
      return true;
    };
    // Returns at once instead of running a modal loop, which would wait for a person. The cast
    // holds only as long as the actions pass nothing but an UpdateDialog here.
    w.run_dialog = [this](QDialog& d) {
      ++dialogs;
      if (on_dialog) on_dialog(static_cast<UpdateDialog&>(d));
      return 0;
    };
    // A variable missing from the map gives nullopt, which is distinct from one set to an empty
    // string.
    w.getenv = [this](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto a = std::make_unique<WindowUpdateActions>(std::move(w), up);
    // New actions know no corner button until it is handed to them, so this is repeated for each
    // rebuild.
    a->paint_update_button(corner);
    return a;
  }
  // Sends the fields of service.offer as the service's JSON reply, so an offer received by a check
  // matches one a test builds directly for the same path and version.
  void reply_offer(const std::string& path, const std::string& latest = "V 1.0.0") {
    const Offer o = service.offer(path, latest);
    service.set_reply({200, json{{"ok", true},
                                 {"latest", o.latest},
                                 {"url", o.url},
                                 {"notes", o.notes},
                                 {"sha256", o.sha256},
                                 {"size", o.size}}
                                .dump()});
  }
  // Runs the check and waits for its result to be handled.
  void check(bool manual) {
    int seen = 0;
    auto c = QObject::connect(actions.get(), &WindowUpdateActions::_update_checked, [&] { ++seen; });
    actions->check_update(manual);
    EXPECT_TRUE(wait_for([&] { return seen > 0; }));
    // The lambda refers to the local counter, so the connection has to end before this method
    // returns.
    QObject::disconnect(c);
  }
  // Counts only signals emitted after the connection. If the end of the download had already been
  // signalled, the wait would use up its 10 seconds and fail.
  void wait_downloaded() {
    int seen = 0;
    auto c = QObject::connect(actions.get(), &WindowUpdateActions::_update_downloaded, [&] { ++seen; });
    EXPECT_TRUE(wait_for([&] { return seen > 0; }));
    QObject::disconnect(c);
  }
  // True when part occurs anywhere in one of the printed lines; it does not join text across
  // lines.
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
  // The check has been handled but its download has not been reported yet, so the flag is still
  // set here and clears only after the wait.
  EXPECT_TRUE(actions->_update_downloading);
  wait_downloaded();
  EXPECT_FALSE(actions->_update_downloading);
  ASSERT_TRUE(actions->_update_pending);
  EXPECT_EQ(actions->_update_pending->latest, "V 1.0.0");
  EXPECT_FALSE(corner.isHidden());
  EXPECT_EQ(corner.text(), "Update to V 1.0.0");
  EXPECT_TRUE(logged("Downloading version V 1.0.0 in the background (~1 MB)"));
  EXPECT_TRUE(logged("Version V 1.0.0 is ready"));
  // The package is left at new_path byte for byte; nothing is installed until the person asks for
  // it.
  EXPECT_EQ(read_file(*up->new_path()), service.package);
  EXPECT_TRUE(up->pending_ready());
  EXPECT_GT(up->load_state().last_check, 0);
  EXPECT_TRUE(prompter.asked.empty()) << "an automatic check asks nothing";

  // The next start: the resume shows the button again, and the same offer
  // is not downloaded twice.
  actions.reset();
  // The button belongs to the fixture and is still visible from the first run. Hiding it makes its
  // return the work of the resume.
  corner.hide();
  actions = make_actions();
  actions->resume_pending_update();
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden());
  // With the member cleared, "have_it" has to come from what the updater holds and not from what
  // these actions remember.
  actions->_update_pending.reset();
  EXPECT_EQ(actions->_start_silent_download(service.offer("/pkg/good"), false), "have_it");
}

TEST_F(UpdateActionsTest, NoUpdateCheckStopsTheAutomaticCheckAndTheResumeOnly) {
  env["QUORVEL1_NO_UPDATE_CHECK"] = "1";
  service.set_reply({200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"});
  // A record with no package file behind it. A resume would drop it, so finding it afterwards
  // shows that none ran.
  up->save_pending({"V 1", "", "", "00", 5});
  actions->check_update(false);
  actions->resume_pending_update();
  // Both workers have to be idle before the empty request list proves anything, as a check could
  // still be under way.
  EXPECT_TRUE(actions->check_worker().wait_idle(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(up->pending_info()) << "no resume ran";
  // A check the person asks for goes out in spite of the variable.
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
  // The service still answers 503; only the manual flag differs, and that alone brings up the box.
  check(true);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].question.icon, Question::Icon::warning);
  EXPECT_EQ(prompter.asked[0].text, "Could not check for updates: the server returned an error (HTTP 503)");
  // The message can carry text from the service, so it is shown as plain text and not read as
  // markup.
  EXPECT_TRUE(prompter.asked[0].question.plain_text);
}

TEST_F(UpdateActionsTest, SkippedVersionOnlyForAutomaticChecksAndOneDialogAtATime) {
  reply_offer("/pkg/good", "V 1.2");
  up->skip_version("V 1.2");
  check(false);
  EXPECT_FALSE(actions->_update_downloading);
  EXPECT_EQ(dialogs, 0);
  int nested = 0;
  // Runs while the first dialog counts as open, when _update_dlg points to it.
  on_dialog = [&](UpdateDialog& d) {
    EXPECT_EQ(actions->_update_dlg, &d);
    // The counter lets only the first dialog start another check. If a second dialog did open, it
    // would raise nested to 2 instead of recursing without end.
    if (nested++ == 0) check(true);  // a second manual check while the dialog is open
  };
  // The skipped version is still offered here, because the person asked.
  check(true);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(actions->_update_dlg, nullptr);
}

// A check the person asks for answers while a background download is still
// held by a slow server, and once that download is in, a later dialog (also
// in the next run) offers the restart into it instead of a second download.
TEST_F(UpdateActionsTest, AManualCheckAnswersDuringADownloadAndDoesNotOfferItAgain) {
  // The service holds this package back until open_gate, which keeps the download unfinished for
  // as long as the test needs.
  reply_offer("/pkg/gated");
  check(false);  // the background download starts and waits at the gate
  ASSERT_TRUE(actions->_update_downloading);
  struct Seen {
    std::string state;
    QString go;
    bool status_shown = false;
  };
  std::vector<Seen> seen;
  // Copies the values, since the dialog is gone once the check returns. isHidden asks about the
  // status widget alone, whereas isVisible would also depend on the dialog being on screen, and
  // run_dialog does not show it.
  on_dialog = [&](UpdateDialog& d) { seen.push_back({d.state, d.btn_go->text(), !d.status->isHidden()}); };
  check(true);
  ASSERT_EQ(seen.size(), 1u) << "the check answered before the download ended";
  EXPECT_TRUE(actions->_update_downloading);
  EXPECT_EQ(seen[0].state, "info");

  service.open_gate();
  wait_downloaded();
  ASSERT_TRUE(actions->_update_pending);
  check(true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].state, "ready");
  EXPECT_EQ(seen[1].go, "Restart now");
  EXPECT_TRUE(seen[1].status_shown);

  actions.reset();  // the next run, before the resume has shown the button
  actions = make_actions();
  // The new actions have not run a resume, so "ready" has to come from the updater's record and
  // package.
  check(true);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].state, "ready");
}

TEST_F(UpdateActionsTest, CornerInstallSwapsAndRestartsUnlessTheCloseIsRefused) {
  // Sets up what a finished download leaves: the file, a saved record with its real hash and size,
  // and the offer held by the actions.
  const auto pend = [&](const std::string& bytes, const std::string& notes = "") {
    write_file(*up->new_path(), bytes);
    const Offer o{"V 1.0.0", "", notes, updater::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size())};
    up->save_pending(o);
    actions->_update_pending = o;
  };
  pend("new program", "notes");
  prompter.buttons = {1};  // Later
  actions->show_update_ready();
  // Later leaves the program file alone.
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
  // Starts again from a known program file, whatever the refused restart left there.
  write_file(inst.executable, "old program");
  pend("new program");
  prompter.buttons = {0};
  actions->show_update_ready();
  EXPECT_EQ(read_file(inst.executable), "new program");
  EXPECT_EQ(started.size(), 1u);
  started.clear();

  // A package changed since it was verified is never run.
  pend("newer program");
  // The size still matches the record, so only the hash can tell that the package changed.
  write_file(*up->new_path(), "newer progrXm");  // same size, other bytes
  prompter.buttons = {0};
  // The boxes pile up over the whole test, so the next two are counted from here: the restart
  // question and the warning.
  const std::size_t asked_before = prompter.asked.size();
  qt_i18n::apply("zh");  // as the Chinese window has it
  actions->show_update_ready();
  // The catalogue applies to the whole application, so it goes back before the rest of the test
  // and the tests after it.
  qt_i18n::apply("en");
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(prompter.asked.size(), asked_before + 2);
  EXPECT_EQ(prompter.asked.back().question.icon, Question::Icon::warning);
  // Its one button is Qt's own OK, in Chinese under Qt's Chinese catalogue.
  ASSERT_EQ(prompter.asked.back().question.buttons.size(), 1u);
  const QString ok = prompter.asked.back().question.buttons[0].text;
  EXPECT_NE(QStringLiteral("OK"), ok);
  // The refused package leaves the version from the last good swap in place.
  EXPECT_EQ(read_file(inst.executable), "new program");

  pend("newer program");
  prompter.buttons = {0};
  actions->show_update_ready();
  EXPECT_EQ(read_file(inst.executable), "newer program");
  ASSERT_EQ(started.size(), 1u);
  // The restart runs the installed path, now holding the new program, without arguments.
  EXPECT_EQ(started[0].first.toStdString(), inst.executable.string());
  EXPECT_TRUE(started[0].second.isEmpty());
}

TEST_F(UpdateActionsTest, SwapFailuresAreShown) {
  write_file(*up->new_path(), "new program");
  // 11 is the length of "new program", so the record agrees with the file and the swap gets as far
  // as the renames.
  const Offer o{"V 1.0.0", "", "", updater::sha256_hex("new program"), 11};
  up->save_pending(o);
  actions->_update_pending = o;
  // Numbers the rename calls that fail. The first succeeds and moves the old program aside; the
  // second and third fail, so neither the new program nor the old one ends up in place.
  sys->failing_renames = {2, 3};
  prompter.buttons = {0};
  actions->show_update_ready();
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_EQ(prompter.asked[1].question.icon, Question::Icon::critical);
  // With the way back failed as well, the box tells the person which file to rename to which path.
  EXPECT_NE(prompter.asked[1].text.toStdString().find(up->old_path()->string() + "\nback to\n  " +
                                                      inst.executable.string()),
            std::string::npos);
  EXPECT_TRUE(started.empty());

  sys->failing_renames = {1};
  // The simulated system counts its renames from the start, so the count goes back to zero for "1"
  // to mean the next one.
  sys->renames = 0;
  // The failed way back left no program at this path, so the second case needs a new one.
  write_file(inst.executable, "old program");
  prompter.buttons = {0};
  actions->show_update_ready();
  ASSERT_EQ(prompter.asked.size(), 4u);
  // rfind with position 0 looks only at the start, so this compares the beginning of the text and
  // leaves the rest open.
  EXPECT_EQ(prompter.asked[3].text.toStdString().rfind(
                "Could not replace the program file: could not rename the running program", 0),
            0u);
}

TEST_F(UpdateActionsTest, NothingIsReportedOnceTheApplicationIsClosing) {
  service.set_reply({200, R"({"ok": true, "latest": "V 0.9.9.5.1"})"});
  closing->store(true);
  actions->check_update(true);
  // Waits for the worker and not for a signal, since a closing application may report nothing.
  EXPECT_TRUE(actions->check_worker().wait_idle(std::chrono::milliseconds(5000)));
  QCoreApplication::processEvents();
  // The request did go out; it is the result that is dropped.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(UpdateActionsTest, ResumeDropsAnIncompleteDownload) {
  up->save_pending(service.offer("/pkg/good"));
  // 4 bytes, where the record names the size and hash of the whole package.
  write_file(*up->new_path(), "half");
  actions->resume_pending_update();
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  // Record and file go together, so the next check starts from nothing.
  EXPECT_FALSE(up->pending_info());
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_TRUE(corner.isHidden());
}

// ---------------------------------------------------------------------------
// macOS: the program is a bundle and the package a zip, which the simulated
// ditto unpacks into a bundle in the staging folder and the simulated
// codesign checks.

struct MacUpdateActionsTest : UpdateActionsTest {
  MacUpdateActionsTest() : UpdateActionsTest(updater::Platform::macos) {
    // The answer is worked out at each call, so a test can switch signature_ok between two steps.
    sys->tool_answer = [this](const std::vector<std::string>& argv) { return simulated_tool(argv); };
  }

  // The result of the codesign verification; false makes it report a damaged bundle.
  bool signature_ok = true;
  std::vector<std::string> unpacked;       // the packages ditto was given
  std::optional<std::size_t> revealed_at;  // boxes asked before the Finder was asked

  // Plays the system tools by looking at argv. The unpacking call is the ditto command with
  // exactly -x, -k, package and folder; a tool that is not singled out simply succeeds.
  std::optional<updater::ToolResult> simulated_tool(const std::vector<std::string>& argv) {
    const updater::ToolPaths& tools = sys->tools();
    if (argv[0] == tools.ditto && argv.size() == 5 && argv[1] == "-x" && argv[2] == "-k") {
      // Records the content and not the path, so a test can compare it with what the service sent.
      unpacked.push_back(read_file(argv[3]));
      const fs::path contents = fs::path(argv[4]) / "Quorvel1.app" / "Contents";
      write_file(contents / "Info.plist",
                 "<plist><dict><key>CFBundleExecutable</key><string>Quorvel1</string></dict></plist>");
      write_file(contents / "MacOS" / "Quorvel1", "new program");
      // Gives the unpacked program the execute permission a real bundle would have.
      fs::permissions(contents / "MacOS" / "Quorvel1", static_cast<fs::perms>(0755));
      return updater::ToolResult{0, ""};
    }
    // The -d call asks for a bundle's signing requirement and must be told apart before the
    // general codesign branch, which stands for verification.
    if (argv[0] == tools.codesign && argv.size() > 1 && argv[1] == "-d") {
      // The same requirement comes back for whichever bundle is asked about, so the installed and
      // the new one agree.
      return updater::ToolResult{
          0, "designated => anchor apple generic and certificate leaf[subject.OU] = TEAMA\n"};
    }
    if (argv[0] == tools.codesign) {
      return signature_ok ? updater::ToolResult{0, ""}
                          : updater::ToolResult{1, "a sealed resource is missing or invalid"};
    }
    if (argv[0] == tools.open) revealed_at = prompter.asked.size();
    return updater::ToolResult{0, ""};  // xattr, open
  }
};

// A manual check asks first; every answer but the download leaves things as
// they are, and a download that cannot start says it is being prepared.
TEST_F(MacUpdateActionsTest, ManualCheckAsksBeforeABackgroundDownload) {
  reply_offer("/pkg/good");
  const Offer offer = service.offer("/pkg/good");
  // answers holds the button index for each box in turn: {2} is Later, and an empty queue plays a
  // box closed without a choice.
  struct Case {
    const char* name;
    std::deque<int> answers;
    std::function<void()> setup;
    bool asks;         // else the dialog opens
    bool running_box;  // upd_mac_bg_running follows the question
    bool skipped;
  };
  const Case cases[] = {
      {"later", {2}, {}, true, false, false},
      {"closed", {}, {}, true, false, false},
      {"download while a background download runs",
       {0},
       [&] { actions->_update_downloading = true; },
       true,
       true,
       false},
      {"download of a package already here",
       {0},
       [&] {
         // Package and record are here but no bundle is staged, so the question still comes first.
         // With a staged bundle the check goes straight to the install question.
         write_file(*up->new_path(), service.package);
         up->save_pending(offer);
       },
       true,
       true,
       false},
      {"no in-place update: the dialog instead", {}, [&] { sys->writable = false; }, false, false, false},
      {"skip", {1}, {}, true, false, true},
  };
  // The skip case has to stay last: the loop's clean-up does not clear the skipped version, and
  // the cases before it expect none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.asked.clear();
    prompter.buttons = c.answers;
    dialogs = 0;
    if (c.setup) c.setup();
    check(true);
    // Lets the worker finish before the log is read, so a download that had started would show.
    EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
    EXPECT_EQ(dialogs, c.asks ? 0 : 1);
    EXPECT_EQ(up->is_skipped("V 1.0.0"), c.skipped);
    EXPECT_FALSE(logged("Downloading version")) << "no download started";
    EXPECT_TRUE(unpacked.empty());
    if (c.asks) {
      ASSERT_EQ(prompter.asked.size(), c.running_box ? 2u : 1u);
      const Question& qn = prompter.asked[0].question;
      EXPECT_EQ(qn.title, "Software Update");
      EXPECT_EQ(qn.text.toStdString().rfind(
                    "The published version is V 1.0.0; you have V 0.9.9.5.1 (~1 MB).\n\n", 0),
                0u)
          << qn.text.toStdString();
      EXPECT_EQ(qn.detailed_text, "notes");
      EXPECT_TRUE(qn.plain_text);
      // The scripted answers pick buttons by index, so the order checked here is what gives 0, 1
      // and 2 their meaning.
      ASSERT_EQ(qn.buttons.size(), 3u);
      EXPECT_EQ(qn.buttons[0].text, "Download in background");
      EXPECT_EQ(qn.buttons[0].role, PromptButton::Role::accept);
      EXPECT_EQ(qn.buttons[1].text, "Skip this version");
      EXPECT_EQ(qn.buttons[1].role, PromptButton::Role::destructive);
      EXPECT_EQ(qn.buttons[2].text, "Later");
      EXPECT_EQ(qn.buttons[2].role, PromptButton::Role::reject);
      if (c.running_box) {
        EXPECT_EQ(prompter.asked[1].question.icon, Question::Icon::information);
        EXPECT_EQ(
            prompter.asked[1].text,
            "V 1.0.0 is being prepared in the background. When it is ready, an \"Update to V 1.0.0\" button "
            "appears in the top-right of the window — click it to switch over.");
      }
    } else {
      EXPECT_TRUE(prompter.asked.empty());
    }
    // Undoes what the setups changed, so that each case starts from the same state.
    actions->_update_downloading = false;
    up->discard_pending();
    sys->writable = true;
  }
}

TEST_F(MacUpdateActionsTest, TheStagedBundleIsHandedToTheHelperFromTheCornerButton) {
  reply_offer("/pkg/good");
  prompter.buttons = {0};  // Download in background
  check(true);
  EXPECT_TRUE(actions->_update_downloading);
  wait_downloaded();
  EXPECT_FALSE(actions->_update_downloading);
  ASSERT_TRUE(actions->_update_pending);
  EXPECT_FALSE(corner.isHidden());
  // On macOS the download is followed by unpacking and checking; the downloaded signal comes after
  // both.
  EXPECT_EQ(unpacked, std::vector<std::string>{service.package}) << "the downloaded package was unpacked";
  const auto staged = up->staged_app_path();
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, up->staging_dir() / "Quorvel1.app");
  EXPECT_TRUE(up->pending_ready());
  EXPECT_TRUE(logged("Version V 1.0.0 is ready"));
  // Only the first question was asked; the finished download shows itself through the button and
  // the log.
  EXPECT_EQ(prompter.asked.size(), 1u);

  // The same package offered again goes straight to the install question.
  prompter.asked.clear();
  prompter.buttons = {1};  // Later
  check(true);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text.toStdString().rfind(
                "Version V 1.0.0 has been downloaded and verified (you have V 0.9.9.5.1).", 0),
            0u);
  EXPECT_EQ(unpacked.size(), 1u) << "nothing downloaded again";
  EXPECT_EQ(closes, 0);

  // Restart now, and the unsaved-scene question refuses the close.
  close_ok = false;
  prompter.buttons = {0};
  actions->show_update_ready();
  EXPECT_EQ(closes, 1);
  // Quitting with the last window is switched off before the close, so that closing the window
  // cannot end the program ahead of the helper or a later box. The refused close switches it on
  // again.
  EXPECT_EQ(quit_on_last, (std::vector<bool>{false, true}));
  EXPECT_TRUE(sys->starts.empty());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(actions->_update_pending);

  // The helper does not start: the bundle is shown in the Finder, a box of
  // its own (the window is closed) says where it lies, then the program ends.
  close_ok = true;
  // The recorded values pile up, so they are cleared to leave only those of the next attempt.
  quit_on_last.clear();
  prompter.asked.clear();
  sys->start_error = "simulated start failure";
  // One answer for the restart question and one for the box that follows the failed start.
  prompter.buttons = {0, 0};
  actions->show_update_ready();
  // The attempt is recorded even though it fails.
  EXPECT_EQ(sys->starts.size(), 1u);
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_EQ(sys->tool_calls.back(), (std::vector<std::string>{"/usr/bin/open", "-R", staged->string()}));
  // 1 means that only the restart question had been asked by then.
  EXPECT_EQ(revealed_at, 1u) << "shown in the Finder before the box";
  const auto& manual = prompter.asked[1];
  EXPECT_EQ(manual.parent, nullptr);
  EXPECT_EQ(manual.question.icon, Question::Icon::warning);
  EXPECT_EQ(manual.title, "Software Update");
  EXPECT_EQ(
      manual.text.toStdString(),
      "The new version is ready but could not be installed automatically (could not start the update helper. "
      "Nothing was changed\nDetails: simulated start failure).\n\nQuorvel1.app has been selected for you in "
      "Finder — drag it into the Applications folder, replacing the old one, then open it again.\n\n"
      "Location:\n  " +
          staged->string());
  EXPECT_EQ(quits, (std::vector<std::size_t>{2})) << "the program ends once the box is closed";
  // Not switched back this time: the window is closed and the program ends through quit.
  EXPECT_EQ(quit_on_last, (std::vector<bool>{false}));

  // The helper starts: the program quits at once and leaves the swap to it.
  sys->start_error.reset();
  sys->starts.clear();
  quits.clear();
  prompter.asked.clear();
  prompter.buttons = {0};
  actions->show_update_ready();
  ASSERT_EQ(sys->starts.size(), 1u);
  // Guards the fixed positions read below: the script at 1, the installed bundle at 3 and the
  // staged one at 4.
  ASSERT_GE(sys->starts[0].argv.size(), 5u);
  EXPECT_EQ(sys->starts[0].argv[1], (up->update_dir() / "apply.sh").string());
  EXPECT_EQ(sys->starts[0].argv[3], up->app_bundle_path()->string());
  EXPECT_EQ(sys->starts[0].argv[4], staged->string());
  // Quit came after the restart question alone, with no further box in between.
  EXPECT_EQ(quits, (std::vector<std::size_t>{1}));
  EXPECT_EQ(prompter.asked.size(), 1u);
}

TEST_F(MacUpdateActionsTest, AStagingFailureIsLoggedAndAMissingBundleIsReported) {
  // The download itself succeeds, and the bundle is then refused by the signature check.
  signature_ok = false;
  reply_offer("/pkg/good");
  check(false);
  wait_downloaded();
  EXPECT_FALSE(actions->_update_downloading);
  // A refused bundle leaves nothing to install: no offer held, no staged bundle, no record, and no
  // button.
  EXPECT_FALSE(actions->_update_pending);
  EXPECT_TRUE(corner.isHidden());
  EXPECT_TRUE(
      logged("Could not download the new version: the download failed code-signature verification (most "
             "likely damaged in transit). Installation was refused; nothing was changed — please retry "
             "later\nDetails: a sealed resource is missing or invalid (nothing is affected; it will retry on "
             "the next launch)"));
  EXPECT_FALSE(up->staged_app_path());
  EXPECT_FALSE(up->pending_info());
  EXPECT_TRUE(prompter.asked.empty());

  // An update pending without its staged bundle.
  actions->_update_pending = service.offer("/pkg/good");
  prompter.buttons = {0};  // Restart now
  actions->show_update_ready();
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_EQ(prompter.asked[1].question.icon, Question::Icon::warning);
  EXPECT_EQ(prompter.asked[1].text, "The downloaded update is missing. Please check for updates again.");
  EXPECT_EQ(prompter.asked[1].parent, &window);
  // The missing bundle is noticed before the window is asked to close, so the box still has the
  // window as its parent and there is no quit setting to put back.
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(quit_on_last.empty());
  EXPECT_TRUE(quits.empty());
  EXPECT_TRUE(sys->starts.empty());
}

TEST_F(MacUpdateActionsTest, TheResumeStagesABundleMissingSinceAnEarlierRun) {
  // An earlier run got as far as the package and its record but left no staged bundle.
  write_file(*up->new_path(), service.package);
  up->save_pending(service.offer("/pkg/good"));
  signature_ok = false;
  actions->resume_pending_update();
  EXPECT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(5000)));
  // Delivers a result that may still be queued, so that a hidden button really means none was
  // offered.
  QCoreApplication::processEvents();
  EXPECT_TRUE(corner.isHidden()) << "a bundle that fails its checks is not offered";
  EXPECT_FALSE(up->staged_app_path());

  signature_ok = true;
  actions->resume_pending_update();
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden());
  EXPECT_EQ(up->staged_app_path(), up->staging_dir() / "Quorvel1.app");
}

TEST_F(MacUpdateActionsTest, TheDialogHandsTheDownloadToTheBackground) {
  UpdateDialog d(*actions, service.offer("/pkg/good"), "en", &window);
  EXPECT_EQ(d.btn_go->text(), "Update now");
  // On macOS the button does not download inside the dialog: it starts the background download and
  // accepts, which closes the dialog.
  d.on_go();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(actions->_update_downloading);
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden());
  EXPECT_TRUE(up->staged_app_path());
}

// ---------------------------------------------------------------------------
// The dialog

struct UpdateDialogTest : UpdateActionsTest {
  // A size of 0 or more replaces the one in the offer; the default of -1 keeps it. The dialog is
  // shown without a modal loop, so the test calls its slots itself.
  std::unique_ptr<UpdateDialog> dialog(const std::string& path, std::int64_t size = -1) {
    Offer o = service.offer(path);
    if (size >= 0) o.size = size;
    auto d = std::make_unique<UpdateDialog>(*actions, o, "en", &window);
    d->show();
    return d;
  }
  bool finished(UpdateDialog& d) {
    // Any state but "downloading" counts as finished, whether the download succeeded, failed or
    // was cancelled.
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

  // on_go serves each state of the dialog: it starts the download from "info", cancels it while
  // "downloading" and restarts from "ready".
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
  // The picture is for a person to look at; the test checks only that it is not null.
  shot.save(QString::fromStdString((fs::temp_directory_path() / "quorvel-update-dialog.png").string()));

  d->on_go();
  // Here the package is the program file itself, so after the swap the executable holds exactly
  // the bytes of the package.
  EXPECT_EQ(read_file(inst.executable), service.package);
  EXPECT_EQ(d->result(), QDialog::Accepted);
  ASSERT_EQ(started.size(), 1u);
}

TEST_F(UpdateDialogTest, CancelAndFailuresReturnToTheOffer) {
  // The offer claims 1073741824 bytes and the service keeps sending, so the download cannot finish
  // before the cancel.
  auto d = dialog("/pkg/endless", 1 << 30);
  int progress = 0;
  QObject::connect(d.get(), &UpdateDialog::_progress, [&] { ++progress; });
  d->on_go();
  // Waits for two progress signals, so the cancel hits a download that is really receiving data.
  ASSERT_TRUE(wait_for([&] { return progress >= 2; }));
  d->on_go();  // Cancel
  ASSERT_TRUE(finished(*d));
  EXPECT_EQ(d->state, "info");
  EXPECT_EQ(d->status->text(), "Download cancelled. Nothing was changed.");
  EXPECT_TRUE(d->bar->isHidden());
  EXPECT_EQ(d->btn_go->text(), "Update now");
  EXPECT_FALSE(fs::exists(*up->new_path()));
  // The stop flag is cleared again; left set, it would cut off the next attempt too.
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
  // With no browser, the address is shown for copying and the dialog stays open, as the person
  // still needs it.
  prompter.browser_works = false;
  d->on_go();
  EXPECT_EQ(d->status->text(),
            "Cannot update in place here (the program directory is not writable). The download page has been "
            "opened — "
            "please download and replace manually.\nCould not open a browser. Copy the address below and "
            "open it yourself:");
  EXPECT_EQ(d->link->text().toStdString(), service.url("/pkg/good"));
  EXPECT_FALSE(d->link->isHidden());
  EXPECT_EQ(d->result(), 0) << "the dialog stays open";
  prompter.browser_works = true;
  d->on_go();
  // Once the browser opens the page, the dialog has nothing left to do and closes.
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(prompter.opened_urls.back().toString().toStdString(), service.url("/pkg/good"));
}

// "Open download page" hands out only web addresses: anything else the
// service sends is refused in the dialog and never reaches the browser.
TEST_F(UpdateDialogTest, TheDownloadPageOpensOnlyWebAddresses) {
  sys->writable = false;
  // A plain http address is among them, because only https is accepted.
  for (const char* url : {"file:///etc/passwd", "smb://192.0.2.9/share/setup.exe", "javascript:alert(1)",
                          "http://192.0.2.9/setup.exe"}) {
    SCOPED_TRACE(url);
    Offer o = service.offer("/pkg/good");
    o.url = url;
    UpdateDialog d(*actions, o, "en", &window);
    d.show();
    d.on_go();
    EXPECT_TRUE(prompter.opened_urls.empty());
    EXPECT_EQ(d.status->text(),
              "Cannot update in place here (the program directory is not writable). The download page has "
              "been opened — please download and replace manually.\nThe download address from the update "
              "service is not an https web address, so it was not opened:");
    EXPECT_EQ(d.link->text().toStdString(), url);
    // The address comes from the service, so it is shown letter for letter and not read as markup.
    EXPECT_EQ(d.link->textFormat(), Qt::PlainText);
    EXPECT_EQ(d.result(), 0) << "the dialog stays open";
    if (std::string_view(url).rfind("smb", 0) == 0) {
      QCoreApplication::processEvents();
      const QImage shot = d.grab().toImage();
      shot.save(QString::fromStdString((fs::temp_directory_path() / "quorvel-update-refused.png").string()));
    }
  }
  Offer zh = service.offer("/pkg/good");
  zh.url = "file:///etc/passwd";
  UpdateDialog d(*actions, zh, "zh", &window);
  d.on_go();
  // Checks the end only, since the reason for the refusal follows the general sentence about
  // updating by hand.
  EXPECT_TRUE(d.status->text().endsWith(
      QString::fromUtf8("更新服务给的下载地址不是 https 网页地址，为安全起见没有打开：")));
  EXPECT_TRUE(prompter.opened_urls.empty());
}

TEST_F(UpdateDialogTest, ABackgroundDownloadKeepsTheDialogFromWritingTheSameFile) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  // Downloads straight through the updater and into another file, yet the dialog still holds back:
  // a running download is enough, whichever file it writes.
  std::thread background([&] {
    up->download(
        service.url("/pkg/endless"), dir / "elsewhere", service.sha256, 1 << 30,
        [&](std::int64_t, std::int64_t) { running = true; }, [&] { return stop.load(); });
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The progress callback has set running by now, so the other download is surely under way when
  // the dialog tries to start its own.
  auto d = dialog("/pkg/good");
  d->on_go();
  EXPECT_EQ(d->state, "info");
  EXPECT_NE(d->status->text().toStdString().find("is being prepared in the background"), std::string::npos);
  // This download does not end by itself, so the flag has to be set before the join or the test
  // would hang.
  stop = true;
  background.join();
}

// A dialog closed during its download leaves the download running: it
// finishes and is offered at the next start, unless the program quits
// first, which cuts it off and leaves no partial file.
TEST_F(UpdateDialogTest, ADownloadOutlivesItsDialogButNotTheProgram) {
  // Destroys the dialog while its download is held at the gate, then lets the download go on with
  // or without the program quitting.
  const auto close_during_download = [&](bool then_quit) {
    // The first call leaves the gate open, so it is shut again before each download.
    service.open_gate(false);
    auto d = dialog("/pkg/gated");
    int progress = 0;
    QObject::connect(d.get(), &UpdateDialog::_progress, [&] { ++progress; });
    d->on_go();
    ASSERT_TRUE(wait_for([&] { return progress >= 1; }));
    d.reset();
    // Set before the gate opens, so that the download meets the flag while it still has data to
    // come.
    if (then_quit) closing->store(true);
    service.open_gate();
    ASSERT_TRUE(actions->worker().wait_idle(std::chrono::milliseconds(20000)));
  };

  close_during_download(true);
  EXPECT_FALSE(fs::exists(*up->new_path()));
  EXPECT_FALSE(up->pending_info());
  // The cut-off download also has to give up its claim, or the second one could not start.
  EXPECT_FALSE(updater::download_in_progress());

  closing->store(false);
  close_during_download(false);
  EXPECT_EQ(read_file(*up->new_path()), service.package);
  EXPECT_TRUE(up->pending_ready());
  actions.reset();
  // Fresh actions hold no offer, so the button can only come back through the saved record.
  actions = make_actions();
  actions->resume_pending_update();
  wait_downloaded();
  EXPECT_FALSE(corner.isHidden()) << "the next start offers it through the corner button";
}

TEST_F(UpdateDialogTest, SkipRecordsTheVersion) {
  auto d = dialog("/pkg/good");
  d->on_skip();
  EXPECT_TRUE(up->is_skipped("V 1.0.0"));
  // Skipping also closes the dialog, as a rejection.
  EXPECT_EQ(d->result(), QDialog::Rejected);
}

}  // namespace
}  // namespace quorvel::gui

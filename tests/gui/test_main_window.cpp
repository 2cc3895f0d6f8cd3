// The main window's shell: menus, titles and the language switch, the 3-D
// tab's life (null object, first paint, fallback, failure), page calls, the
// close sequence and restart.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <thread>

#include <signal.h>

#include "foundation/version.h"
#include "gui/exit_signals.h"
#include "gui/qt_i18n.h"
#include "tests/gui/window_fixture.h"

namespace quorvel::testing {
namespace {

using gui::MotorControlGUI;

// The language is passed explicitly, so an expected text does not depend on the language the
// window is in at that moment.
QString text_of(std::string_view lang, std::string_view key) {
  return QString::fromStdString(std::string(translations::text(lang, key)));
}

// One window goes through both languages, so a text set once at construction and missed by
// switch_language fails in one of the two rounds. Chinese comes last, which the closing check with
// an unknown language relies on.
TEST_F(WindowTest, MenusTabsAndTitleFollowTheLanguage) {
  MotorControlGUI& w = make_window();
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    w.switch_language(lang);
    EXPECT_EQ(lang, w.lang);
    EXPECT_EQ(lang, translations::current_lang());
    const std::pair<QString, const char*> texts[] = {
        {w.menu_file->title(), "menu_file"},
        {w.menu_tools->title(), "menu_tools"},
        {w.menu_cloud->title(), "menu_cloud"},
        {w.menu_lang->title(), "menu_lang"},
        {w.menu_help->title(), "menu_help"},
        {w.menu_recent->title(), "menu_recent"},
        {w.act_exit->text(), "act_exit"},
        {w.act_test->text(), "act_test"},
        {w.act_homing_settings->text(), "act_homing_settings"},
        {w.act_default_position_settings->text(), "act_default_position_settings"},
        {w.act_cloud_who->text(), "act_cloud_who_out"},
        {w.act_about_action->text(), "act_about_action"},
        {w.act_gl_software->text(), "gl_mode_software"},
        {w.tabs->tabText(0), "tab_basic"},
        {w.tabs->tabToolTip(1), "tab_viz_loading_tip"},
        {w.start_btn->text(), "btn_start"},
        {w.emg_btn->text(), "btn_emg"},
        {w.restore_btn->text(), "btn_restore"},
        {w.gripper_btn->text(), "btn_gripper_on"},
        {w.param_group->title(), "gb_conn"},
        {w.status_group->title(), "gb_status"},
        {w.resume_hint->toolTip(), "chk_resume_hint"},
        {w._viz_placeholder_label->text(), "viz_tab_loading"},
    };
    for (const auto& [shown, key] : texts) EXPECT_EQ(text_of(lang, key), shown) << key;
    // Tab texts hold "&" as a literal character, not as a mnemonic.
    EXPECT_EQ(text_of(lang, "tab_viz_loading").replace("&", "&&"), w.tabs->tabText(1));
    // The label's number counts from one and the list from zero, so joint 3 is at index 2.
    EXPECT_EQ(QString::fromStdString(w._("lbl_joint", {3})), w.joint_titles[2]->text());
    // The title's text is a template; the expected title fills its {version} placeholder in the
    // same way as the window must.
    const QString title =
        text_of(lang, "title").replace("{version}", QString::fromUtf8(version::PROGRAM_VERSION.data()));
    EXPECT_EQ(title, w.windowTitle());
    // Only the suffix behind the address is translated; "localhost" itself is the same in both
    // languages.
    EXPECT_EQ(QStringLiteral("localhost") + text_of(lang, "ip_localhost"), w.ip_entry->itemText(0));
  }
  w.switch_language("fr");
  EXPECT_EQ("zh", w.lang) << "an unknown language is ignored";
}

TEST_F(WindowTest, LanguageSwitchKeepsTheChosenAddressAndTheVacuumText) {
  MotorControlGUI& w = make_window();
  w.ip_entry->setCurrentIndex(1);
  w.gripper_btn->setChecked(true);
  // The spy is made after the test's own setCurrentIndex(1), so that change is not counted.
  // Refilling the box during a switch would normally move its index and announce a new address
  // although nobody chose one.
  QSignalSpy changes(w.ip_entry, qOverload<int>(&QComboBox::currentIndexChanged));
  w.switch_language("en");
  EXPECT_EQ(0, changes.count());
  // The address is read from the item's data, which stays free of the translated suffix that the
  // item's text may carry.
  EXPECT_EQ("0.0.0.0", w.ip_entry->currentData().toString());
  // The button names what the next press does: while it is checked, it offers to switch off.
  EXPECT_EQ(text_of("en", "btn_gripper_off"), w.gripper_btn->text());
}

TEST_F(WindowTest, BeforeThe3DTabTheNullObjectAbsorbsCallsAndMenusAreOff) {
  MotorControlGUI& w = make_window();
  gui::VizTabHandle& v = w.viz_tab();
  EXPECT_FALSE(static_cast<bool>(v));
  // The comparison is by address: until the tab is built, viz_tab() hands out the one object that
  // null_viz() returns, so callers need no null check of their own.
  EXPECT_EQ(&gui::null_viz(), &v);
  v.push_state();
  v.push_locale("en");
  // With no page there is no scene to lose, so the answer is yes; a false here would keep a window
  // without a 3-D tab from closing.
  EXPECT_TRUE(v.confirm_discard_on_close());
  EXPECT_EQ(nullptr, v.widget());
  EXPECT_TRUE(gui::null_viz().warned());
  EXPECT_EQ("[3D] 3D 页尚未构建完成，忽略一次 viz_tab.bridge（后续同类不再提示）\n",
            gui::NullViz::warning_line("bridge"));

  EXPECT_FALSE(w.menu_cloud->isEnabled());
  for (QAction* a : {w.act_scene_save, w.act_scene_import, w.act_scene_export, w.act_scene_close})
    EXPECT_FALSE(a->isEnabled());
  EXPECT_FALSE(w.tabs->isTabEnabled(1));
  // Lines logged so far are dropped, because the comparison below is with the whole log.
  out.clear();
  // trigger() reaches the slot although the action is disabled, so greying out the menu is not
  // enough: the slot checks for the tab itself. The recent-file call takes the same way out, which
  // gives the same line twice.
  w.act_scene_import->trigger();
  w._open_recent("/tmp/a.qvscene");
  const std::string not_ready(translations::text("zh", "log_viz_not_ready_yet"));
  EXPECT_EQ((std::vector<std::string>{not_ready, not_ready}), out.lines());
}

// The 3-D library brings the run and teach actions when it opens; a window
// given its own keeps them.
TEST_F(WindowTest, RunActionsBroughtByThe3DLibraryReplaceOnlyTheNullOnes) {
  // A plain pointer kept for comparing identities; the object itself is handed over in the
  // unique_ptr that `bring` returns. While it is null, `bring` has not been called.
  testing::FakeRuns* adopted = nullptr;
  const auto bring = [&](gui::MotorControlGUI&) {
    auto r = std::make_unique<testing::FakeRuns>();
    adopted = r.get();
    return r;
  };
  gui::WindowOptions own = options();
  // The window already has run actions here, so the factory must not even be called: `adopted`
  // staying null shows that no second object was made and thrown away.
  make_window(std::move(own)).adopt_run_actions(bring);
  EXPECT_EQ(&window->run_actions(), runs) << "the window's own actions stay";
  EXPECT_EQ(adopted, nullptr);

  gui::WindowOptions none = options();
  // Without run actions the window falls back to a NoRunActions object, and that type is what
  // adopt_run_actions may replace.
  none.runs = nullptr;
  make_window(std::move(none));
  EXPECT_NE(dynamic_cast<gui::NoRunActions*>(&window->run_actions()), nullptr);
  window->adopt_run_actions(bring);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(&window->run_actions(), adopted);
}

TEST_F(WindowTest, AWindowNeverPaintedBuildsThe3DTabAfterTheFallbackButChecksNoUpdate) {
  auto o = options();
  o.viz_build_fallback_ms = 30;
  MotorControlGUI& w = make_window(std::move(o));
  // The event is sent by hand instead of calling show(): the window takes it as shown and starts
  // its fallback timer, but no paint ever follows.
  QShowEvent show;
  QCoreApplication::sendEvent(&w, &show);
  // A second show event, as after hiding and showing again, must not start a second preload or
  // build.
  QCoreApplication::sendEvent(&w, &show);
  ASSERT_TRUE(QTest::qWaitFor([&] { return viz->builds == 1; }, 5000));
  // Twice the fallback time, so a second timer would have fired by now and raised the counts
  // below.
  QTest::qWait(60);
  EXPECT_EQ(1, viz->preloads.load());
  EXPECT_EQ(1, viz->builds);
  // The update check belongs to the first paint, not to the building of the tab, so it stays at
  // zero here.
  EXPECT_EQ(0, update_checks);
  EXPECT_FALSE(w._first_paint_done);
  EXPECT_TRUE(w.tabs->isTabEnabled(1));
  // The built view has taken the placeholder's place at index 1; the page calls count on that
  // index.
  EXPECT_EQ(&viz->made->view, w.tabs->widget(1));
  EXPECT_EQ(text_of("zh", "tab_viz").replace("&", "&&"), w.tabs->tabText(1));
}

// Both triggers really happen in this test, the paint from show() and the timer after 50 ms.
// Whichever comes second must find the work already begun and do nothing.
TEST_F(WindowTest, PaintAndFallbackTogetherPreloadAndBuildOnce) {
  auto o = options();
  o.viz_build_fallback_ms = 50;
  MotorControlGUI& w = make_window(std::move(o));
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w._first_paint_done; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return viz->builds == 1; }, 5000));
  QTest::qWait(120);  // the fallback timer has fired as well
  EXPECT_EQ(1, viz->preloads.load());
  EXPECT_EQ(1, viz->builds);
  EXPECT_EQ(1, update_checks);
  EXPECT_EQ(1, update_resumes);
}

// The preload thread ends after the window is gone or the program began to
// quit, or the window goes while the thread's result waits in the event
// queue: the result is dropped, nothing is built and nothing crashes.
TEST_F(WindowTest, ALatePreloadNeverReachesADestroyedOrClosingWindow) {
  const auto destroy = [this] { window.reset(); };
  const auto quit = [this] {
    // Invoking the signal through the meta-object runs the slots connected to it at once, while
    // the application itself goes on for the remaining cases.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_TRUE(window->_closing());
  };
  struct Case {
    const char* name;
    std::function<void()> end;
    bool while_preloading;  // else once the result is queued
  } cases[] = {
      {"destroyed while preloading", destroy, true},
      {"quitting while preloading", quit, true},
      {"destroyed with the result queued", destroy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new provider, so its counters start at zero and its share count is not
    // mixed with the previous case's.
    viz = std::make_shared<FakeVizProvider>();
    viz->hold();
    struct Release {
      // A failed ASSERT leaves the test at once, and the preload thread would then stay held. The
      // destructor lets it go on every way out, so on the normal way release() is called twice.
      FakeVizProvider* p;
      ~Release() { p->release(); }
    } release_on_failure{viz.get()};
    auto o = options();
    o.viz_build_fallback_ms = 1;
    MotorControlGUI& w = make_window(std::move(o));
    w.show();
    // The preload has been entered but is held there, so ending the window now falls into the
    // middle of the thread's work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viz->preloads.load() == 1; }, 5000));
    if (c.while_preloading) c.end();
    viz->release();
    // The thread is gone once it has dropped its share of the provider; the
    // wait handles no events, so what it posted is still queued.
    const long owners = window ? 2 : 1;
    // The test holds one share of the provider and a living window another, so 2 are expected, or
    // 1 when the window was destroyed first. The thread's own share makes it one more until the
    // thread is done. The deadline turns a thread that never ends into a failure instead of a
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (viz.use_count() != owners && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(owners, viz.use_count());
    // Here the thread is done and its result lies in the queue; the window goes before anything
    // delivers it.
    if (!c.while_preloading) c.end();
    // Whatever is still queued is delivered now; a result that reached a window after its end
    // would raise `builds` or crash here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(0, viz->builds);
    if (window) {
      EXPECT_FALSE(static_cast<bool>(window->viz_tab())) << "the tab is still the placeholder";
    }
    // The quitting case still has its window, which goes before the next round puts another
    // provider in place.
    window.reset();
  }
}

TEST_F(WindowTest, AFailedBuildShowsItsErrorAndTheRenderModeHint) {
  viz->fail = "no GPU process";
  // This state lies outside the window: software mode, chosen by the settings file. It makes the
  // failure text add the hint about the render mode.
  gui::startup_gl() = {"software", "file"};
  auto o = options();
  o.viz_build_fallback_ms = 10;
  MotorControlGUI& w = make_window(std::move(o));
  QShowEvent show;
  QCoreApplication::sendEvent(&w, &show);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w._viz_error.has_value(); }, 5000));
  // Put back for the tests that follow. The label checked below was composed when the build
  // failed, so it keeps the hint.
  gui::startup_gl() = {};
  // The tab is enabled even after a failure, since its page is where the error can be read.
  EXPECT_TRUE(w.tabs->isTabEnabled(1));
  EXPECT_EQ(text_of("zh", "tab_viz_failed").replace("&", "&&"), w.tabs->tabText(1));
  const QString label = w._viz_placeholder_label->text();
  EXPECT_TRUE(label.startsWith(
      QString::fromStdString(w._("viz_tab_load_failed", nullptr, {{"err", "no GPU process"}}))));
  EXPECT_TRUE(label.contains(QString::fromStdString(w._("gl_mode_software")))) << label.toStdString();
  EXPECT_TRUE(out.contains("[3D] 3D 页面创建失败：no GPU process"));
  // The label is composed anew in the other language, now with the default start-up state. The
  // hint is gone, so the whole text is compared and not just its beginning.
  w.switch_language("en");
  EXPECT_EQ(QString::fromStdString(w._("viz_tab_load_failed", nullptr, {{"err", "no GPU process"}})),
            w._viz_placeholder_label->text());
}

// For tests that start with the 3-D tab in place, so that viz->made can be used at once.
class BuiltWindowTest : public WindowTest {
 protected:
  MotorControlGUI& built() { return built_window(); }
};

TEST_F(BuiltWindowTest, TitleShowsTheScene) {
  MotorControlGUI& w = built();
  const QString app = QString::fromStdString(w._("title", nullptr, {{"version", w.version}}));
  // The scene's own name comes first, then the file name without folder and suffix, then the
  // untitled text. So "demo" wins over other.qvscene, and "/x/场景一.qvscene" without a name gives
  // 场景一. Unsaved changes put a star in front.
  struct Case {
    const char* name;
    const char* path;
    bool dirty;
    QString title;
  } cases[] = {
      {"", "", false, text_of("zh", "title_untitled") + QStringLiteral(" — ") + app},
      {"demo", "/x/other.qvscene", true, QStringLiteral("*demo — ") + app},
      {"", "/x/场景一.qvscene", false, QStringLiteral("场景一 — ") + app},
  };
  for (const auto& c : cases) {
    viz->made->title_name = c.name;
    viz->made->path = c.path;
    viz->made->dirty = c.dirty;
    w.refresh_title();
    EXPECT_EQ(c.title, w.windowTitle());
  }
}

TEST_F(BuiltWindowTest, PageCallsGoToTab1WithThePathEscaped) {
  MotorControlGUI& w = built();
  // Starting from the first tab shows that opening a recent file brings the 3-D tab forward.
  w.tabs->setCurrentIndex(0);
  w._open_recent("/tmp/场景.qvscene");
  EXPECT_EQ(1, w.tabs->currentIndex());
  EXPECT_TRUE(w.act_scene_save->isEnabled());
  w.act_scene_save->trigger();
  const std::vector<std::string> expected = {
      "window.__vizFileMenu && window.__vizFileMenu.openPath(\"/tmp/\\u573a\\u666f.qvscene\")",
      "window.__vizFileMenu && window.__vizFileMenu.save()"};
  EXPECT_EQ(expected, viz->made->scripts);
  w.switch_language("en");
  // One entry in all: the switch passed the language on to the page once.
  EXPECT_EQ(std::vector<std::string>{"en"}, viz->made->locales);
}

TEST_F(BuiltWindowTest, CloseAsksTheSceneStopsTeachingAndShutsThePageDown) {
  MotorControlGUI& w = built();
  w.show();
  // The scene's question comes before anything is stopped, so a cancelled close leaves teaching
  // running and the page alive.
  viz->made->discard_ok = false;
  runs->is_teaching = true;
  EXPECT_FALSE(w.close()) << "the user cancelled";
  EXPECT_TRUE(runs->stops.empty());
  EXPECT_EQ(0, viz->made->shutdowns);

  // discard_ok is still false, so it is the exception that lets the close through. Otherwise a
  // page that can no longer answer would keep the window open for good.
  viz->made->throw_on_confirm = true;
  EXPECT_TRUE(w.close()) << "a failing question lets the close go on";
  EXPECT_EQ(std::vector<std::string>{"close"}, runs->stops);
  EXPECT_EQ(1, viz->made->shutdowns);
  EXPECT_TRUE(out.contains("[3D] 关闭前的场景检查已跳过：page gone"));
}

TEST_F(BuiltWindowTest, ATerminationSignalEndsLikeExitWithoutItsQuestions) {
  MotorControlGUI& w = built();
  w.show();
  viz->made->discard_ok = false;  // asked, the scene's question would refuse the close
  runs->is_teaching = true;
  // The watch must exist before the signal is raised; by default SIGTERM would end the test
  // process itself. The ending runs later, when the wait below lets the event loop turn.
  gui::ExitSignals watch([&] { w.end_without_questions(); });
  ::raise(SIGTERM);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000));
  EXPECT_EQ(std::vector<std::string>{"close"}, runs->stops);
  EXPECT_EQ(1, viz->made->shutdowns);
  EXPECT_TRUE(prompter->asked.empty());
}

TEST_F(BuiltWindowTest, RestartStartsTheProgramAgainOnlyAfterAClose) {
  std::vector<QString> started;
  auto o = options();
  // The window is made here and not by built(), because it needs its own start_detached; the short
  // fallback gets the tab built without a paint.
  o.viz_build_fallback_ms = 1;
  o.start_detached = [&](const QString& program, const QStringList&) {
    // The program is noted and the start reported as successful; nothing is launched.
    return started.push_back(program), true;
  };
  MotorControlGUI& w = make_window(std::move(o));
  QShowEvent show;
  QCoreApplication::sendEvent(&w, &show);
  ASSERT_TRUE(QTest::qWaitFor([&] { return viz->made != nullptr; }, 5000));
  viz->made->discard_ok = false;
  // The scene refuses the close, so no second program may start beside the one that stays open.
  w.restart_app();
  EXPECT_TRUE(started.empty());
  viz->made->discard_ok = true;
  w.restart_app();
  EXPECT_EQ(std::vector<QString>{QCoreApplication::applicationFilePath()}, started);
}

TEST_F(WindowTest, HelpAndAboutBoxes) {
  MotorControlGUI& w = make_window();
  w.act_help_action->trigger();
  w.act_about_action->trigger();
  ASSERT_EQ(2u, prompter->asked.size());
  EXPECT_EQ(text_of("zh", "help_title"), prompter->asked[0].title);
  EXPECT_EQ(text_of("zh", "help_text"), prompter->asked[0].text);
  EXPECT_EQ(text_of("zh", "about_title"), prompter->asked[1].title);
  const QString about = prompter->asked[1].text;
  // The about text has five lines, so it splits at four line breaks.
  EXPECT_EQ(5, about.split('\n').size());
  EXPECT_TRUE(about.contains(QString::fromUtf8(version::PROGRAM_VERSION.data())));
  EXPECT_TRUE(about.contains(QString::fromStdString(version::get_release_date())));
}

// Shows the next modal box for real (Qt's own message box), photographs it
// into `picture` and answers it with its first button; the box's button
// texts, and whether its text fits, come back.
struct ShownBox {
  QStringList buttons;
  // Stays false when the box has no label to measure, so a missing label counts as clipped text.
  bool text_fits = false;
  // Tells "no box came up" apart from a box with no buttons; callers check it first.
  bool shown = false;
};
ShownBox show_for_real(const std::function<void()>& open, const QString& picture) {
  ShownBox seen;
  // Queued before open() is called, because open() blocks in the box's own event loop and the
  // timer fires inside that loop. The captured references stay valid, as open() returns only once
  // the box is answered.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen.shown = true;
    for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
    // The label lies wholly inside the box and no line runs into its right
    // edge (a line cut off there leaves ink in its last columns).
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      // The label's position is relative to its parent, so it is mapped into the box before the
      // two rectangles are compared.
      const QRect inside = QRect(label->mapTo(box, QPoint(0, 0)), label->size());
      const QImage ink = label->grab().toImage();
      bool edge_ink = false;
      // Only the last two columns are read: for a label 300 pixels wide, x is 298 and 299.
      // std::max keeps x from going negative in a narrower one. A grey value below 128 counts as
      // ink, which supposes dark text on a light ground.
      for (int y = 0; y < ink.height(); ++y)
        for (int x = std::max(0, ink.width() - 2); x < ink.width(); ++x)
          edge_ink |= qGray(ink.pixel(x, y)) < 128;
      seen.text_fits = box->rect().contains(inside) && !edge_ink;
    }
    box->grab().save(picture);
    // The click ends the box's loop and lets open() return, so it comes after everything that
    // reads or photographs the box.
    box->buttons().front()->click();
  });
  open();
  return seen;
}

TEST_F(WindowTest, RealBoxesShowQtsButtonsInTheWindowsLanguageAndTheHelpFits) {
  auto o = options();
  o.prompter = std::make_shared<gui::QtPrompter>();
  MotorControlGUI& w = make_window(std::move(o));
  w.show();
  gui::qt_i18n::apply("zh");  // as the program's start does
  const QString dir = QStringLiteral(QUORVEL_PICTURE_DIR);
  // Chinese comes a second time to show that Qt's catalogue is installed again after English
  // removed it.
  for (const char* lang : {"zh", "en", "zh"}) {
    SCOPED_TRACE(lang);
    w.switch_language(lang);
    const bool zh = std::string(lang) == "zh";
    const ShownBox help =
        show_for_real([&] { w.show_help(); }, dir + QStringLiteral("/help_box_%1.png").arg(lang));
    ASSERT_TRUE(help.shown);
    EXPECT_TRUE(help.text_fits) << "the help text is clipped";
    // Qt's own texts, Chinese while its catalogue is installed.
    const QString ok = QCoreApplication::translate("QPlatformTheme", "OK");
    // Qt's source text is the English one, so the lookup differs from "OK" exactly when a Chinese
    // catalogue answers.
    EXPECT_EQ(zh, ok != QStringLiteral("OK")) << ok.toStdString();
    EXPECT_EQ(QStringList{ok}, help.buttons);
    // A question with Yes and No: the render mode's restart question asks it.
    const ShownBox question =
        show_for_real([&] { w.prompter().confirm(&w, w.q_("menu_gl"), w.q_("gl_err_restart_ask")); },
                      dir + QStringLiteral("/question_box_%1.png").arg(lang));
    ASSERT_TRUE(question.shown);
    const QString yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
    EXPECT_EQ(zh, yes != QStringLiteral("&Yes")) << yes.toStdString();
    // The order matters too: Yes is the first button and the one that gets clicked. The answer is
    // not used, so nothing restarts.
    EXPECT_EQ((QStringList{yes, QCoreApplication::translate("QPlatformTheme", "&No")}), question.buttons);
    // The 3-D tab's warning for a file that is not a scene.
    const QString not_scene =
        w.q_("viz_io_bad_file", nullptr,
             {{"error", w._("viz_io_not_scene", nullptr, {{"line", 2}, {"column", 11}})}});
    const ShownBox warning = show_for_real(
        [&] { w.prompter().inform(&w, gui::Question::Icon::warning, w.q_("viz_io_error_title"), not_scene); },
        dir + QStringLiteral("/not_a_scene_box_%1.png").arg(lang));
    ASSERT_TRUE(warning.shown);
  }
  // The catalogue belongs to the application, not to this window, and would carry over into later
  // tests.
  gui::qt_i18n::apply("en");
}

// A prompter that fails, to show that nothing escapes a slot.
struct ThrowingPrompter : ScriptedPrompter {
  // Qt does not support exceptions passing through its signal delivery, so the window's slots have
  // to catch this one themselves.
  int ask(QWidget*, const gui::Question&) override { throw std::runtime_error("no display"); }
};

TEST_F(WindowTest, AnErrorInASlotIsLoggedAndTheProgramGoesOn) {
  auto o = options();
  o.prompter = std::make_shared<ThrowingPrompter>();
  MotorControlGUI& w = make_window(std::move(o));
  // The first error comes through a signal and the second from a direct call. Each is logged under
  // its method's name, and the second call shows that the window still works after the first.
  w.act_help_action->trigger();
  w.run_test_points();
  EXPECT_TRUE(out.contains("show_help: no display"));
  EXPECT_TRUE(out.contains("run_test_points: no display"));
}

}  // namespace
}  // namespace quorvel::testing

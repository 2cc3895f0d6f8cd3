/*
 * Checks Qt helpers apart from the main window: the catalogue for Qt's own texts, the timer that
 * watches for stalls, the search for the icon, and the turning of termination signals into a call
 * on the GUI thread. Tests that need an application create it as a local, so it ends with the
 * test. The first test needs a process in which no application exists yet.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QImage>

#include <signal.h>

#include <chrono>
#include <thread>

#include "gui/app_icon.h"
#include "gui/exit_signals.h"
#include "gui/qt_i18n.h"
#include "gui/stall_watch.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/qt_app.h"

namespace bt = quorvel::boot_trace;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

namespace {

// A text of Qt's own buttons, in the language of the installed catalogue.
QString qt_cancel() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

}  // namespace

TEST(QtCatalogue, NothingBeforeTheApplicationExists) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_TRUE(quorvel::gui::qt_i18n::apply("zh").empty());
}

TEST(QtCatalogue, ChineseInstallsOneCatalogueAndEnglishRemovesIt) {
  quorvel::testing::QtApp app;
  if (quorvel::gui::qt_i18n::candidate_folders().empty()) GTEST_SKIP() << "no Qt translations here";
  EXPECT_EQ(quorvel::gui::qt_i18n::apply("zh"), std::vector<std::string>{"qtbase_zh_CN"});
  const QString chinese = qt_cancel();
  EXPECT_NE(chinese, "Cancel");
  // Asking for the same language again must not pile up translators, or removing one would leave
  // Chinese showing.
  EXPECT_EQ(quorvel::gui::qt_i18n::apply("zh"), std::vector<std::string>{"qtbase_zh_CN"});
  EXPECT_EQ(qt_cancel(), chinese);
  EXPECT_TRUE(quorvel::gui::qt_i18n::apply("en").empty());
  EXPECT_EQ(qt_cancel(), "Cancel");  // both Chinese installs are gone
  EXPECT_TRUE(quorvel::gui::qt_i18n::apply("fr").empty());
}

TEST(StallWatchTimer, StartsOnceAndOnlyWhenTracing) {
  quorvel::testing::QtApp app;
  std::vector<std::string> err;
  // The clock stands at zero, so the start of the logged line is known exactly: "   0.000  ".
  bt::Tracer on(bt::parse_trace_setting("1"),
                {[] { return 0.0; }, 0, [&](std::string_view l) { err.emplace_back(l); }, {}});
  bt::Tracer off(bt::parse_trace_setting("0"), {});
  bt::StallWatch watch;
  // A refusal leaves the watch unused, so the same watch can still be started below.
  EXPECT_EQ(quorvel::gui::start_stall_watch(off, watch), nullptr);
  QTimer* timer = quorvel::gui::start_stall_watch(on, watch);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), bt::STALL_INTERVAL_MS);
  EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(quorvel::gui::start_stall_watch(on, watch), nullptr);
  EXPECT_EQ(err, std::vector<std::string>{"   0.000  " + bt::stall_started_line()});
  // The timer goes before the watch and the tracer it was started with.
  delete timer;
}

TEST(AppIcon, FoundOnlyWhenTheFileExists) {
  TempDir t;
  EXPECT_FALSE(quorvel::gui::app_icon::icon_path(t.path()));
  // The content is no real picture: the search looks only for the file.
  write_file(t / "assets/logo.png", "png");
  EXPECT_EQ(quorvel::gui::app_icon::icon_path(t.path()), t / "assets/logo.png");
}

// A run from the build tree takes the source tree's own icon: a square
// picture large enough for the title bar and the task bar.
TEST(AppIcon, TheDevelopmentRunFindsTheProgramsOwnPicture) {
  const auto path = quorvel::gui::app_icon::icon_path();
  ASSERT_TRUE(path) << "no assets/logo.png in the source tree";
  const QImage picture(QString::fromStdString(path->string()));
  ASSERT_FALSE(picture.isNull()) << path->string() << " is no picture";
  EXPECT_EQ(picture.width(), picture.height());
  EXPECT_GE(picture.width(), 256);
}

TEST(ExitSignals, EachTerminationSignalRunsTheEndingOnTheGuiThreadOnce) {
  quorvel::testing::QtApp app;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int endings = 0;
    {
      quorvel::gui::ExitSignals watch([&] { ++endings; });
      ::raise(sig);  // the process goes on: the handler only wakes the GUI thread
      // Nothing has run the event loop yet, so the ending cannot have been called from within the
      // signal handler.
      EXPECT_EQ(endings, 0);
      for (int i = 0; i < 5000 && endings == 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (endings == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // One more turn of the loop, to catch an ending that runs twice.
      QCoreApplication::processEvents();
      EXPECT_EQ(endings, 1);
    }
  }
}

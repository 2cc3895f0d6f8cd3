// The Qt threads of runs and teaching: the plain executor's outcome arrives
// as exactly one signal on the receiver's thread, and a reader stops.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "gui/runs/program_thread.h"
#include "gui/runs/teach_reader_thread.h"
#include "gui/runs/teach_thread.h"
#include "tests/execution/fake_controller.h"

namespace quorvel::runs {
namespace {

// The tests run the executors on a fake controller with a manual clock and count the outcome
// signals that reach a receiver on the test's thread. A signal from the running thread is queued
// there, so it needs the application object that app() creates once, and an event loop or
// processEvents() to deliver it. The argc and argv are static because Qt keeps using them for as
// long as the application lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "viz-exec-test";
  static char* argv[] = {name, nullptr};
  static auto* a = new QCoreApplication(argc, argv);
  return *a;
}

TEST(VizExec, AProgramRunEndsWithOneSignalOnTheReceiversThread) {
  app();
  auto clock = std::make_shared<can::ManualClock>(true);
  auto arm = std::make_shared<execution::testing::FakeController>(clock);
  execution::Json program = {
      {"waypoints", {{{"motion", "joint"}, {"joints_deg", {100, 90, 83, 30, 110, 30}}}}}};
  ProgramExecutor ex(arm, program);
  QStringList seen;
  QObject receiver;
  QObject::connect(&ex, &ProgramExecutor::progress, &receiver, [&](const QString& m) { seen << m; });
  QObject::connect(&ex, &ProgramExecutor::finished_ok, &receiver, [&] {
    EXPECT_EQ(QThread::currentThread(), receiver.thread());
    seen << "finished_ok";
  });
  QObject::connect(&ex, &ProgramExecutor::stopped, &receiver, [&] { seen << "stopped"; });
  QEventLoop loop;
  // The loop ends with the thread itself, not with finished_ok, so a second outcome signal would
  // still be counted.
  QObject::connect(&ex, &QThread::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  ex.start();
  loop.exec();
  QCoreApplication::processEvents();
  // Five entries with one outcome among them means four progress messages came first.
  ASSERT_EQ(5, seen.size()) << seen.join("\n").toStdString();
  EXPECT_EQ("finished_ok", seen.back());
  EXPECT_EQ(1, seen.count("finished_ok") + seen.count("stopped"));
}

TEST(VizExec, ATeachPlaybackStoppedBeforeItsFirstPointEndsStopped) {
  app();
  auto clock = std::make_shared<can::ManualClock>(true);
  auto arm = std::make_shared<execution::testing::FakeController>(clock);
  documents::teach_model::Rows rows(30, {180, 90, 83, 30, 110, 30});
  TeachExecutor ex(arm, rows);
  // The stop is requested before start(), so no race decides whether a point is played first.
  ex.request_stop();
  int stopped = 0, finished = 0;
  QObject receiver;
  QObject::connect(&ex, &TeachExecutor::stopped, &receiver, [&] { ++stopped; });
  QObject::connect(&ex, &TeachExecutor::finished_ok, &receiver, [&] { ++finished; });
  ex.start();
  ex.wait();
  // wait() blocks without handling events; without this call both counters would stay 0.
  QCoreApplication::processEvents();
  EXPECT_EQ(1, stopped);
  EXPECT_EQ(0, finished);
}

TEST(VizExec, AReaderThatNeverRanStopsAtOnce) {
  app();
  TeachReader r(nullptr, nullptr, std::make_shared<can::ManualClock>(true));
  // The null arguments are never used because the thread is not started.
  EXPECT_TRUE(r.stop());
  EXPECT_FALSE(r.latest());
}

}  // namespace
}  // namespace quorvel::runs

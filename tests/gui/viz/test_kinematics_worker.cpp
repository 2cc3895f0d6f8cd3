// The worker thread: results reach the GUI thread queued, stop() computes
// what was queued before it, and a worker destroyed while its thread is
// still busy neither aborts nor delivers the late result.
#include "gui/viz/kinematics_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "tests/gui/qt_app.h"

namespace quorvel::viz {
namespace {

// Runs the worker with small in-process job runners and checks what its signals deliver to the
// test's own thread. Each test first calls app(), whose function-local static creates the one
// application object on first use and keeps it until the program exits. Results wait as posted
// events until pump_until or processEvents runs the event loop here, which is why a test can stop
// or delete the worker first and count deliveries afterwards.
testing::QtApp& app() {
  static testing::QtApp a;
  return a;
}

// Processes events until pred holds or 5 s pass.
template <typename Pred>
bool pump_until(Pred pred) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The predicate is asked once more, so a condition met by the last round of events still counts
  // at the deadline.
  return pred();
}

// The reply copies the job's req_id, so a result can be matched to its submit. Each job reports
// progress exactly once before it returns, so two jobs give a progress count of 2.
workspace::JobRunner echo_runner(std::chrono::milliseconds pause = {}) {
  return [pause](const workspace::Job& job, const std::function<void(const Json&)>& progress) {
    std::this_thread::sleep_for(pause);
    progress({{"req_id", job.request["req_id"]}, {"k", 1.0}});
    return Json{{"req_id", job.request["req_id"]}, {"ok", true}};
  };
}

TEST(KinematicsWorkerThread, ResultsArriveOnTheGuiThreadInOrder) {
  app();
  KinematicsWorker worker(KinematicsWorkerOptions{echo_runner(), {}, std::chrono::milliseconds(3000)});
  std::vector<std::string> got;
  int progress = 0;
  // A connect without a receiver object runs the lambda in the emitting thread, so the thread
  // check covers the emission itself.
  QObject::connect(&worker, &KinematicsWorker::result, [&](const QString& kind, const QString& json) {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    got.push_back(kind.toStdString() + " " + json.toStdString());
  });
  QObject::connect(&worker, &KinematicsWorker::progress, [&](const QString&, const QString&) { ++progress; });
  worker.start();
  worker.submit("workspace", {{"req_id", 1}});
  worker.submit("linear_path", {{"req_id", 2}});
  ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
  EXPECT_EQ(got[0], "workspace {\"req_id\": 1, \"ok\": true}");
  EXPECT_EQ(got[1], "linear_path {\"req_id\": 2, \"ok\": true}");
  EXPECT_EQ(progress, 2);
  EXPECT_TRUE(worker.stop());
}

TEST(KinematicsWorkerThread, StopComputesTheJobsQueuedBeforeIt) {
  app();
  KinematicsWorker worker(KinematicsWorkerOptions{
      echo_runner(std::chrono::milliseconds(5)), {}, std::chrono::milliseconds(3000)});
  int results = 0;
  QObject::connect(&worker, &KinematicsWorker::result, [&](const QString&, const QString&) { ++results; });
  // Submitted before start(), so all five jobs are already waiting when the thread begins; their
  // pauses add up to about 25 ms.
  for (int i = 0; i < 5; ++i) worker.submit("workspace", {{"req_id", i}});
  worker.start();
  EXPECT_TRUE(worker.stop());
  EXPECT_FALSE(worker.isRunning());
  ASSERT_TRUE(pump_until([&] { return results == 5; }));
}

TEST(KinematicsWorkerThread, AResultForAGoneReceiverIsDropped) {
  app();
  KinematicsWorker worker(KinematicsWorkerOptions{echo_runner(), {}, std::chrono::milliseconds(3000)});
  int delivered = 0;
  auto* receiver = new QObject;
  // The receiver is the connection's context object: deleting it ends the connection and discards
  // calls still posted to it.
  QObject::connect(&worker, &KinematicsWorker::result, receiver,
                   [&](const QString&, const QString&) { ++delivered; });
  worker.start();
  worker.submit("fk", {{"req_id", 1}});
  EXPECT_TRUE(worker.stop());  // the result is posted, not yet delivered
  delete receiver;
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
}

TEST(KinematicsWorkerThread, DestroyedWhileBusyNeitherAbortsNorDelivers) {
  app();
  // The runner uses these locals by reference from the worker thread, so the test must not return
  // before threads_alive() is 0.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  const workspace::JobRunner blocking = [&](const workspace::Job& job,
                                            const std::function<void(const Json&)>&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    finished = true;
    return Json{{"req_id", job.request["req_id"]}, {"ok", true}};
  };
  int delivered = 0;
  {
    auto* worker = new KinematicsWorker(KinematicsWorkerOptions{blocking, {}, std::chrono::milliseconds(50)});
    QObject::connect(worker, &KinematicsWorker::result, [&](const QString&, const QString&) { ++delivered; });
    worker->start();
    worker->submit("sim_motion", {{"req_id", 1}});
    EXPECT_FALSE(worker->stop());  // still busy after the stop wait
    delete worker;
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The thread ends by itself and frees its object; the late result goes
  // nowhere.
  ASSERT_TRUE(pump_until([&] {
    // processEvents alone does not carry out deleteLater when no event loop is running, so
    // deferred deletions are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return KinematicsWorker::threads_alive() == 0;
  }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace quorvel::viz

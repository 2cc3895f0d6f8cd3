// ExecutorThread: what the program and teach executors' Qt threads share:
// the four signals (queued to receivers on the GUI thread), the callbacks
// that raise them from the plain executor's run, and (CoreThread) the
// thread's life around one plain executor.
//
// Threads: the signals come from the executor's thread; request_stop from
// any thread. Ownership: destroying a CoreThread asks its run to stop and
// waits for the thread, so a running executor is never destroyed under its
// thread.
#pragma once

#include <utility>

#include <QString>
#include <QThread>

#include "common/happens_before.h"
#include "execution/progress.h"

namespace quorvel::runs {

class ExecutorThread : public QThread {
  Q_OBJECT

 public:
  using QThread::QThread;
  virtual void request_stop() = 0;

 signals:
  void progress(const QString& message);
  void finished_ok();
  void failed(const QString& error);
  void stopped();

 protected:
  // Callbacks that emit the signals above.
  execution::RunCallbacks signal_callbacks();
};

// One plain executor (request_stop(), run(RunCallbacks)) on its own thread.
template <class Core>
class CoreThread : public ExecutorThread {
 public:
  void request_stop() override { core_.request_stop(); }

 protected:
  template <class... Args>
  explicit CoreThread(QObject* parent, Args&&... args)
      : ExecutorThread(parent), core_(std::forward<Args>(args)...) {}
  // The end of the run is handed over to the thread that destroys this one
  // (common/happens_before.h).
  ~CoreThread() override {
    core_.request_stop();
    wait();
    taken_over(this);
  }
  void run() override {
    core_.run(signal_callbacks());
    handed_over(this);
  }

 private:
  Core core_;
};

}  // namespace quorvel::runs

// ExecutorThread: what the program and teach executors' Qt threads share:
// the four signals (queued to receivers on the GUI thread) and the
// callbacks that raise them from the plain executor's run.
//
// Threads: the signals come from the executor's thread. Ownership: a
// subclass's destructor asks its run to stop and waits for the thread, so a
// running executor is never destroyed under its thread.
#pragma once

#include <QString>
#include <QThread>

#include "execution/progress.h"

namespace quorvel::gui::viz {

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

}  // namespace quorvel::gui::viz

/*
 * Turns the plain executor's callbacks into Qt signals; the callbacks hold a raw pointer to the
 * thread object, which must therefore outlive the run.
 */
#include "gui/runs/executor_thread.h"

namespace quorvel::runs {

execution::RunCallbacks ExecutorThread::signal_callbacks() {
  execution::RunCallbacks cb;
  cb.progress = [this](const std::string& m) { emit progress(QString::fromStdString(m)); };
  cb.finished_ok = [this] { emit finished_ok(); };
  cb.failed = [this](const std::string& e) { emit failed(QString::fromStdString(e)); };
  cb.stopped = [this] { emit stopped(); };
  return cb;
}

}  // namespace quorvel::runs

// KinematicsWorker: the background thread that answers the 3-D page's
// computing requests (ik, fk, linear_path, workspace, sim_motion) so the
// window never waits for them. The job logic lives in workspace/kinematics_jobs.h;
// this is the thread, its queue and the queued hand-over of results.
//
// Threads: submit() may be called from any thread. The jobs run on the
// worker's own thread; `result` and `progress` reach receivers on the
// worker object's thread (the GUI thread) through queued connections.
//
// Ownership and lifetime: the worker owns its thread object and shares the
// queue with it. stop() appends the stop marker (queued jobs are still
// computed first) and waits up to the stop timeout (3 s). When the thread
// outlives that wait, destroying the worker lets the thread finish on its
// own: it is never killed and never aborts the process, and its late
// results are dropped, since they are only ever delivered to the worker
// while it exists. A result whose receiver is gone is dropped by Qt.
//
// Errors: every job yields exactly one `result` (its answer, a dropped
// marker or a worker error); no exception leaves the thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "workspace/kinematics_jobs.h"

namespace quorvel::viz {

using Json = nlohmann::ordered_json;

struct KinematicsWorkerOptions {
  // Runs one job; empty: run_job with `context`.
  workspace::JobRunner runner;
  workspace::JobContext context;  // service null: the process-wide kinematics service
  std::chrono::milliseconds stop_timeout{3000};
};

class KinematicsThread;

class KinematicsWorker : public QObject {
  Q_OBJECT
 public:
  explicit KinematicsWorker(QObject* parent = nullptr);
  explicit KinematicsWorker(KinematicsWorkerOptions options, QObject* parent = nullptr);
  ~KinematicsWorker() override;

  void start();
  bool isRunning() const;
  // Numbers the job and queues it; returns its sequence number at once.
  std::uint64_t submit(const std::string& kind, Json request);
  // The stop marker, then a wait of at most the stop timeout; true when the
  // thread has ended.
  bool stop();

  // Thread objects of all workers not yet freed (a thread left running by a
  // destroyed worker counts until it has ended and been deleted). For tests.
  static int threads_alive();

 signals:
  void result(const QString& kind, const QString& json);
  void progress(const QString& kind, const QString& json);

 private:
  std::shared_ptr<workspace::JobQueue> queue_;
  KinematicsThread* thread_ = nullptr;
  std::chrono::milliseconds stop_timeout_;
  bool stopped_ = false;
};

}  // namespace quorvel::viz

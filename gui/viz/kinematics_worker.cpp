#include "gui/viz/kinematics_worker.h"

#include <atomic>

#include <QThread>

#include "common/happens_before.h"
#include "common/json_text.h"
#include "robot_model/kinematics_service.h"

namespace quorvel::viz {
namespace {
std::atomic<int> g_threads_alive{0};
}  // namespace

// The thread proper. It holds the queue and the runner by value, so it
// never reaches into the worker: a thread that outlives its worker finishes
// its jobs and deletes itself. Its end is handed over to whichever thread
// destroys it (common/happens_before.h): Qt tells that thread the run has
// ended in a way the thread sanitizer cannot see.
class KinematicsThread : public QThread {
  Q_OBJECT
 public:
  KinematicsThread(std::shared_ptr<workspace::JobQueue> queue, workspace::JobRunner runner)
      : queue_(std::move(queue)), runner_(std::move(runner)) {
    ++g_threads_alive;
  }
  ~KinematicsThread() override {
    taken_over(this);
    --g_threads_alive;
  }

 signals:
  void result(const QString& kind, const QString& json);
  void progress(const QString& kind, const QString& json);

 protected:
  void run() override {
    const workspace::Emit emit_result = [this](const std::string& kind, const Json& answer) {
      emit result(QString::fromStdString(kind), QString::fromStdString(write_json(answer)));
    };
    const workspace::Emit emit_progress = [this](const std::string& kind, const Json& report) {
      emit progress(QString::fromStdString(kind), QString::fromStdString(write_json(report)));
    };
    while (workspace::process_next(*queue_, runner_, emit_result, emit_progress)) {
    }
    handed_over(this);
  }

 private:
  std::shared_ptr<workspace::JobQueue> queue_;
  workspace::JobRunner runner_;
};

KinematicsWorker::KinematicsWorker(QObject* parent) : KinematicsWorker(KinematicsWorkerOptions{}, parent) {}

KinematicsWorker::KinematicsWorker(KinematicsWorkerOptions options, QObject* parent)
    : QObject(parent), queue_(std::make_shared<workspace::JobQueue>()), stop_timeout_(options.stop_timeout) {
  workspace::JobRunner runner = std::move(options.runner);
  if (!runner) {
    workspace::JobContext ctx = options.context;
    if (!ctx.service) ctx.service = &robot_model::kinematics_service();
    runner = [ctx](const workspace::Job& job, const std::function<void(const Json&)>& report) {
      return workspace::run_job(job, ctx, report);
    };
  }
  thread_ = new KinematicsThread(queue_, std::move(runner));
  // Queued: the thread emits, the worker re-emits on its own thread. Qt
  // removes the pending calls when the worker is destroyed.
  connect(thread_, &KinematicsThread::result, this, &KinematicsWorker::result, Qt::QueuedConnection);
  connect(thread_, &KinematicsThread::progress, this, &KinematicsWorker::progress, Qt::QueuedConnection);
}

KinematicsWorker::~KinematicsWorker() {
  if (!stopped_) stop();
  disconnect(thread_, nullptr, this, nullptr);
  if (thread_->isRunning()) {
    // Still computing after the stop wait: let it end by itself and free
    // its object then (a running QThread must never be destroyed).
    QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    if (thread_->isFinished()) thread_->deleteLater();
  } else {
    delete thread_;
  }
}

int KinematicsWorker::threads_alive() { return g_threads_alive.load(); }

void KinematicsWorker::start() { thread_->start(); }

bool KinematicsWorker::isRunning() const { return thread_->isRunning(); }

std::uint64_t KinematicsWorker::submit(const std::string& kind, Json request) {
  return queue_->submit(kind, std::move(request));
}

bool KinematicsWorker::stop() {
  if (!stopped_) {
    stopped_ = true;
    queue_->push_stop();
  }
  if (!thread_->isRunning()) return true;
  return thread_->wait(static_cast<unsigned long>(stop_timeout_.count()));
}

}  // namespace quorvel::viz

#include "kinematics_worker.moc"

#include "gui/viz/program_executor.h"

namespace quorvel::gui::viz {

ProgramExecutor::ProgramExecutor(std::shared_ptr<valdris::Controller> motor_control, const execution::Json& program,
                                 QObject* parent, bool loop, execution::LinearPaths linear_paths,
                                 std::shared_ptr<can::Clock> clock)
    : QThread(parent),
      core_(std::move(motor_control), program, {loop, std::move(linear_paths), std::move(clock)}) {}

ProgramExecutor::~ProgramExecutor() {
  core_.request_stop();
  wait();
}

void ProgramExecutor::run() {
  execution::RunCallbacks cb;
  cb.progress = [this](const std::string& m) { emit progress(QString::fromStdString(m)); };
  cb.finished_ok = [this] { emit finished_ok(); };
  cb.failed = [this](const std::string& e) { emit failed(QString::fromStdString(e)); };
  cb.stopped = [this] { emit stopped(); };
  core_.run(cb);
}

}  // namespace quorvel::gui::viz

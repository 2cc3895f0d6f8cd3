#include "gui/viz/teach_executor.h"

namespace quorvel::gui::viz {

TeachExecutor::TeachExecutor(std::shared_ptr<valdris::Controller> motor_control,
                             documents::teach_model::Rows points_deg, execution::TeachOptions options,
                             QObject* parent)
    : QThread(parent), core_(std::move(motor_control), std::move(points_deg), std::move(options)) {}

TeachExecutor::~TeachExecutor() {
  core_.request_stop();
  wait();
}

void TeachExecutor::run() {
  execution::RunCallbacks cb;
  cb.progress = [this](const std::string& m) { emit progress(QString::fromStdString(m)); };
  cb.finished_ok = [this] { emit finished_ok(); };
  cb.failed = [this](const std::string& e) { emit failed(QString::fromStdString(e)); };
  cb.stopped = [this] { emit stopped(); };
  core_.run(cb);
}

}  // namespace quorvel::gui::viz

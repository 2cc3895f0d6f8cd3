/*
 * Hands the taught points to core_ and ends the run on destruction.
 */
#include "gui/viz/teach_executor.h"

namespace quorvel::gui::viz {

TeachExecutor::TeachExecutor(std::shared_ptr<valdris::Controller> motor_control,
                             documents::teach_model::Rows points_deg, execution::TeachOptions options,
                             QObject* parent)
    : ExecutorThread(parent), core_(std::move(motor_control), std::move(points_deg), std::move(options)) {}

TeachExecutor::~TeachExecutor() {
  // core_ must outlive run(), so stop, then wait without a limit.
  core_.request_stop();
  wait();
}

}  // namespace quorvel::gui::viz

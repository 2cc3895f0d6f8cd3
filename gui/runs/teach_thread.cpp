/*
 * Passes the parent first, then the controller, points and options to CoreThread; this class adds
 * no behaviour of its own.
 */
#include "gui/runs/teach_thread.h"

namespace quorvel::runs {

TeachExecutor::TeachExecutor(std::shared_ptr<valdris::Controller> motor_control,
                             documents::teach_model::Rows points_deg, execution::TeachOptions options,
                             QObject* parent)
    : CoreThread(parent, std::move(motor_control), std::move(points_deg), std::move(options)) {}

}  // namespace quorvel::runs

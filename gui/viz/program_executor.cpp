/*
 * Hands the program and its options to core_ and ends the run before the thread object goes.
 */
#include "gui/viz/program_executor.h"

namespace quorvel::gui::viz {

ProgramExecutor::ProgramExecutor(std::shared_ptr<valdris::Controller> motor_control, const execution::Json& program,
                                 QObject* parent, bool loop, execution::LinearPaths linear_paths,
                                 std::shared_ptr<can::Clock> clock)
    : ExecutorThread(parent),
      core_(std::move(motor_control), program, {loop, std::move(linear_paths), std::move(clock)}) {}

ProgramExecutor::~ProgramExecutor() {
  // The stop request comes first, since wait() has no time limit.
  core_.request_stop();
  wait();
}

}  // namespace quorvel::gui::viz

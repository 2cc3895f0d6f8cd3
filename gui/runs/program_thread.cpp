/*
 * Builds the plain program executor inside its thread object, packing loop, linear paths and clock
 * into one options value; the caller still has to start the thread.
 */
#include "gui/runs/program_thread.h"

namespace quorvel::runs {

ProgramExecutor::ProgramExecutor(std::shared_ptr<valdris::Controller> motor_control,
                                 const execution::Json& program, QObject* parent, bool loop,
                                 execution::LinearPaths linear_paths, std::shared_ptr<can::Clock> clock)
    : CoreThread(parent, std::move(motor_control), program,
                 execution::ProgramOptions{loop, std::move(linear_paths), std::move(clock)}) {}

}  // namespace quorvel::runs

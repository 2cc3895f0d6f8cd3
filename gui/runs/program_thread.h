// The program executor's thread: a QThread around execution::ProgramExecutor
// whose callbacks become signals (queued to receivers on the GUI thread).
//
// Threads: request_stop from any thread; the signals come from the
// executor's thread. Ownership: the window creates one per run and releases
// it after its terminal signal; destroying it asks the run to stop and waits
// for the thread, so it never goes while its thread runs.
#pragma once

#include <memory>

#include "execution/program_executor.h"
#include "gui/runs/executor_thread.h"

namespace quorvel::runs {

class ProgramExecutor final : public CoreThread<execution::ProgramExecutor> {
  Q_OBJECT

 public:
  ProgramExecutor(std::shared_ptr<valdris::Controller> motor_control, const execution::Json& program,
                  QObject* parent = nullptr, bool loop = false, execution::LinearPaths linear_paths = {},
                  std::shared_ptr<can::Clock> clock = nullptr);
};

}  // namespace quorvel::runs

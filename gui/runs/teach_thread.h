// The teach executor's thread: a QThread around execution::TeachExecutor
// whose callbacks become signals (queued to receivers on the GUI thread).
//
// Threads, ownership and errors as in gui/runs/program_thread.h.
#pragma once

#include <memory>

#include "execution/teach_executor.h"
#include "gui/runs/executor_thread.h"

namespace quorvel::runs {

class TeachExecutor final : public CoreThread<execution::TeachExecutor> {
  Q_OBJECT

 public:
  TeachExecutor(std::shared_ptr<valdris::Controller> motor_control, documents::teach_model::Rows points_deg,
                execution::TeachOptions options = {}, QObject* parent = nullptr);
};

}  // namespace quorvel::runs

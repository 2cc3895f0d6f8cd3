// The teach executor's thread: a QThread around execution::TeachExecutor
// whose callbacks become signals (queued to receivers on the GUI thread).
//
// Threads, ownership and errors as in gui/viz/program_executor.h.
#pragma once

#include <memory>

#include "execution/teach_executor.h"
#include "gui/viz/executor_thread.h"

namespace quorvel::gui::viz {

class TeachExecutor final : public ExecutorThread {
  Q_OBJECT

 public:
  TeachExecutor(std::shared_ptr<valdris::Controller> motor_control, documents::teach_model::Rows points_deg,
                execution::TeachOptions options = {}, QObject* parent = nullptr);
  ~TeachExecutor() override;

  void request_stop() override { core_.request_stop(); }

 protected:
  void run() override { core_.run(signal_callbacks()); }

 private:
  execution::TeachExecutor core_;
};

}  // namespace quorvel::gui::viz

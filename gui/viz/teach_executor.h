// The teach executor's thread: a QThread around execution::TeachExecutor
// whose callbacks become signals (queued to receivers on the GUI thread).
//
// Threads, ownership and errors as in gui/viz/program_executor.h.
#pragma once

#include <memory>

#include <QString>
#include <QThread>

#include "execution/teach_executor.h"

namespace quorvel::gui::viz {

class TeachExecutor : public QThread {
  Q_OBJECT

 public:
  TeachExecutor(std::shared_ptr<valdris::Controller> motor_control, documents::teach_model::Rows points_deg,
                execution::TeachOptions options = {}, QObject* parent = nullptr);
  ~TeachExecutor() override;

  void request_stop() { core_.request_stop(); }

 signals:
  void progress(const QString& message);
  void finished_ok();
  void failed(const QString& error);
  void stopped();

 protected:
  void run() override;

 private:
  execution::TeachExecutor core_;
};

}  // namespace quorvel::gui::viz

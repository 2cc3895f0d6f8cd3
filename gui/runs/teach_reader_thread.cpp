/*
 * Ends the reading loop by request and wait: the destructor waits without limit, stop() only as
 * long as its caller allows.
 */
#include "gui/runs/teach_reader_thread.h"

namespace quorvel::runs {

TeachReader::TeachReader(std::shared_ptr<server::ControlServer> server, QObject* parent,
                         std::shared_ptr<can::Clock> clock)
    : QThread(parent), core_(std::move(server), std::move(clock)) {}

TeachReader::~TeachReader() {
  core_.request_stop();
  wait();
  taken_over(this);  // the end of the run (common/happens_before.h)
}

bool TeachReader::stop(int wait_ms) {
  core_.request_stop();
  if (!isRunning()) return true;
  // A negative wait would become a huge unsigned one, so -1 counts as 0.
  return wait(static_cast<unsigned long>(wait_ms < 0 ? 0 : wait_ms));
}

}  // namespace quorvel::runs

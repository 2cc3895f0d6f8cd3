// The teach reader's thread: a QThread around execution::TeachReader. It has
// no signals; the window's 5 ms teach tick polls latest().
//
// Threads: stop and the readers from the GUI thread. Ownership: created and
// started when teaching starts, stopped and dropped when it ends;
// destroying it stops the thread and waits for it.
#pragma once

#include <memory>
#include <optional>

#include <QThread>

#include "common/happens_before.h"
#include "execution/teach_reader.h"

namespace quorvel::runs {

class TeachReader : public QThread {
  Q_OBJECT

 public:
  explicit TeachReader(std::shared_ptr<server::ControlServer> server, QObject* parent = nullptr,
                       std::shared_ptr<can::Clock> clock = nullptr);
  ~TeachReader() override;

  std::optional<execution::TeachSample> latest() const { return core_.latest(); }
  double rate_hz() const { return core_.rate_hz(); }
  std::uint64_t reads() const { return core_.reads(); }
  std::uint64_t drops() const { return core_.drops(); }
  can::Clock& clock() const { return core_.clock(); }

  // Sets the stop; while the thread still runs, waits up to wait_ms for it.
  // True when the thread has ended (or never ran).
  bool stop(int wait_ms = 1500);

 protected:
  void run() override {
    core_.run();
    handed_over(this);
  }

 private:
  execution::TeachReader core_;
};

}  // namespace quorvel::runs

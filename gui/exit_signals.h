// The termination signals (SIGINT from Ctrl-C in the terminal, SIGTERM,
// SIGHUP) end the program the way File > Exit does, without its questions:
// the handler only writes to a pipe, and the GUI thread, woken by it, runs
// `end` (MotorControlGUI::end_without_questions). A second such signal
// while the first is still being handled, or one after the watch ended,
// writes the printed lines still queued (common/console.h) and ends the
// process with the signal's default action.
//
// Threads: made, used and destroyed on the GUI thread; the handler runs on
// any thread. Ownership: one at a time per process; it owns its pipe and
// notifier (the pipe stays open to the process's end).
// Errors: throws std::system_error when the pipe cannot be made.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace quorvel::gui {

class ExitSignals : public QObject {
  Q_OBJECT

 public:
  explicit ExitSignals(std::function<void()> end, QObject* parent = nullptr);
  ~ExitSignals() override;
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // The signals watched.
  static constexpr int SIGNALS[] = {2 /* SIGINT */, 15 /* SIGTERM */, 1 /* SIGHUP */};

 private:
  void on_readable();

  std::function<void()> end_;
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quorvel::gui

// The log stream: everything printed to standard output, by any thread,
// reaches the GUI thread as text_written signals.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include <QObject>
#include <QString>

namespace quorvel {
class StdoutCapture;
}

namespace quorvel::gui {

class EmittingStream : public QObject {
  Q_OBJECT

 public:
  explicit EmittingStream(QObject* parent = nullptr);
  ~EmittingStream() override;

  // Emits text_written with the text unchanged: no buffering, no splitting.
  void write(const QString& text);
  void flush() {}

  // Makes this stream the process's standard output: every whole line
  // written to descriptor 1 is emitted as its text and then a separate line
  // break, and still copied to the original standard output (as far as it
  // takes them in time, foundation/stdout_capture.h). Receivers on the
  // stream's thread get them queued, in the order of the writes, a slice of
  // them at a time so that its other events are not held up.
  // Throws std::system_error when standard output cannot be captured.
  void install_as_stdout();

  // The most characters of captured lines that wait for the stream's thread:
  // as many as the log panel keeps (LOG_MAX_CHARS). When the thread falls
  // further behind, the oldest waiting lines give way, lines the panel
  // would have dropped anyway, so memory stays bounded under any flood.
  static constexpr std::size_t BACKLOG_CHARS = std::size_t{1} << 21;
  // Lines emitted in one turn of the stream's thread.
  static constexpr int SLICE_LINES = 256;

 signals:
  void text_written(const QString& text);

 private:
  void post_line(std::string_view line);
  void emit_slice();

  std::mutex mutex_;
  std::deque<QString> backlog_;  // captured lines not yet emitted
  std::size_t backlog_chars_ = 0;
  bool slice_due_ = false;  // an emit_slice is on its way
  std::unique_ptr<quorvel::StdoutCapture> capture_;
};

}  // namespace quorvel::gui

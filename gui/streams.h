// The log stream: everything printed to standard output, by any thread,
// reaches the GUI thread as text_written signals.
#pragma once

#include <memory>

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
  // break, and still copied to the original standard output. Receivers on
  // the stream's thread get them queued, in the order of the writes.
  // Throws std::system_error when standard output cannot be captured.
  void install_as_stdout();

 signals:
  void text_written(const QString& text);

 private:
  std::unique_ptr<quorvel::StdoutCapture> capture_;
};

}  // namespace quorvel::gui

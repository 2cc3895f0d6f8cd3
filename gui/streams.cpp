/*
 * Carries captured lines to the stream's own thread. post_line puts each line in a bounded backlog
 * under the mutex and schedules emit_slice, which takes up to 256 lines per event-loop turn.
 * slice_due_ is shared by both and keeps at most one such call pending.
 */
#include "gui/streams.h"

#include <QMetaObject>
#include <QTimer>

#include "foundation/stdout_capture.h"

namespace quorvel::gui {

EmittingStream::EmittingStream(QObject* parent) : QObject(parent) {}

EmittingStream::~EmittingStream() {
  // Ends the capture (passing on what is left) while the stream still
  // exists, and emits what still waits.
  capture_.reset();
  std::deque<QString> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(backlog_);
  }
  for (const QString& line : rest) {
    write(line);
    write(QStringLiteral("\n"));
  }
}

void EmittingStream::write(const QString& text) { emit text_written(text); }

void EmittingStream::install_as_stdout() {
  if (capture_) return;
  capture_ = std::make_unique<StdoutCapture>([this](std::string_view line) { post_line(line); });
}

void EmittingStream::post_line(std::string_view line) {
  QString text = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
  std::lock_guard lock(mutex_);
  // The extra one stands for the line break emitted after the text; each removal must subtract the
  // same amount or the count drifts.
  backlog_chars_ += static_cast<std::size_t>(text.size()) + 1;
  backlog_.push_back(std::move(text));
  // The newest line stays even when it alone exceeds the limit.
  while (backlog_chars_ > BACKLOG_CHARS && backlog_.size() > 1) {
    backlog_chars_ -= static_cast<std::size_t>(backlog_.front().size()) + 1;
    backlog_.pop_front();
  }
  if (slice_due_) return;
  slice_due_ = true;
  QMetaObject::invokeMethod(this, &EmittingStream::emit_slice, Qt::QueuedConnection);
}

void EmittingStream::emit_slice() {
  std::deque<QString> slice;
  {
    std::lock_guard lock(mutex_);
    const auto n = std::min<std::size_t>(backlog_.size(), SLICE_LINES);
    for (std::size_t i = 0; i < n; ++i) {
      backlog_chars_ -= static_cast<std::size_t>(backlog_.front().size()) + 1;
      slice.push_back(std::move(backlog_.front()));
      backlog_.pop_front();
    }
    // The rest in a later turn, after the thread's other events.
    slice_due_ = !backlog_.empty();
    if (slice_due_) QTimer::singleShot(0, this, &EmittingStream::emit_slice);
  }
  // Emitted with the mutex released, so post_line does not wait while the receivers run.
  for (const QString& line : slice) {
    write(line);
    write(QStringLiteral("\n"));
  }
}

}  // namespace quorvel::gui

#include "gui/streams.h"

#include "foundation/stdout_capture.h"

namespace quorvel::gui {

EmittingStream::EmittingStream(QObject* parent) : QObject(parent) {}

EmittingStream::~EmittingStream() {
  // Ends the capture (passing on what is left) while the stream still exists.
  capture_.reset();
}

void EmittingStream::write(const QString& text) { emit text_written(text); }

void EmittingStream::install_as_stdout() {
  if (capture_) return;
  capture_ = std::make_unique<StdoutCapture>([this](std::string_view line) {
    write(QString::fromUtf8(line.data(), static_cast<int>(line.size())));
    write(QStringLiteral("\n"));
  });
}

}  // namespace quorvel::gui

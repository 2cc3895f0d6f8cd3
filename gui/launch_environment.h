// The process environment as it was when the program was launched, before
// the start-up sequence set the web engine's and the render mode's variables
// (QTWEBENGINE_CHROMIUM_FLAGS, LIBGL_ALWAYS_SOFTWARE, ...) for this run, and
// the start of the program's own executable again with it, so a restarted
// program begins as a fresh launch and decides its render mode anew.
//
// Units: "NAME=value" texts. Threads: record_launch_environment runs once on
// the main thread before any other thread starts; the rest may run on any
// thread afterwards. Ownership: the record lives for the process. Errors:
// none are thrown; a start that fails reports false.
#pragma once

#include <QString>
#include <QStringList>

namespace quorvel::gui {

// Takes the environment as it stands now as the launch environment; only the
// first call counts.
void record_launch_environment();

// The recorded launch environment; the current one when none was recorded.
QStringList launch_environment();

// Starts program detached with args in the launch environment; false when it
// did not start.
bool start_detached_as_launched(const QString& program, const QStringList& args);

}  // namespace quorvel::gui

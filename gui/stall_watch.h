// The stall watch's timer: a precise Qt timer on the GUI thread that marks,
// on the start-up trace, every gap of STALL_REPORT_S or more between ticks.
#pragma once

#include <QTimer>

#include "foundation/boot_trace.h"

namespace quorvel::gui {

// Starts the process-wide stall watch when tracing is on; once per process.
void start_stall_watch();

// The same on the given tracer and watch. Returns the timer it created (it
// lives on the calling thread until the process ends), or nullptr when
// tracing is off or the watch runs already.
QTimer* start_stall_watch(boot_trace::Tracer& marks, boot_trace::StallWatch& watch);

}  // namespace quorvel::gui

/*
 * Runs a repeating Qt timer that hands steady-clock readings to a stall watch and writes the gaps
 * it reports to the trace; the form without arguments uses the process-wide tracer and watch.
 */
#include "gui/stall_watch.h"

#include <chrono>

namespace quorvel::gui {
namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QTimer* start_stall_watch(boot_trace::Tracer& marks, boot_trace::StallWatch& watch) {
  if (!marks.enabled() || !watch.begin(now_s())) return nullptr;
  auto* timer = new QTimer();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(boot_trace::STALL_INTERVAL_MS);
  // The callback holds both objects by reference, so they must outlive the timer.
  QObject::connect(timer, &QTimer::timeout, [&marks, &watch] {
    if (const auto gap = watch.tick(now_s())) marks.mark(boot_trace::stall_line(*gap));
  });
  timer->start();
  marks.mark(boot_trace::stall_started_line());
  return timer;
}

void start_stall_watch() { start_stall_watch(boot_trace::tracer(), boot_trace::stall_watch()); }

}  // namespace quorvel::gui

#include "gui/stall_watch.h"

#include <chrono>

namespace quorvel::boot_trace {
namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QTimer* start_stall_watch(Tracer& marks, StallWatch& watch) {
  if (!marks.enabled() || !watch.begin(now_s())) return nullptr;
  auto* timer = new QTimer();
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(STALL_INTERVAL_MS);
  QObject::connect(timer, &QTimer::timeout, [&marks, &watch] {
    if (const auto gap = watch.tick(now_s())) marks.mark(stall_line(*gap));
  });
  timer->start();
  marks.mark(stall_started_line());
  return timer;
}

void start_stall_watch() { start_stall_watch(tracer(), stall_watch()); }

}  // namespace quorvel::boot_trace

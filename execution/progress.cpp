/*
 * Builds progress messages, delivers a run's reports through optional callbacks, and provides the
 * abortable wait. Each report function returns the outcome matching its callback, so a run can
 * return the report directly, and run_guarded sends exceptions down the same failed path.
 */
#include "execution/progress.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/json_text.h"

namespace quorvel::execution {

Json progress_message(std::string_view state, long long index, long long total, std::string_view message,
                      const Json& extra) {
  Json m = Json::object();
  m["state"] = state;
  m["index"] = index;
  m["total"] = total;
  m["message"] = message;
  // Extras are written last, so one named like a standard key replaces its value.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

std::string progress_text(const Json& message) { return write_json(message, REPLY_TEXT_STYLE); }

void send(const RunCallbacks& cb, const Json& message) {
  if (cb.progress) cb.progress(progress_text(message));
}

Outcome report_finished(const RunCallbacks& cb) {
  if (cb.finished_ok) cb.finished_ok();
  return Outcome::finished;
}

Outcome report_failed(const RunCallbacks& cb, const std::string& text) {
  if (cb.failed) cb.failed(text);
  return Outcome::failed;
}

Outcome report_stopped(const RunCallbacks& cb) {
  if (cb.stopped) cb.stopped();
  return Outcome::stopped;
}

Outcome run_guarded(const RunCallbacks& cb, const std::function<Outcome()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return report_failed(cb, e.what());
  } catch (...) {
    return report_failed(cb, "unknown error");
  }
}

bool Abort::sleep(double seconds) const {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(seconds > 0)) seconds = 0;
  const double end = clock_->seconds() + seconds;
  for (;;) {
    // Tested before the time left, so even a zero sleep returns false on an aborted run. A sleep
    // of 0.25 s takes slices of 0.1, 0.1 and about 0.05.
    if (aborted()) return false;
    const double left = end - clock_->seconds();
    if (left <= 0) return true;
    clock_->sleep_seconds(std::min(SLICE_S, left));
  }
}

}  // namespace quorvel::execution

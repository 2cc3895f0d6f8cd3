// Progress messages of a run on the arm: one JSON object per message, sent
// as text, shared by the program and teach executors and the window's run
// actions. Keys: state ("running", "finished", "error", "stopped"), index,
// total, message, and the extras a message carries (eta_s, cycle, the
// playback statistics); the window adds `source`.
//
// Also the abort test and abortable sleep every executor uses: a run aborts
// when its stop flag is set or the controller's emergency stop is active,
// and it sleeps on the monotonic clock in slices of at most SLICE_S so that
// either is seen within that time.
//
// Threads: Abort is read by the executor's thread and its stop flag set from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

#include "can/clock.h"
#include "valdris/controller.h"

namespace quorvel::execution {

using Json = nlohmann::ordered_json;

inline constexpr double SLICE_S = 0.1;  // longest single sleep between abort tests, s

// {state, index, total, message} followed by the members of `extra`.
Json progress_message(std::string_view state, long long index, long long total, std::string_view message,
                      const Json& extra = Json::object());
// The message as the text the signals carry.
std::string progress_text(const Json& message);

// What an executor reports through; empty members are not called.
struct RunCallbacks {
  std::function<void(const std::string& progress_json)> progress;
  std::function<void()> finished_ok;
  std::function<void(const std::string& error)> failed;
  std::function<void()> stopped;
};

// How a run ended; exactly one terminal callback matches it.
enum class Outcome { finished, failed, stopped };

// The terminal reports: each calls its callback (when set) and returns the
// outcome; send passes a progress message on as text.
void send(const RunCallbacks& cb, const Json& message);
Outcome report_finished(const RunCallbacks& cb);
Outcome report_failed(const RunCallbacks& cb, const std::string& text);
Outcome report_stopped(const RunCallbacks& cb);
// Runs a run's body; an exception ends it with failed and the exception's text.
Outcome run_guarded(const RunCallbacks& cb, const std::function<Outcome()>& body);

class Abort {
 public:
  Abort(std::shared_ptr<valdris::Controller> controller, std::shared_ptr<can::Clock> clock)
      : controller_(std::move(controller)), clock_(std::move(clock)) {}

  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }
  // The stop flag or the controller's emergency stop.
  bool aborted() const { return stop_.load() || (controller_ && controller_->is_emergency_stopped()); }
  // Sleeps `seconds` (negative or not a number: 0) on the clock in slices of
  // at most SLICE_S; false as soon as the run is aborted.
  bool sleep(double seconds) const;

  can::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<valdris::Controller> controller_;
  std::shared_ptr<can::Clock> clock_;
  std::atomic<bool> stop_{false};
};

}  // namespace quorvel::execution

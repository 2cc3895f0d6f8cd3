// The rules of a teaching period and of a playback request, without the
// window: the time limit, the recording buffer with its live peak speeds,
// the teach state message, the processing of a finished recording into a
// teach recorded message, and the checks of a play request.
//
//   start: teach_duration -> teach_limit_s (the time limit, [1, 300] s)
//   every new sample in record mode: TeachBuffer::add (first
//     TEACH_MAX_SAMPLES kept, live peaks over SPEED_WINDOW samples)
//   every TEACH_STATE_EVERY_S: teach_state_message
//   end: process_recording -> teach recorded message and its log lines
//   playback: check_play_request -> rows, hz, speed (capped at the
//     recording's max_safe_speed), actions, loop; or the error to show
//
// Units: joint-side degrees, seconds, Hz, motor rpm. Times of samples are
// seconds since the recording started on the reader's monotonic clock.
//
// Threads: plain values, used by one thread at a time. Errors: nothing
// here throws; failures come back as texts in the results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"

#include "documents/teach_model.h"

namespace quorvel::execution {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t TEACH_MAX_SAMPLES = 12000;  // samples kept per recording
inline constexpr std::size_t SPEED_WINDOW = 5;           // samples spanned by the live speed
inline constexpr std::size_t TEACH_MIN_POINTS = 20;      // fewest rows of a usable recording
inline constexpr double TEACH_IDLE_S = 60.0;             // time limit when none is given
inline constexpr double TEACH_LIMIT_MIN_S = 1.0;
inline constexpr double TEACH_LIMIT_MAX_S = 300.0;
inline constexpr double TEACH_STATE_EVERY_S = 0.2;  // interval of teach state messages
inline constexpr double OVER_SPEED_RPM = 200.0;     // live peak that marks a joint as too fast
inline constexpr double PLAY_DEFAULT_HZ = 50.0;
inline constexpr double PLAY_MIN_HZ = 1.0;
inline constexpr double PLAY_MAX_HZ = 500.0;

// The asked duration as a number: a value that is not finite gives TEACH_IDLE_S.
double teach_duration(double duration_s);
// The time limit of teaching: teach_duration clamped into [1, 300] s.
double teach_limit_s(double duration_s);

// The samples of a recording. Keeps the first TEACH_MAX_SAMPLES and the
// per-joint peak motor speed seen live: with more than SPEED_WINDOW samples
// buffered, the newest against the one SPEED_WINDOW samples earlier,
// |delta| / dt in motor rpm times VEL_MARGIN (a span of 1e-6 s or less
// counts nothing).
class TeachBuffer {
 public:
  // False, and nothing kept, once the buffer holds TEACH_MAX_SAMPLES.
  bool add(double t, const documents::teach_model::Row& q);
  std::size_t size() const { return samples_.size(); }
  bool full() const { return samples_.size() >= TEACH_MAX_SAMPLES; }
  const std::vector<documents::teach_model::Sample>& samples() const { return samples_; }
  const arm::Joints& peak_rpm() const { return peaks_; }
  // The 1-based joints whose live peak exceeds OVER_SPEED_RPM.
  Json over_joints() const;
  void clear();

 private:
  std::vector<documents::teach_model::Sample> samples_;
  arm::Joints peaks_{};
};

// {active, mode, remaining_s, count, over_joints}; remaining_s is
// max(0, remaining) rounded to 0.1.
Json teach_state_message(bool active, const Json& mode, double remaining_s, std::size_t count,
                         const Json& over_joints);

// A line to print: a message key and its placeholder values.
struct LogLine {
  std::string key;
  Json values = Json::object();
  bool operator==(const LogLine&) const = default;
};

// The teach recorded message of a finished recording and the lines to log,
// in order. The message is {ok, error, reason, hz, points, duration_s}, plus
// peak_rpm and max_safe_speed when ok, plus warning "sample_limit" with
// max_samples when the buffer was full (the rest of the teaching was not
// recorded). Fewer than TEACH_MIN_POINTS rows: ok false, error "too_short".
struct ProcessedRecording {
  Json message;
  std::vector<LogLine> log;
};
ProcessedRecording process_recording(std::span<const documents::teach_model::Sample> samples,
                                     const std::string& reason, bool hit_limit);

// A play request made ready to run.
struct PlayPlan {
  documents::teach_model::Rows rows;
  double hz = PLAY_DEFAULT_HZ;
  double asked_speed = 1.0;  // the speed of the request
  double speed = 1.0;        // the speed to play at: asked_speed, or the cap below it
  double cap = 1.0;          // max_safe_speed of the rows at hz
  bool capped = false;
  Json actions = Json::array();
  bool loop = false;
};

// The checks of a play request {points, hz, speed, actions, loop}, in this
// order: points decode (absent: none); at least two rows, else "teach too
// short"; hz a number in [1, 500] (absent, null or 0: 50); speed a number in
// [0.1, 1.0] (absent, null or 0: 1.0); the actions valid for the rows. Then
// the speed is capped at max_safe_speed. The error text is what the page
// shows in its error toast.
struct PlayCheck {
  std::optional<PlayPlan> plan;
  std::string error;
};
PlayCheck check_play_request(const Json& request);

// A number with exactly two decimals, as the log lines and toasts show
// speeds and times ("1.00", "0.42").
std::string fixed2(double value);

}  // namespace quorvel::execution

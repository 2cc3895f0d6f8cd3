/*
 * Holds the data side of teaching: buffering samples with a running speed estimate, turning a
 * finished recording into a reply message and log entries, and checking a playback request.
 * Problems in a recording or request come back as error values in the result instead of being
 * thrown on purpose. A recording is processed from the raw samples, independently of the buffer's
 * running peaks, and a request yields a plan only when every check has passed.
 */
#include "execution/teach_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "common/py_format.h"
#include "common/rounding.h"
#include "documents/doc_values.h"

namespace quorvel::execution {

namespace tm = documents::teach_model;

double teach_duration(double duration_s) { return std::isfinite(duration_s) ? duration_s : TEACH_IDLE_S; }

// Non-finite values are replaced before clamping, because NaN would pass through std::clamp
// unchanged.
double teach_limit_s(double duration_s) {
  return std::clamp(teach_duration(duration_s), TEACH_LIMIT_MIN_S, TEACH_LIMIT_MAX_S);
}

// Returns false and drops the sample once the buffer is full. Otherwise it updates the peaks from
// the newest sample and the one SPEED_WINDOW places before it; spanning several samples evens out
// jitter in single readings.
bool TeachBuffer::add(double t, const tm::Row& q) {
  if (full()) return false;
  samples_.push_back({t, q});
  const std::size_t n = samples_.size();
  // The first comparison needs SPEED_WINDOW + 1 samples, at which point a is sample 0.
  if (n > SPEED_WINDOW) {
    const tm::Sample& a = samples_[n - 1 - SPEED_WINDOW];
    const tm::Sample& b = samples_[n - 1];
    const double dt = b.t - a.t;
    // Skips equal or backward time stamps, which would give an infinite or negative speed.
    if (dt > 1e-6) {
      for (std::size_t j = 0; j < peaks_.size(); ++j) {
        const double rpm =
            tm::deg_s_to_rpm(std::fabs(b.q[j] - a.q[j]) / dt, tm::MOTOR_RATIOS[j]) * tm::VEL_MARGIN;
        // Peaks only rise until clear(), so a joint that was once too fast stays listed in
        // over_joints().
        peaks_[j] = std::max(peaks_[j], rpm);
      }
    }
  }
  return true;
}

Json TeachBuffer::over_joints() const {
  Json out = Json::array();
  // Reports joints from 1, so array position 2 is listed as joint 3.
  for (std::size_t j = 0; j < peaks_.size(); ++j)
    if (peaks_[j] > OVER_SPEED_RPM) out.push_back(j + 1);
  return out;
}

void TeachBuffer::clear() {
  samples_.clear();
  peaks_ = {};
}

Json teach_state_message(bool active, const Json& mode, double remaining_s, std::size_t count,
                         const Json& over_joints) {
  // The remaining time is rounded first and then held at zero, so an overrun of 0.3 s shows as
  // 0.0.
  return {{"active", active},
          {"mode", mode},
          {"remaining_s", std::max(0.0, round_to(remaining_s, 1))},
          {"count", count},
          {"over_joints", over_joints}};
}

// The message starts as a failure and becomes ok only when enough rows come out. Converting the
// samples and computing the statistics are guarded separately, so failed statistics cost just a
// log entry and do not reject the recording.
ProcessedRecording process_recording(std::span<const tm::Sample> samples, const std::string& reason,
                                     bool hit_limit) {
  ProcessedRecording out;
  Json& msg = out.message;
  msg = {{"ok", false},  {"error", nullptr},        {"reason", reason},
         {"hz", tm::HZ}, {"points", Json::array()}, {"duration_s", 0.0}};
  tm::Rows rows;
  try {
    rows = tm::clamp_to_limits(tm::from_samples(samples, tm::HZ, tm::SMOOTH));
  } catch (const std::exception& e) {
    // With rows empty, the length check below takes the failure branch.
    rows.clear();
    msg["error"] = e.what();
  }
  try {
    const tm::RecordStats st = tm::record_stats(samples, tm::HZ);
    out.log.push_back({"log_viz_teach_timing",
                       {{"raw", st.raw_s},
                        {"n", st.samples},
                        {"hz", st.hz_mean},
                        {"head", st.head_s},
                        {"tail", st.tail_s},
                        {"out", st.out_s}}});
  } catch (const std::exception& e) {
    out.log.push_back({"log_viz_teach_stats_failed", {{"err", e.what()}}});
  }
  if (hit_limit) out.log.push_back({"log_viz_teach_sample_limit", {{"max", TEACH_MAX_SAMPLES}}});
  if (rows.size() < TEACH_MIN_POINTS) {
    // An error from the conversion is the real cause and is kept; too_short is set only when there
    // was none.
    if (msg["error"].is_null()) msg["error"] = "too_short";
    out.log.push_back({"log_viz_teach_too_short", {{"raw", samples.size()}, {"n", rows.size()}}});
  } else {
    // The span is one interval fewer than the rows: 101 rows last 100 / HZ seconds.
    const double duration = round_to(static_cast<double>(rows.size() - 1) / tm::HZ, 2);
    Json peaks = Json::array();
    for (double rpm : tm::peak_rpm(rows, tm::HZ, 1.0)) peaks.push_back(round_to(rpm, 1));
    const double safe = round_to(tm::max_safe_speed(rows, tm::HZ), 2);
    msg["ok"] = true;
    msg["points"] = tm::encode_points_json(rows);
    msg["duration_s"] = duration;
    msg["peak_rpm"] = peaks;
    msg["max_safe_speed"] = safe;
    out.log.push_back(
        {"log_viz_teach_saved",
         {{"raw", samples.size()}, {"n", rows.size()}, {"s", duration}, {"rpm", peaks}, {"safe", safe}}});
  }
  // Independent of ok: a recording cut off by the limit can still be usable, and then carries
  // points and a warning together.
  if (hit_limit) {
    msg["warning"] = "sample_limit";
    msg["max_samples"] = TEACH_MAX_SAMPLES;
  }
  return out;
}

namespace {

// The value of an optional number of a request: absent, null or 0 take the
// default; anything else must be a number in [lo, hi].
std::optional<double> request_number(const Json& request, const char* key, double fallback, double lo,
                                     double hi, const std::string& range, std::string& error) {
  const Json* v = documents::member(request, key);
  // A number equal to 0 takes the default even when lo is above 0, so it does not raise a range
  // error.
  if (documents::absent_or_null(v) || (documents::is_number(v) && v->get<double>() == 0.0)) return fallback;
  if (documents::in_range(v, lo, hi)) return v->get<double>();
  error = std::string(key) + " " + documents::shown(v) + " out of range " + range;
  return std::nullopt;
}

}  // namespace

// Checks points, hz, speed and actions in that order and returns at the first problem, with error
// set and plan left empty.
PlayCheck check_play_request(const Json& request) {
  PlayCheck out;
  const Json* points = documents::member(request, "points");
  const tm::Decoded decoded = tm::decode_points(documents::absent_or_null(points) ? Json::array() : *points);
  if (!decoded) {
    out.error = *decoded.error;
    return out;
  }
  if (decoded.rows.size() < 2) {
    out.error = "teach too short";
    return out;
  }
  PlayPlan plan;
  plan.rows = decoded.rows;
  const auto hz = request_number(
      request, "hz", PLAY_DEFAULT_HZ, PLAY_MIN_HZ, PLAY_MAX_HZ,
      "[" + documents::whole(PLAY_MIN_HZ) + ", " + documents::whole(PLAY_MAX_HZ) + "]", out.error);
  if (!hz) return out;
  const auto speed = request_number(
      request, "speed", tm::MAX_PLAY_SPEED, tm::MIN_PLAY_SPEED, tm::MAX_PLAY_SPEED,
      "[" + format_double(tm::MIN_PLAY_SPEED) + ", " + format_double(tm::MAX_PLAY_SPEED) + "]", out.error);
  if (!speed) return out;
  const Json* actions = documents::member(request, "actions");
  const Json acts = documents::absent_or_null(actions) ? Json::array() : *actions;
  // Needs the decoded row count, so the points must have been decoded before this.
  if (const auto problem = tm::validate_actions(acts, plan.rows.size())) {
    out.error = *problem;
    return out;
  }
  const Json* loop = documents::member(request, "loop");
  plan.hz = *hz;
  plan.asked_speed = *speed;
  plan.cap = tm::max_safe_speed(plan.rows, plan.hz);
  // The small tolerance keeps a request equal to the cap from being marked as capped through
  // rounding. Asking for 1.0 with a cap of 0.8 plays at 0.8, and asked_speed keeps the 1.0.
  plan.capped = plan.asked_speed > plan.cap + 1e-9;
  plan.speed = plan.capped ? plan.cap : plan.asked_speed;
  plan.actions = acts;
  // Accepts true or a nonzero number; other types, such as the string true, mean no loop.
  plan.loop = loop != nullptr && ((loop->is_boolean() && loop->get<bool>()) ||
                                  (loop->is_number() && loop->get<double>() != 0.0));
  out.plan = std::move(plan);
  return out;
}

// Keeps trailing zeros, so 0.5 gives 0.50; text beyond 63 characters is cut off by snprintf.
std::string fixed2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

}  // namespace quorvel::execution

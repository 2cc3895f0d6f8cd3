/*
 * Plays recorded joint rows back as timed points, with tool actions run in the gaps between
 * segments. run() first builds all segments and checks their speeds, so a recording that breaks a
 * limit fails before the arm moves. Each pass then moves to the first row and, per segment, runs
 * the actions due, resets the stream timing and sends the points one by one while measuring their
 * lag. Abort is tested before each point and inside every wait, and the sleep passed to the tool
 * actions uses the same Abort.
 */
#include "execution/teach_executor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "common/console.h"
#include "common/py_format.h"
#include "common/rounding.h"
#include "execution/teach_session.h"
#include "foundation/translations.h"

namespace quorvel::execution {

namespace tm = documents::teach_model;

namespace {

// A missing or non-numeric index counts as 0, which puts the action before the first point;
// fractions are dropped, so 2.9 means row 2.
long long at_of(const Json& a) {
  if (!a.contains("at") || !a["at"].is_number()) return 0;
  return static_cast<long long>(std::trunc(a["at"].get<double>()));
}

Json actions_at(const Json& sorted, long long index) {
  Json out = Json::array();
  for (const auto& a : sorted)
    if (at_of(a) == index) out.push_back(a);
  return out;
}

double number_or(const Json& a, const char* key, double fallback) {
  return a.contains(key) && a[key].is_number() ? a[key].get<double>() : fallback;
}

}  // namespace

// Needs at least two rows, which run() checks beforehand. For 100 rows and actions at 0, 40, 40
// and 99, the bounds are 0, 40 and 99, giving segments of rows 0 to 40 and 40 to 99. The action at
// 0 goes before the first segment, both at 40 before the second, and the one at 99 after the last.
std::vector<TeachSegment> teach_segments(const tm::Rows& rows, double hz, double speed, const Json& sorted) {
  const auto n = static_cast<long long>(rows.size());
  std::set<long long> cuts;
  // The set removes duplicate cuts and sorts them. Indexes 0 and n - 1 are left out because they
  // are bounds already; a second entry would make a segment of one row.
  for (const auto& a : sorted)
    if (const long long at = at_of(a); at > 0 && at < n - 1) cuts.insert(at);
  std::vector<long long> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(n - 1);
  std::vector<TeachSegment> segments;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    TeachSegment s;
    // The end is inclusive, so the boundary row belongs to both neighbours and the next segment
    // starts where the arm stopped.
    const tm::Rows part(rows.begin() + bounds[k], rows.begin() + bounds[k + 1] + 1);
    s.play = tm::playback(part, hz, speed);
    // Takes the spacing of the points actually produced, falling back to the playback's own dt
    // when there are fewer than two.
    s.dt = s.play.times.size() > 1 ? s.play.times[1] - s.play.times[0] : s.play.dt;
    s.before = actions_at(sorted, bounds[k]);
    if (k + 2 == bounds.size()) s.after = actions_at(sorted, n - 1);
    segments.push_back(std::move(s));
  }
  return segments;
}

// Only a wait can return false, since the other actions do not sleep. An unknown type is skipped
// and counts as done.
bool apply_tool_action(valdris::Controller& controller, const Json& action,
                       const std::function<bool(double)>& sleep) {
  const std::string type =
      action.contains("type") && action["type"].is_string() ? action["type"].get<std::string>() : "";
  if (type == "wait") return sleep(number_or(action, "seconds", 0));
  if (type == "gripper") {
    controller.servo_gripper(static_cast<std::int64_t>(std::trunc(number_or(action, "angle_deg", 0))));
  } else if (type == "vacuum") {
    // Anything but the exact state on, including a missing state, switches the vacuum off.
    if (action.contains("state") && action["state"] == "on")
      controller.gripper_on();
    else
      controller.gripper_off();
  }
  return true;
}

TeachExecutor::TeachExecutor(std::shared_ptr<valdris::Controller> controller, tm::Rows points_deg,
                             TeachOptions o)
    : controller_(std::move(controller)),
      rows_(std::move(points_deg)),
      hz_(o.hz),
      speed_(o.speed),
      actions_(tm::sorted_actions(o.actions)),
      loop_(o.loop),
      abort_(controller_, o.clock ? o.clock : controller_->clock()) {}

Outcome TeachExecutor::run(const RunCallbacks& cb) {
  const auto send = [&](const Json& m) { execution::send(cb, m); };
  const auto stopped = [&] { return report_stopped(cb); };
  const auto failed = [&](const std::string& text) { return report_failed(cb, text); };
  // Returns before segments are built, because teach_segments and segments.front() rely on there
  // being two rows or more.
  if (rows_.size() < 2) return failed("teach trajectory too short");
  return run_guarded(cb, [&] {
    const std::vector<TeachSegment> segments = teach_segments(rows_, hz_, speed_, actions_);
    // Counts points to be streamed, not recorded rows: a shared boundary row counts once per
    // segment, and playback may produce a different number of points.
    long long total = 0;
    for (const auto& s : segments) total += static_cast<long long>(s.play.points.size());
    const double dt = segments.front().dt;
    const auto n = static_cast<long long>(rows_.size());
    if (total != n)
      print_line(std::string(translations::VIZ_LOG) +
                 translations::tr(
                     "log_viz_densify",
                     {{"n0", n}, {"n1", total}, {"dt", round_to(dt * 1000, 1)}, {"speed", fixed2(speed_)}}));
    if (segments.size() > 1)
      print_line(std::string(translations::VIZ_LOG) +
                 translations::tr("log_viz_teach_actions", {{"n", actions_.size()},
                                                            {"segs", segments.size()},
                                                            {"dwell", round_to(tm::dwell_s(actions_), 1)}}));
    std::vector<std::string> errors;
    // Segments often break the same limit, so equal texts are kept once and the rest joined with
    // semicolons.
    for (const auto& s : segments)
      for (const auto& e : tm::precheck(s.play.rows, s.play.speeds).errors)
        if (std::find(errors.begin(), errors.end(), e) == errors.end()) errors.push_back(e);
    if (!errors.empty()) {
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
      return failed(text);
    }
    if (abort_.aborted()) return stopped();

    can::Clock& clock = abort_.clock();
    const auto sleep = [&](double s) { return abort_.sleep(s); };
    double lag_max = 0, elapsed = 0;
    long long late = 0;
    for (int pass = 1;; ++pass) {
      const double t = controller_->execute_motors_degrees_normal(rows_.front(), GOTO_SPEED_RATIO);
      if (t == -1 || std::isnan(t)) return failed("goto start rejected (range/estop)");
      send(
          progress_message("running", -1, total, "goto_start", {{"eta_s", round_to(t, 2)}, {"cycle", pass}}));
      // Waits 0.3 s longer than the move's stated duration before streaming begins.
      if (!abort_.sleep(t + 0.3)) return stopped();
      send(progress_message("running", 0, total, "start", {{"cycle", pass}}));
      // Taken after the approach move, so the elapsed time covers only streaming and tool actions.
      const double pass_start = clock.seconds();
      long long sent = 0;
      for (const auto& seg : segments) {
        for (const auto& a : seg.before)
          if (!apply_tool_action(*controller_, a, sleep)) return stopped();
        // Must follow the actions: with the old timing still in force, the time they took would
        // count as lag for the new segment.
        controller_->reset_stream_segment();
        const double seg_start = clock.seconds();
        for (const auto& pt : seg.play.points) {
          if (abort_.aborted()) return stopped();
          controller_->dynamic_move_with_velocity(&pt);
          // The controller's own start time is the reference; the local one serves only when the
          // controller has none.
          const double anchor = controller_->trajectory_start_time().value_or(seg_start);
          // With the anchor at 10.00, a point due at 0.50 and the clock at 10.53, the lag is 0.03
          // s, which counts as late when dt is 0.02.
          const double lag = clock.seconds() - anchor - pt.time_from_start.total();
          lag_max = std::max(lag_max, lag);
          if (lag > seg.dt) ++late;
          ++sent;
          if (sent % PROGRESS_EVERY == 0)
            send(progress_message("running", sent, total, format_double(round_to(sent * dt, 1)) + "s",
                                  {{"cycle", pass}}));
        }
      }
      for (const auto& a : segments.back().after)
        if (!apply_tool_action(*controller_, a, sleep)) return stopped();
      elapsed = clock.seconds() - pass_start;
      // A looping run leaves only by a stop or a failure, so the statistics sent below describe a
      // single pass.
      if (!loop_) break;
      if (abort_.aborted()) return stopped();
    }
    // A segment of k points spans k - 1 intervals. With 101 points in two segments at 0.02 s that
    // is 99 intervals, or 1.98 s, plus the dwell time of the actions.
    const double planned =
        static_cast<double>(total - static_cast<long long>(segments.size())) * dt + tm::dwell_s(actions_);
    send(progress_message("finished", total, total, "done",
                          {{"planned_s", round_to(planned, 2)},
                           {"elapsed_s", round_to(elapsed, 2)},
                           {"dt_ms", round_to(dt * 1000, 1)},
                           {"lag_max_ms", static_cast<long long>(std::llround(lag_max * 1000))},
                           {"late_points", late}}));
    return report_finished(cb);
  });
}

}  // namespace quorvel::execution

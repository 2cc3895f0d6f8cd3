/*
 * Runs a stored list of waypoints on the arm, once or in a loop. For each waypoint run() sends a
 * progress message, carries out a joint or linear motion, applies the vacuum and servo steps, and
 * then pauses. The motion methods hand back a Step, which run() turns into one of three courses:
 * go on, report a failure with the waypoint's number, or report a stop. All of them share one
 * Abort, so a stop request or emergency stop is noticed between steps and during waits. Exceptions
 * thrown on the way reach run_guarded and end the run as failed.
 */
#include "execution/program_executor.h"

#include <cmath>
#include <exception>

#include "common/console.h"
#include "common/rounding.h"
#include "kinematics/linear_ik_core.h"

namespace quorvel::execution {

namespace {

std::vector<double> numbers(const Json& v) {
  std::vector<double> out;
  for (const auto& x : v) out.push_back(x.get<double>());
  return out;
}

// The length check keeps a short or long array from filling only part of q; the exception it
// throws ends the run as failed through run_guarded.
valdris::Joints6 six(const Json& v) {
  if (!v.is_array() || v.size() != 6) throw std::invalid_argument("joints_deg must hold 6 numbers");
  valdris::Joints6 q{};
  for (int i = 0; i < 6; ++i) q[i] = v.at(i).get<double>();
  return q;
}

}  // namespace

// Completed, or not: with a failure text, or without one (aborted).
struct ProgramExecutor::Step {
  // A default Step therefore means aborted, which is why the motion methods return {} when they
  // see a stop.
  bool completed = false;
  std::optional<std::string> failure;
};

// Going through text gives the executor its own document, unaffected by later edits to the
// caller's. abort_ reads controller_, which works because controller_ is declared, and so
// initialised, before it; without a clock in the options the controller must not be null.
ProgramExecutor::ProgramExecutor(std::shared_ptr<valdris::Controller> controller, const Json& program,
                                 ProgramOptions options)
    : controller_(std::move(controller)),
      program_(Json::parse(program.dump())),
      loop_(options.loop),
      linear_paths_(std::move(options.linear_paths)),
      abort_(controller_, options.clock ? options.clock : controller_->clock()) {}

// Starts the move and then waits out the duration the controller returned for it, so the tool
// steps of the waypoint begin after that time has passed.
ProgramExecutor::Step ProgramExecutor::joint_waypoint(const Json& wp, bool first, int pass, long long total,
                                                      const RunCallbacks& cb) {
  const valdris::Joints6 q = six(wp.at("joints_deg"));
  // wp is const, and operator[] on a const object needs the key to exist, so contains() has to
  // come first here and in the similar reads below.
  const double speed =
      wp.contains("speed_ratio") && !wp["speed_ratio"].is_null() ? wp["speed_ratio"].get<double>() : 1.0;
  const double t = controller_->execute_motors_degrees_normal(q, speed);
  // A duration of -1 or NaN means the move was refused; it must be caught before the sleep, which
  // would treat either as zero and report success.
  if (t == -1 || std::isnan(t)) return {false, "joint move rejected (range/estop)"};
  if (first)
    send(cb,
         progress_message("running", -1, total, "goto_start", {{"eta_s", round_to(t, 2)}, {"cycle", pass}}));
  // An interrupted wait gives completed = false with no failure text, which run() reports as
  // stopped.
  return {abort_.sleep(t), std::nullopt};
}

// Works in two phases: plan every step, then hand the plans over in batches. A step that cannot be
// timed thus fails the waypoint before its first batch goes out.
ProgramExecutor::Step ProgramExecutor::linear_waypoint(int index, const Json& wp) {
  const Json* pose = wp.contains("pose") ? &wp["pose"] : nullptr;
  if (!pose || pose->is_null() || pose->empty()) return {false, "linear waypoint has no pose"};
  std::optional<std::vector<valdris::Joints6>> path;
  // A precomputed path takes precedence over solving, and the pose's numbers are then not read,
  // though the pose must still be present. Without one the controller solves the line, with 4.0 mm
  // as the default step.
  if (const auto it = linear_paths_.find(index); it != linear_paths_.end()) {
    path = it->second;
  } else {
    const double step =
        wp.contains("step_size_mm") && !wp["step_size_mm"].is_null() ? wp["step_size_mm"].get<double>() : 4.0;
    path = controller_->ik_linear_move(numbers(pose->at("xyz_mm")), numbers(pose->at("euler_xyz_deg")), "xyz",
                                       step, kinematics::MAX_STEP_JOINT_DEG);
  }
  if (!path) return {false, "no full linear IK solution"};
  std::vector<valdris::StepPlan> plans;
  plans.reserve(path->size());
  for (const auto& row : *path) {
    if (abort_.aborted()) return {};
    valdris::Joints6 rounded;
    // The plan is made from angles rounded to two decimals, so 12.3456 is planned as 12.35.
    for (int j = 0; j < 6; ++j) rounded[j] = round_to(row[j], 2);
    auto plan = controller_->calcualte_motors_time_for_one_step_linear(rounded);
    if (!plan) return {false, "linear step time calc failed (range/estop)"};
    plans.push_back(std::move(*plan));
  }
  // With 23 plans and a batch of 10, the ranges are 0 to 10, 10 to 20 and 20 to 23. The abort test
  // sits between batches, so the batch size bounds how many steps are handed over after a stop
  // request.
  for (std::size_t at = 0; at < plans.size(); at += LINEAR_BATCH) {
    if (abort_.aborted()) return {};
    const std::size_t end = std::min(plans.size(), at + LINEAR_BATCH);
    controller_->execute_motors_for_all_steps(
        std::vector<valdris::StepPlan>(plans.begin() + at, plans.begin() + end));
  }
  // Tested once more, so a stop during the last batch is not taken for a completed waypoint.
  return {!abort_.aborted(), std::nullopt};
}

// The waypoint's vacuum and servo steps; the failure of one, as a text.
std::optional<std::string> ProgramExecutor::tool_steps(const Json& wp) {
  // Turns an exception from a controller call into text naming the step, so that run() can add the
  // waypoint number.
  const auto attempt = [](const char* what, const std::function<void()>& call) -> std::optional<std::string> {
    try {
      call();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(what) + " failed: " + e.what();
    } catch (...) {
      return std::string(what) + " failed";
    }
  };
  // Vacuum comes before servo, and its failure returns at once, leaving the servo untouched. A
  // string other than on or off does nothing.
  if (wp.contains("vacuum") && wp["vacuum"].is_string()) {
    const std::string v = wp["vacuum"].get<std::string>();
    if (v == "on") {
      if (auto f = attempt("vacuum on", [&] { controller_->gripper_on(); })) return f;
    } else if (v == "off") {
      if (auto f = attempt("vacuum off", [&] { controller_->gripper_off(); })) return f;
    }
  }
  if (wp.contains("servo_angle") && !wp["servo_angle"].is_null()) {
    // Truncates towards zero: 45.9 becomes 45 and -3.7 becomes -3.
    const auto degree = static_cast<std::int64_t>(std::trunc(wp["servo_angle"].get<double>()));
    if (auto f = attempt("servo", [&] { controller_->servo_gripper(degree); })) return f;
  }
  return std::nullopt;
}

Outcome ProgramExecutor::run(const RunCallbacks& cb) {
  const auto stopped = [&] { return report_stopped(cb); };
  const auto failed = [&](const std::string& text) { return report_failed(cb, text); };
  return run_guarded(cb, [&] {
    // A missing or non-array list counts as empty, so a single run goes straight to finished with
    // a total of 0.
    const Json waypoints = program_.contains("waypoints") && program_["waypoints"].is_array()
                               ? program_["waypoints"]
                               : Json::array();
    const auto total = static_cast<long long>(waypoints.size());
    send(cb, progress_message("running", -1, total, "start"));
    for (int pass = 1;; ++pass) {
      const double pass_start = abort_.clock().seconds();
      for (int i = 0; i < static_cast<int>(total); ++i) {
        if (abort_.aborted()) return stopped();
        const Json& wp = waypoints[i];
        const std::string motion =
            wp.contains("motion") && wp["motion"].is_string() ? wp["motion"].get<std::string>() : "joint";
        send(cb, progress_message("running", i, total, motion));
        // Any motion text other than linear is run as a joint move.
        const Step step =
            motion == "linear" ? linear_waypoint(i, wp) : joint_waypoint(wp, i == 0, pass, total, cb);
        // Texts count waypoints from 1, while the index in progress messages counts from 0.
        if (step.failure) return failed("waypoint " + std::to_string(i + 1) + ": " + *step.failure);
        if (!step.completed) return stopped();
        if (auto f = tool_steps(wp)) {
          const std::string text = "waypoint " + std::to_string(i + 1) + ": " + *f;
          print_line(text);
          return failed(text);
        }
        const double pause =
            wp.contains("pause_s") && wp["pause_s"].is_number() ? wp["pause_s"].get<double>() : 0.0;
        // A negative pause sleeps for no time but still tests for an abort.
        if (pause != 0 && !abort_.sleep(pause)) return stopped();
      }
      if (!loop_) break;
      if (abort_.aborted()) return stopped();
      // A pass that took no time still yields one slice, so a loop never spins.
      if (abort_.clock().seconds() - pass_start < SLICE_S && !abort_.sleep(SLICE_S)) return stopped();
      send(cb, progress_message("running", -1, total, "loop " + std::to_string(pass)));
    }
    send(cb, progress_message("finished", total, total, "done"));
    return report_finished(cb);
  });
}

}  // namespace quorvel::execution

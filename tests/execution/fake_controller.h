// A controller that only records what it is asked, on a clock of the test's
// choosing: joint moves answer a fixed move time, step plans come back
// empty, and any call can be made to fail or to set the emergency stop.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "can/clock.h"
#include "valdris/controller.h"

namespace quorvel::execution::testing {

// Stands in for the real controller so an executor can be run and its calls checked afterwards.
// The calls worth checking go through record(), which lists the call, throws if throw_on has an
// entry for it, and otherwise runs on_call. A test sets the public answer fields before the run,
// may change them from on_call during it, and reads calls and plans_asked() at the end. Step plans
// are counted but not listed, so a run that fails while planning leaves calls empty. The clock
// given to the constructor is the one handed out by clock(), which ties the executor's waits to
// the test's time.
class FakeController final : public valdris::Controller {
 public:
  explicit FakeController(std::shared_ptr<can::Clock> clock) : clock_(std::move(clock)) {}

  // The calls in order: "joint", "plan", "batch 10", "vacuum on", "servo 45", ...
  std::vector<std::string> calls;
  // Used when estop is clear; a negative value plays a refused move without an emergency stop.
  double move_time = 1.0;                     // answer of a joint move
  // The count starts at 0, so -1 matches no plan, and 6 refuses the seventh.
  int refuse_plan_at = -1;                    // 0-based step plan that is refused
  std::vector<valdris::Joints6> linear_path;  // answer of ik_linear_move
  // Wins over linear_path: the answer is then nullopt, which differs from an empty path.
  bool no_linear_path = false;
  std::function<void(const std::string& call)> on_call;  // runs after a call is recorded
  // The key must equal the whole recorded text, such as "vacuum off"; a prefix does not match.
  std::map<std::string, std::string> throw_on;           // call -> exception text
  std::atomic<bool> estop{false};

  bool is_initialized() const override { return true; }
  bool is_emergency_stopped() const override { return estop.load(); }
  void set_emergency_stop(bool active) override { estop = active; }
  void set_language(const std::string&) override {}
  std::optional<valdris::Joints6> read_motor_angles(double) override { return valdris::Joints6{}; }
  valdris::Joints6 start_degrees() const override { return {}; }
  void set_start_degrees(const valdris::Joints6&) override {}
  kinematics::SE3 calculate_T_based_on_degrees(const valdris::Joints6&) const override { return {}; }
  std::optional<valdris::Joints6> ik_normal_move(const std::vector<double>&, const std::vector<double>&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::vector<valdris::Joints6>> ik_linear_move(const std::vector<double>&,
                                                              const std::vector<double>&,
                                                              const std::string& mode, double step,
                                                              std::optional<double>) override {
    // The step is cut to a whole number, so 5.0 gives "ik xyz 5". Recording comes first, so a
    // refused line is listed too.
    record("ik " + mode + " " + std::to_string(static_cast<int>(step)));
    if (no_linear_path) return std::nullopt;
    return linear_path;
  }
  std::shared_ptr<can::Clock> clock() const override { return clock_; }
  double execute_motors_degrees_normal(const valdris::Joints6& q, double speed) override {
    // std::to_string writes six decimals, and the first three characters are kept: 0.5 becomes
    // "0.500000", then "0.5". This cuts and does not round, so 0.25 would show as 0.2. Of the
    // joints, the first alone is shown, without its fraction.
    record("joint " + std::to_string(static_cast<int>(q[0])) + " @" + std::to_string(speed).substr(0, 3));
    // Read after record(), so a hook that sets estop during this call already turns its answer
    // into -1.
    return estop ? -1 : move_time;
  }
  std::optional<valdris::StepPlan> calcualte_motors_time_for_one_step_linear(
      const valdris::Joints6&) override {
    // A refused plan is counted too: with refuse_plan_at at 6, plans_asked() ends at 7.
    const int n = plans_++;
    if (n == refuse_plan_at) return std::nullopt;
    return valdris::StepPlan{0.05, {}};
  }
  int execute_motors_for_all_steps(const std::vector<valdris::StepPlan>& plans) override {
    record("batch " + std::to_string(plans.size()));
    return 1;
  }
  valdris::LinearMoveResult ros2_linear_move_execute(const std::vector<double>&, const std::vector<double>&,
                                                     const std::string&, double) override {
    return {};
  }
  double dynamic_move_with_velocity(const valdris::Pt*) override { return 0; }
  void reset_stream_segment() override { record("segment"); }
  std::optional<double> trajectory_start_time() const override { return std::nullopt; }
  void gripper_on() override { record("vacuum on"); }
  void gripper_off() override { record("vacuum off"); }
  void servo_gripper(std::int64_t degree) override { record("servo " + std::to_string(degree)); }
  void enable_motors(bool) override {}
  std::optional<double> set_free_mode(int) override { return 0.1; }
  std::optional<bool> sequential_home_all(const std::optional<std::vector<double>>&) override { return true; }

  int plans_asked() const { return plans_; }

 private:
  void record(const std::string& call) {
    // Listed before the throw and the hook, so a failing call still appears and a hook can use
    // calls.size() as the number of the current call.
    calls.push_back(call);
    // The throw comes before the hook, so on_call does not run for a call that fails.
    if (const auto it = throw_on.find(call); it != throw_on.end()) throw std::runtime_error(it->second);
    if (on_call) on_call(call);
  }
  std::shared_ptr<can::Clock> clock_;
  int plans_ = 0;
};

}  // namespace quorvel::execution::testing

// Pose moves, forward kinematics and straight-line moves.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/console.h"
#include "common/py_format.h"
#include "common/rounding.h"
#include "ik_solver/mervane.h"
#include "kinematics/linear_ik_core.h"
#include "kinematics/pose_math.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

using kinematics::SE3;

// Turns poses into joint angles and back, and plans and runs straight lines. A single pose yields
// several IK solutions, of which the one nearest to the start of the next move is taken; a line is
// solved as a whole path seeded from that same start. Both ways refuse while the emergency stop is
// active, and both divide motor degrees by motor_ratios to compare in joint degrees.
// ros2_linear_move_execute joins solving, step planning and the run, and reports failures as a
// result instead of throwing.
const double MotorControl::DEFAULT_MAX_STEP_JOINT_DEG = kinematics::MAX_STEP_JOINT_DEG;

namespace {

// Only a lower bound: callers index elements 0 to 2, and further values pass unnoticed.
void need_three(const std::vector<double>& values, const char* what) {
  if (values.size() < 3)
    throw std::invalid_argument(std::string(what) + " needs three values, not " +
                                std::to_string(values.size()));
}

std::string list_text(const std::vector<double>& values) {
  return format_value(nlohmann::ordered_json(values));
}

// Why a straight line was refused for a jump between two steps.
std::string discontinuity_sentence(const nlohmann::ordered_json& info) {
  std::string joints;
  // Without a joints array the sentence is still built, just with no joint named.
  if (info.contains("joints") && info["joints"].is_array())
    for (const auto& j : info["joints"]) {
      if (!joints.empty()) joints += "、";
      // The indices count from 0 and the names from 1, so joints 0 and 3 read "J1、J4".
      joints += "J" + std::to_string(j.get<int>() + 1);
    }
  char largest[64];
  std::snprintf(largest, sizeof largest, "%.1f", round_to(info.value("max_delta_deg", 0.0), 1));
  // The step also counts from 0: step 11 with total 40 reads "12/40". Missing fields fall back to
  // 0 or false, so the sentence can be built from incomplete info.
  return "直线不可执行：第 " + std::to_string(info.value("step", 0) + 1) + "/" +
         format_value(info.value("total", nlohmann::ordered_json(0))) + " 步" +
         (info.value("wrist_flip", false) ? "翻腕" : "构型突变") + "，" + joints + " 突跳 " + largest +
         "°（采样点都在直线上，但两步之间末端会甩出直线）。建议改用关节模式 / 拆成两段 / "
         "调整起始或目标姿态。";
}

}  // namespace

const ik_solver::IKFastSolver& MotorControl::solver() const {
  if (!ikfast_solver) throw std::logic_error("this controller has no IK binding");
  return *ikfast_solver;
}

// Each joint gets a fixed offset, and joints 2, 3 and 5 are also reversed in direction. Six zeros
// give 180, 180, 83, 30, 110, 30.
Joints6 MotorControl::convert_motor_angles(const Joints6& q) const {
  return {q[0] + 180, 180 - q[1], 83 - q[2], q[3] + 30, 110 - q[4], q[5] + 30};
}

SE3 MotorControl::calculate_T_based_on_degrees(const Joints6& q_list) const {
  // The angles go to the solver as given, without division by motor_ratios, so callers pass joint
  // degrees rather than motor degrees.
  const auto fk = solver().quorvel_ikfast_fk(q_list);
  return SE3::Rt(fk.rotation, fk.position);
}

std::optional<Joints6> MotorControl::_select_nearest_ik_solution(const std::vector<Joints6>& solutions,
                                                                 const Joints6& current_degrees) const {
  if (solutions.empty()) return std::nullopt;
  // A single solution is returned without looking at current_degrees, so an unusable value there
  // matters only when there is a choice to make.
  if (solutions.size() == 1) return solutions.front();
  Joints6 reference;
  for (int i = 0; i < 6; ++i) {
    // A NaN or infinite angle would make the distances to the solutions meaningless, so it is
    // refused instead of letting an arbitrary solution win.
    if (!std::isfinite(current_degrees[i])) throw std::invalid_argument("last_degrees holds a missing value");
    // The solutions are joint degrees while current_degrees holds motor degrees; with a ratio of
    // 50, a motor at 1000 stands for a joint at 20.
    reference[i] = current_degrees[i] / motor_ratios[i];
  }
  return kinematics::nearest_solution(solutions, reference);
}

SE3 MotorControl::calculate_T_based_on_position(const std::array<double, 3>& xyz,
                                                const std::array<double, 3>& r) const {
  // The order of the factors matters: translation first, then turns about Z, the new Y and the new
  // X, with r[0] as the Z angle. The position is used unscaled, unlike in ik_normal_move, which
  // divides by 1000.
  return SE3::Tx(xyz[0]) * SE3::Ty(xyz[1]) * SE3::Tz(xyz[2]) * SE3::Rz(r[0], "deg") * SE3::Ry(r[1], "deg") *
         SE3::Rx(r[2], "deg");
}

// Only computes: the chosen joint angles go back to the caller, and neither a frame is sent nor
// last_degrees changed here.
std::optional<Joints6> MotorControl::ik_normal_move(const std::vector<double>& xyz,
                                                    const std::vector<double>& rotation_degrees,
                                                    const std::string& rotation_mode) {
  if (emergency_stop_active) {
    print("emergency_block");
    return std::nullopt;
  }
  need_three(xyz, "xyz");
  need_three(rotation_degrees, "rotation_degrees");
  // The solver gets a thousandth of each coordinate, so an x of 250 arrives as 0.25.
  const Eigen::Vector3d position(xyz[0] / 1000, xyz[1] / 1000, xyz[2] / 1000);
  std::string order = rotation_mode;
  // Makes "ZYX" and "zyx" equal. The lambda takes unsigned char because tolower is undefined for
  // negative char values.
  std::transform(order.begin(), order.end(), order.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::optional<SE3> rotation = kinematics::euler_rotation(rotation_degrees, order);
  if (!rotation) throw std::invalid_argument("Invalid euler_order: " + order + ". Must be 'xyz' or 'zyx'");
  const auto solutions = solver().quorvel_ikfast_ik_from_R(position, rotation->R());
  print_line("Found " + std::to_string(solutions.size()) + " IK solution(s)");
  // Measured from move_start() and not from last_degrees, which may already hold targets of starts
  // that the next move would drop.
  return _select_nearest_ik_solution({solutions.begin(), solutions.end()}, move_start());
}

std::optional<std::vector<Joints6>> MotorControl::ik_linear_move(const std::vector<double>& xyz,
                                                                 const std::vector<double>& rotation_degrees,
                                                                 const std::string& rotation_mode,
                                                                 double step_size,
                                                                 std::optional<double> max_step_joint_deg) {
  if (emergency_stop_active) {
    print("emergency_block");
    return std::nullopt;
  }
  // Wall time, not clock_, so the printed solving time does not follow a scaled or simulated
  // clock.
  const auto started = std::chrono::system_clock::now();
  const Joints6 last = move_start();
  Joints6 seed;
  // The path solver continues from this seed in joint degrees, hence the division of the motor
  // degrees.
  for (int i = 0; i < 6; ++i) seed[i] = last[i] / motor_ratios[i];
  const auto result = kinematics::solve_linear_path(solver(), seed, xyz, rotation_degrees, rotation_mode,
                                                    step_size, max_step_joint_deg);
  const double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
  print("ik_time", {{"time", format_double(elapsed)}});
  if (result.path) {
    print("ik_points_sufficient");
    return std::vector<Joints6>(result.path->begin(), result.path->end());
  }
  if (result.reason == "discontinuity") {
    print_line(discontinuity_sentence(result.info));
  } else {
    // The info may lack a step or not be an object at all; the message then shows "?" in its
    // place.
    const bool has_step = result.info.is_object() && result.info.contains("step");
    print("ik_no_solution", {{"step", has_step ? format_value(result.info["step"]) : "?"}});
  }
  print("ik_points_insufficient");
  return std::nullopt;
}

// Exceptions derived from std::exception, such as a missing IK binding or bad input, end in the
// catch below and come back as a failed result with time and step count 0.
LinearMoveResult MotorControl::ros2_linear_move_execute(const std::vector<double>& position,
                                                        const std::vector<double>& rotation,
                                                        const std::string& rotation_mode, double step_size) {
  try {
    // The joint jump limit is left at its default, so the continuity test is on for these lines.
    const auto path = ik_linear_move(position, rotation, rotation_mode, step_size);
    // A line refused by the emergency stop also ends here, after ik_linear_move has printed its
    // own message.
    if (!path)
      return {false, 0.0, 0,
              "IK无解或插值失败 - 位置: " + list_text(position) + ", 姿态: " + list_text(rotation)};
    std::vector<StepPlan> plans;
    double total = 0;
    for (const Joints6& step : *path) {
      Joints6 rounded;
      // Rounded before planning, so that the times and the run belong to the same angles: 12.3456
      // is planned as 12.35.
      for (int i = 0; i < 6; ++i) rounded[i] = round_to(step[i], 2);
      const auto plan = calcualte_motors_time_for_one_step_linear(rounded);
      // All steps are planned before the run begins, so a refusal partway through leaves the whole
      // line unsent. After three good plans the error names step 4.
      if (!plan)
        throw std::runtime_error("step " + std::to_string(plans.size() + 1) +
                                 " of the line could not be planned");
      total += plan->t_total;
      plans.push_back(*plan);
    }
    // Rounded once after summing, so that rounding errors of the single steps do not add up over a
    // long line.
    total = round_to(total, 2);
    execute_motors_for_all_steps(plans);
    const int steps = static_cast<int>(path->size());
    return {true, total, steps,
            "直线运动成功 - 时间: " + format_double(total) + "秒, 步数: " + std::to_string(steps)};
  } catch (const std::exception& e) {
    return {false, 0.0, 0, std::string("直线运动执行出错: ") + e.what()};
  }
}

}  // namespace quorvel::valdris

// Operations whose bodies follow with the motion work; until then they refuse.
#include <stdexcept>

#include "kinematics/pose_math.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {
// Being noreturn lets the functions below that have a result type end without a return statement.
// The exception derives from std::exception, so MotorControl::guarded would print its text rather
// than let it escape.
[[noreturn]] void not_yet(const char* what) {
  throw std::logic_error(std::string(what) + " is not available in this build");
}
}  // namespace

// Initialised from a constant, so it holds its value before any dynamic initialisation in the
// program runs.
const double MotorControl::DEFAULT_MAX_STEP_JOINT_DEG = 20.0;

std::array<double, 6> MotorControl::convert_motor_angles(const Joints6& q) const {
  // Elements 1, 2 and 4 are subtracted, so they turn against their input; the others only shift.
  // All zeros give 180, 180, 83, 30, 110, 30. Nothing is wrapped or limited here: q[1] = 190 gives
  // -10, which plan_joint_move would refuse as negative.
  return {q[0] + 180, 180 - q[1], 83 - q[2], q[3] + 30, 110 - q[4], q[5] + 30};
}
kinematics::SE3 MotorControl::calculate_T_based_on_degrees(const Joints6&) const {
  not_yet("calculate_T_based_on_degrees");
}
// Throws instead of returning an empty optional, so a caller cannot take the refusal for a search
// without a result.
std::optional<Joints6> MotorControl::_select_nearest_ik_solution(const std::vector<Joints6>&,
                                                                 const Joints6&) const {
  not_yet("_select_nearest_ik_solution");
}
std::optional<Joints6> MotorControl::ik_normal_move(const std::vector<double>&,
                                                    const std::vector<double>&,
                                                    const std::string&) {
  not_yet("ik_normal_move");
}
std::optional<std::vector<Joints6>> MotorControl::ik_linear_move(const std::vector<double>&,
                                                                 const std::vector<double>&,
                                                                 const std::string&, double,
                                                                 std::optional<double>) {
  not_yet("ik_linear_move");
}
double MotorControl::execute_motors_degrees_normal(const Joints6&, double) {
  not_yet("execute_motors_degrees_normal");
}
std::optional<StepPlan> MotorControl::calcualte_motors_time_for_one_step_linear(const Joints6&) {
  not_yet("calcualte_motors_time_for_one_step_linear");
}
int MotorControl::execute_motors_for_all_steps(const std::vector<StepPlan>&) {
  not_yet("execute_motors_for_all_steps");
}
// Throws at once, without sleeping until the start moment or sending a command.
void MotorControl::delayed_motor_start(int, std::int64_t, std::int64_t, std::int64_t, double,
                                       double) {
  not_yet("delayed_motor_start");
}
LinearMoveResult MotorControl::ros2_linear_move_execute(const std::vector<double>&,
                                                        const std::vector<double>&,
                                                        const std::string&, double) {
  not_yet("ros2_linear_move_execute");
}
nlohmann::ordered_json MotorControl::dynamic_move(const nlohmann::ordered_json&,
                                                  const std::vector<std::int64_t>&,
                                                  const std::vector<double>&) {
  not_yet("dynamic_move");
}
// The pointer is not read before the throw, so a null one makes no difference.
double MotorControl::dynamic_move_with_velocity(const Pt*) {
  not_yet("dynamic_move_with_velocity");
}

}  // namespace quorvel::valdris

// The actions of the control protocol: what each runs on the controller,
// what it prints and what it replies.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/py_format.h"
#include "common/rounding.h"
#include "server/server_state.h"

namespace quorvel::server {

namespace {

using kinematics::Rotation;

// Turns one decoded request into calls on the robot controller and into the value sent back.
// run_action picks a branch by the action's text, and the small converters above it check the
// parameters. A converter that refuses a value throws ParamError, which the client loop reports
// before it closes the connection, while CloseQuietly ends the connection without such a line. A
// returned value is sent by the caller; an empty result means that the caller sends nothing and
// reads the next request.
class ParamError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A JSON number (true and false count as 1 and 0) as a double.
double number(const Json& v, const std::string& what) {
  if (v.is_number() || v.is_boolean()) return v.get<double>();
  throw ParamError(what + " must be a number, not " + format_value(v));
}

// Hands back the same element, not a copy, so checks can be nested and loops can run over the
// result while the request lives.
const Json& list(const Json& v, const std::string& what) {
  if (!v.is_array()) throw ParamError(what + " must be a list, not " + format_value(v));
  return v;
}

// The list check has to run before the size is trusted: a JSON object with n members also reports
// size n.
const Json& exactly(const Json& v, std::size_t n, const std::string& what) {
  if (list(v, what).size() != n) {
    throw ParamError(what + " must hold exactly " + std::to_string(n) + " elements, not " +
                     std::to_string(v.size()));
  }
  return v;
}

// Reads n values starting at index from and tolerates further elements after them. With from 3 and
// n 3 the list needs at least six elements, and indexes 3 to 5 are read.
std::vector<double> numbers(const Json& v, std::size_t from, std::size_t n, const std::string& what) {
  if (list(v, what).size() < from + n) {
    throw ParamError(what + " must hold at least " + std::to_string(from + n) + " elements");
  }
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(number(v[from + i], what));
  return out;
}

Joints6 joints(const Json& v, const std::string& what) {
  exactly(v, 6, what);
  Joints6 out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = number(v[i], what);
  return out;
}

// The end is cut to the list's size, so a range that reaches past it gives a shorter list,
// possibly one with no elements, instead of an error.
Json slice(const Json& v, std::size_t from, std::size_t to) {
  Json out = Json::array();
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) out.push_back(v[i]);
  return out;
}

Json list_json(const std::vector<double>& v) { return Json(v); }
Json list_json(const Joints6& v) { return Json(std::vector<double>(v.begin(), v.end())); }

Joints6 rounded(const Joints6& a) {
  Joints6 out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = round_to(a[i], 2);
  return out;
}

// The emergency-stop switch value: on for 1, 1.0, true, "1", "true"; off for
// 0, 0.0, false, null, "0", "false"; nothing else is taken.
bool emergency_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) {
    // Comparing as a double lets 1 and 1.0 take the same path; a number such as 2 falls through to
    // the refusal below.
    const double d = v.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
  }
  if (v.is_string()) {
    // The match is exact: "True" or " 1" is refused, not read as a release.
    const auto& t = v.get_ref<const std::string&>();
    if (t == "1" || t == "true") return true;
    if (t == "0" || t == "false") return false;
  }
  throw ParamError(
      "emergency_stop takes 1, true, \"1\" or \"true\" to stop and 0, false, null, "
      "\"0\" or \"false\" to release, not " +
      format_value(v));
}

// The servo angle of a request, limited to 0..110: a number cut toward zero,
// or a text that holds a whole number.
std::int64_t servo_angle(const Json& v) {
  double angle = 0;
  if (v.is_number() || v.is_boolean()) {
    angle = std::trunc(v.get<double>());
  } else if (v.is_string()) {
    std::string t = v.get<std::string>();
    // The character is taken as unsigned because isspace is undefined for negative values other
    // than EOF.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), blank));
    t.erase(std::find_if_not(t.rbegin(), t.rend(), blank).base(), t.end());
    // Skips one sign, so that the digit test sees only what follows; a lone "+" leaves nothing to
    // test and is refused.
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // A text with a decimal point fails here, so "12.5" is refused although the number 12.5 is cut
    // to 12.
    const bool digits = i < t.size() && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                                                    [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits) throw ParamError("servo angle must be a whole number, not " + format_value(v));
    // Only the limits matter beyond the range, so long texts saturate.
    const bool negative = t[0] == '-';
    angle = t.size() - i > 6 ? (negative ? -1e9 : 1e9) : std::stod(t);
  } else {
    throw ParamError("servo angle must be a number or a text of a whole number, not " + format_value(v));
  }
  // The limits are applied before the cast, so a number such as 1e300 becomes 110 instead of
  // overflowing the integer conversion. Likewise "-5" gives 0 and "120" gives 110.
  return static_cast<std::int64_t>(std::clamp(angle, 0.0, 110.0));
}

// A rotation order as the controller takes it; a value that is not a text
// goes in its printed form, which the controller refuses as an order.
std::string order_text(const Json& v) { return v.is_string() ? v.get<std::string>() : format_value(v); }

// set_free_mode's argument: 1 or true releases, 0 or false energises, any
// other value (passed as 2) does nothing.
int free_mode_value(const Json& v) {
  // Unlike the emergency-stop switch, texts are not interpreted here: "1" ends up as 2.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 1) return 1;
    if (d == 0) return 0;
  }
  return 2;
}

// Accepts whole values written as floats: 3.0 becomes 3, while 2.5 is refused.
std::vector<std::int64_t> whole_numbers(const Json& v, const std::string& what) {
  std::vector<std::int64_t> out;
  for (const Json& e : list(v, what)) {
    const double d = number(e, what);
    // Below 9.0e15 a double still holds every whole number exactly, so the test and the cast lose
    // nothing. The negated form also refuses NaN, for which both comparisons are false.
    if (!(std::trunc(d) == d && std::fabs(d) < 9.0e15)) {
      throw ParamError(what + " must hold whole numbers, not " + format_value(e));
    }
    out.push_back(e.is_number_integer() ? e.get<std::int64_t>() : static_cast<std::int64_t>(d));
  }
  return out;
}

// Sets no length; a caller that needs a minimum must check it.
std::vector<double> all_numbers(const Json& v, const std::string& what) {
  std::vector<double> out;
  for (const Json& e : list(v, what)) out.push_back(number(e, what));
  return out;
}

// The tool pose in millimetres: the transform of the measured angles with its
// translation scaled by 1000. Closes the connection when the read fails.
Eigen::Matrix4d measured_pose_mm(MotorControl& mc) {
  const auto angles = mc.read_motor_angles();
  if (!angles) throw CloseQuietly{};
  Eigen::Matrix4d T = mc.calculate_T_based_on_degrees(*angles).A;
  // Only the translation column is scaled, since the rotation part has no unit: 0.25 becomes 250.
  T.topRightCorner<3, 1>() *= 1000.0;
  return T;
}

}  // namespace

std::optional<Json> run_action(const MotorControlServer::Shared& s, Run& run, Connection& conn,
                               const Request& request) {
  const Json& params = request.params;
  const std::string_view action =
      request.action.is_string() ? std::string_view(request.action.get_ref<const std::string&>()) : "";
  // Fetches the controller anew at each call, because a stop can drop it while a client is still
  // being served. Branches that make several calls keep the returned pointer in mc.
  const auto controller = [&run]() {
    auto mc = run.controller();
    if (!mc) throw std::runtime_error("the controller is gone (the server was stopped)");
    return mc;
  };

  if (action == "emergency_stop") {
    // Converted before the controller is touched, so a refused value leaves the switch as it was.
    const bool on = emergency_value(params);
    // Stop first, then the line (before the controller's own).
    const auto mc = controller();
    mc->set_emergency_stop_announced(on, [&s] { s.say("action_emergency_stop"); });
    const std::vector<int> unreached = mc->unreached_stop_joints();
    if (!unreached.empty()) {
      // Not the usual 0.05: the client must not take this for a stop.
      return Json{
          {"ok", false},
          {"unreached_joints", unreached},
          {"message", mc->_t("emergency_unreached", {{"joints", valdris::joint_list_text(unreached)}})}};
    }
    return Json(0.05);
  }
  if (action == "angle_mode") {
    exactly(params, 2, "angle_mode params");
    const Joints6 angles = joints(params[0], "angle_mode angles");
    const double ratio = number(params[1], "angle_mode speed ratio");
    // The line is printed after the move call because it carries the time that the call returns.
    const Json time = move_time_value(controller()->execute_motors_degrees_normal(angles, ratio));
    s.say("action_angle_mode", {{"angles", params[0]}, {"speed_ratio", params[1]}, {"time", time}});
    return time;
  }
  if (action == "move_xyz_rotation") {
    s.say("action_move_xyz_rotation", {{"xyz_rotation", params}});
    const std::vector<double> xyz = numbers(params, 0, 3, "move_xyz_rotation position");
    const std::vector<double> abc = numbers(params, 3, 3, "move_xyz_rotation angles");
    // The order is the second element from the end and the speed ratio the last: in a list of
    // eight, indexes 6 and 7. The length checks above keep the subtraction from wrapping round.
    const std::string order = order_text(params[params.size() - 2]);
    const double ratio = number(params.back(), "move_xyz_rotation speed ratio");
    const auto mc = controller();
    const auto solution = mc->ik_normal_move(xyz, abc, order);
    if (!solution) {
      s.say("fail_move_xyz_rotation");
      // A pose without a solution is an ordinary reply of -1, so the connection stays open.
      return Json(-1);
    }
    // Rounded before the move, so the arm is sent exactly the angles that the success line prints.
    const Joints6 angles = rounded(*solution);
    const Json time = move_time_value(mc->execute_motors_degrees_normal(angles, ratio));
    s.say("success_move_xyz_rotation", {{"angles", list_json(angles)}, {"time", time}});
    return time;
  }
  if (action == "move_linear_xyz_rotation") {
    s.say("action_move_linear", {{"params", params}});
    const std::vector<double> xyz = numbers(params, 0, 3, "move_linear_xyz_rotation position");
    const std::vector<double> abc = numbers(params, 3, 3, "move_linear_xyz_rotation angles");
    const auto mc = controller();
    // The last element is the rotation order here; this action takes no speed ratio.
    const auto path = mc->ik_linear_move(xyz, abc, order_text(params.back()));
    if (!path) {
      s.say("fail_move_linear",
            {{"position", slice(params, 0, 3)}, {"orientation", slice(params, 3, params.size())}});
      return Json(-1);
    }
    // Every step is planned before anything is sent or moved, so a step that cannot be planned
    // throws while the arm has not started on the path.
    std::vector<valdris::StepPlan> plans;
    double total = 0;
    for (std::size_t i = 0; i < path->size(); ++i) {
      auto plan = mc->calcualte_motors_time_for_one_step_linear(rounded((*path)[i]));
      if (!plan) throw std::runtime_error("step " + std::to_string(i) + " of the path could not be planned");
      total += plan->t_total;
      plans.push_back(std::move(*plan));
    }
    // The reply is the sum of the step times, rounded once at the end: steps of 1.25 and 2.5
    // seconds give 3.75.
    const double reply = round_to(total, 2);
    s.say("action_move_linear_time", {{"time", reply}});
    // A send that does not complete throws, and then the path is not executed.
    send_reply(conn, Json(reply));  // before the arm starts
    mc->execute_motors_for_all_steps(plans);
    // The reply has already gone out, so returning a value here would make the caller send a
    // second one.
    return std::nullopt;
  }
  if (action == "gripper_on" || action == "gripper_off") {
    s.say(action == "gripper_on" ? "action_gripper_on" : "action_gripper_off");
    const auto mc = controller();
    action == "gripper_on" ? mc->gripper_on() : mc->gripper_off();
    return Json(0.05);
  }
  if (action == "servo_gripper") {
    const std::int64_t angle = servo_angle(params);
    s.say("action_servo_gripper", {{"angle", angle}});
    controller()->servo_gripper(angle);
    return Json(1);
  }
  // Only prints a line and replies; the controller is not involved.
  if (action == "robodk_simu") {
    s.say("action_robodk_removed");
    return Json(0.05);
  }
  if (action == "set_free_mode") {
    s.say("action_free_mode", {{"params", params}});
    const auto result = controller()->set_free_mode(free_mode_value(params));
    if (!result) return std::nullopt;
    return Json(*result);
  }
  if (action == "get_motor_angles") {
    const auto angles = controller()->read_motor_angles();
    // A failed read sends no reply and leaves the connection open, whereas sync_motor_angles
    // throws and so ends it.
    if (!angles) return std::nullopt;
    return list_json(*angles);
  }
  if (action == "sync_motor_angles") {
    const auto angles = adopt_measured_angles(*controller());
    if (!angles) throw std::runtime_error("the motor angles could not be read");
    return list_json(*angles);
  }
  if (action == "dynamic_move") {
    exactly(params, 3, "dynamic_move params");
    if (!params[0].is_object())
      throw ParamError("goal_pos must be an object, not " + format_value(params[0]));
    const auto pulses = whole_numbers(params[1], "current_joint_pulses");
    const auto speeds = all_numbers(params[2], "motors_max_speed");
    // Six is a minimum: longer lists pass and are handed on whole.
    if (pulses.size() < 6 || speeds.size() < 6) {
      throw ParamError("current_joint_pulses and motors_max_speed must hold six values each");
    }
    return controller()->dynamic_move(params[0], pulses, speeds);
  }
  if (action == "get_T") {
    s.say("action_get_T");
    const Eigen::Matrix4d T = measured_pose_mm(*controller());
    Json rows = Json::array();
    // One list per matrix row, so the fourth value of the first three rows is the position in
    // millimetres.
    for (int r = 0; r < 4; ++r) rows.push_back(Json{T(r, 0), T(r, 1), T(r, 2), T(r, 3)});
    return rows;
  }
  if (action == "get_pose") {
    s.say("action_get_pose", {{"rotation_order", params}});
    // Tested before the motors are read; it also guarantees that the order is a text when it is
    // fetched as a string below.
    if (params != "xyz" && params != "zyx") throw CloseQuietly{};
    const Eigen::Matrix4d T = measured_pose_mm(*controller());
    const Eigen::Vector3d euler = Rotation(T.topLeftCorner<3, 3>()).as_euler(params.get<std::string>(), true);
    // Position first, in millimetres, then the three angles in degrees, in the sequence that
    // as_euler returns for the requested order.
    const std::vector<double> result{round_to(T(0, 3), 2),  round_to(T(1, 3), 2),  round_to(T(2, 3), 2),
                                     round_to(euler[0], 2), round_to(euler[1], 2), round_to(euler[2], 2)};
    s.say("action_get_pose_result", {{"rotation_order", params}, {"result", list_json(result)}});
    return list_json(result);
  }
  // An action that is not a text also ends here; the client gets no reply, but its connection
  // stays open.
  s.say("unknown_command");
  return std::nullopt;
}

}  // namespace quorvel::server

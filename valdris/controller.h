// Controller: what code above the controller (the window, the executors of
// programs and teaching) calls on the arm's controller. MotorControl is the
// one implementation; it lives in the valdris plug-in, which the program
// opens at first use (server/plugin.h), so callers hold a controller only
// through this interface and never link the plug-in.
//
// Units: joint angles in degrees, positions in millimetres, times in
// seconds. Threads, ownership and errors: as MotorControl documents them
// (every operation may be called from any thread; a controller is held by
// std::shared_ptr).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "can/clock.h"
#include "kinematics/pose_math.h"
#include "valdris/motion_plan.h"
#include "valdris/trajectory_point.h"

namespace quorvel::valdris {

// Result record of ros2_linear_move_execute.
struct LinearMoveResult {
  bool success = false;
  double total_time = 0.0;
  int total_steps = 0;
  std::string message;
};

class Controller {
 public:
  virtual ~Controller() = default;

  // True when the CAN channel opened.
  virtual bool is_initialized() const = 0;
  virtual bool is_emergency_stopped() const = 0;
  virtual void set_emergency_stop(bool active = true) = 0;
  // set_emergency_stop with the caller's own line: `announce` prints it just
  // before the controller's line, and when the stop is set, only once the
  // first stop frame is out (a printed line may wait for its reader).
  virtual void set_emergency_stop_announced(bool active, const std::function<void()>& announce) {
    announce();
    set_emergency_stop(active);
  }
  // The joints (1 to 6) that the emergency stop in force did not reach: its
  // frame could not be written, or the driver did not answer afterwards.
  // Empty when no stop is set or every driver got it.
  virtual std::vector<int> unreached_stop_joints() const { return {}; }
  // Gives this controller its own language when `lang_code` is "zh" or "en".
  virtual void set_language(const std::string& lang_code) = 0;

  // The six joint angles in degrees (two decimals), or nothing.
  virtual std::optional<Joints6> read_motor_angles(double timeout = 0.05) = 0;
  // The start of the next move, in motor degrees (joint angles times the
  // gear ratios), and its change.
  virtual Joints6 start_degrees() const = 0;
  virtual void set_start_degrees(const Joints6& motor_degrees) = 0;

  virtual kinematics::SE3 calculate_T_based_on_degrees(const Joints6& q_list) const = 0;
  virtual std::optional<Joints6> ik_normal_move(const std::vector<double>& xyz,
                                                const std::vector<double>& rotation_degrees,
                                                const std::string& rotation_mode) = 0;

  // The joint rows (degrees) of the straight line from the start of the next
  // move to the pose; nothing when no full solution exists. Moves nothing.
  virtual std::optional<std::vector<Joints6>> ik_linear_move(const std::vector<double>& xyz,
                                                             const std::vector<double>& rotation_degrees,
                                                             const std::string& rotation_mode,
                                                             double step_size,
                                                             std::optional<double> max_step_joint_deg) = 0;
  // The time base of every wait and reading of this controller (monotonic).
  virtual std::shared_ptr<can::Clock> clock() const = 0;

  // Common move time (s), 0 when nothing moves, -1 when refused.
  virtual double execute_motors_degrees_normal(const Joints6& degree_list, double speed_ratio = 1) = 0;
  // Blocks until the pending motor starts of a move begun on a foreground
  // thread (common/foreground.h) have gone out, at most until the last of
  // them is due; a newer move that drops them ends the wait. A controller
  // without timed starts returns at once.
  virtual void wait_for_foreground_starts() {}
  // Seconds until the last motor start of the move under way is due (0
  // when none is pending), and a wait until it has gone out: every motor of
  // a move gets its command before the channel closes. A start already due,
  // or taken out to be sent, counts 0 seconds but is still waited for. A
  // stop drops the pending starts and ends the wait.
  virtual double pending_start_seconds() const { return 0; }
  virtual void finish_pending_starts() {}
  virtual std::optional<StepPlan> calcualte_motors_time_for_one_step_linear(const Joints6& degree_list) = 0;
  virtual int execute_motors_for_all_steps(const std::vector<StepPlan>& time_list_group) = 0;
  virtual LinearMoveResult ros2_linear_move_execute(const std::vector<double>& position,
                                                    const std::vector<double>& rotation,
                                                    const std::string& rotation_mode = "zyx",
                                                    double step_size = 8.0) = 0;
  // Forgets the streamed move's last sent positions and its segment start,
  // so the next point starts a new segment with fresh timing.
  virtual void reset_stream_segment() = 0;
  // The start of the current streamed segment on clock(), in seconds;
  // nothing before the segment's first point.
  virtual std::optional<double> trajectory_start_time() const = 0;
  // Seconds waited before sending; a null point throws std::invalid_argument.
  virtual double dynamic_move_with_velocity(const Pt* trajectory_point = nullptr) = 0;

  virtual void gripper_on() = 0;
  virtual void gripper_off() = 0;
  virtual void servo_gripper(std::int64_t degree) = 0;
  virtual void enable_motors(bool enable = true) = 0;
  virtual std::optional<double> set_free_mode(int enable = 1) = 0;
  virtual std::optional<bool> sequential_home_all(
      const std::optional<std::vector<double>>& post_home_angles = std::nullopt) = 0;

 protected:
  Controller() = default;
  Controller(const Controller&) = default;
  Controller& operator=(const Controller&) = default;
};

}  // namespace quorvel::valdris

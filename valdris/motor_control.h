// MotorControl: the motor controller core. One instance drives the arm's six
// motor drivers and its tool controller through one PCAN-USB channel: command
// frames, angle reads, homing, tools and free mode, the emergency stop, the
// move-time model, synchronised joint moves, linear step plans, pose moves,
// straight lines and streamed trajectory points.
//
// Ownership: a controller is always held by std::shared_ptr and is created
// only through MotorControl::create. Every start waiting in the controller's
// start queue (valdris/start_queue.h: one thread per controller, whatever the
// number of moves) holds shared ownership of it, and with it of the CAN
// channel, so whoever lets go of the controller last (the server, the start
// queue's thread after a late start) releases it; nothing a start still uses
// is ever freed under it.
//
// Moves: each accepted move (joint move, pose move, straight line, linear
// steps, streamed target or point) supersedes the one before: the older
// move's starts that have not gone out are dropped, and the new move starts
// from where the motors were last sent (last_degrees with the dropped motors
// put back), so that last_degrees says where the arm goes. A run of linear
// steps that is superseded keeps its timing and sends nothing more. An
// emergency stop supersedes the move under way in the same way. A streamed
// point that is not due yet, and the post-homing move of a joint, wait in
// the start queue as moves of their own, so a newer move or a stop drops
// them too.
//
// Threads: every public operation may be called from any thread. Every frame
// goes out through the channel's one owner (valdris/bus_owner.h): one write
// lock, the two frames of a position command back to back and nothing else
// to that driver until the second has left the adapter, the emergency gate
// decided again under the lock (a command that waited for it while the stop
// was set is refused, never sent after the stop frames); no line is printed
// while it is held. Reads that wait for replies (angle reads, home status,
// homing parameters) are serialised by one bus-transaction lock so that
// concurrent readers never take each other's replies. The members other
// subsystems read and write are plain members of thread-safe types.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

#include "can/clock.h"
#include "can/pcan_basic.h"
#include "common/message_table.h"
#include "valdris/bus_owner.h"
#include "valdris/controller.h"
#include "valdris/guarded.h"
#include "valdris/motion_plan.h"
#include "valdris/start_queue.h"
#include "valdris/trajectory_point.h"

namespace quorvel::ik_solver {
class IKFastSolver;
}
namespace quorvel::kinematics {
class SE3;
}

namespace quorvel::valdris {

// The message table: language code ("zh", "en") to key to text with named
// placeholders in braces. Both languages have the same 37 keys.
using quorvel::MessageTable;
// The tables live as long as the process: a start queue thread that is still
// waiting out its delay when the program ends may print after static
// destruction, so they are never destroyed.
extern const MessageTable& _core_translations;

struct StreamCommand;

// Joint numbers as the messages name them: "1, 3".
std::string joint_list_text(const std::vector<int>& joints);

// What a controller is built on. Empty members take the defaults.
struct MotorControlOptions {
  // The CAN interface; empty: the can layer's backend for this machine.
  std::shared_ptr<can::PcanBasic> pcan;
  // Time base of every wait and reading (the simulated arm's clock in tests);
  // empty: real time.
  std::shared_ptr<can::Clock> clock;
  // Creates the IK binding; empty: load libmervane from the installed folder.
  std::function<std::shared_ptr<ik_solver::IKFastSolver>()> make_ik_solver;
};

class MotorControl final : public Controller, public std::enable_shared_from_this<MotorControl> {
  struct Key {};

 public:
  // Longest wait for one joint to report homed before homing gives up, s.
  static constexpr double HOME_WAIT_LIMIT_S = 60.0;
  // How often the waits of homing look whether the channel was released, s.
  static constexpr double RELEASE_CHECK_S = 0.05;
  // How long the emergency stop waits for each round of the drivers' answers
  // (what has come in by then is read before the verdict), s.
  static constexpr double STOP_CHECK_S = 0.25;
  // Longest wait of closeCAN for a stop that is going out, s.
  static constexpr double STOP_CLOSE_WAIT_S = 1.0;

  // Language of every controller without a language of its own ("zh" at
  // start); never destroyed, like the message tables.
  inline static Guarded<std::string>& lang = *new Guarded<std::string>(std::string("zh"));

  // Gives this controller its own language when `lang_code` is "zh" or "en".
  void set_language(const std::string& lang_code) override;
  // The text of `key` in this controller's language with its placeholders
  // filled; an unknown key gives the key itself; a placeholder without a value
  // throws std::invalid_argument.
  std::string _t(std::string_view key, const TextArgs& values = {}) const;

  // Opens channel PCAN_USBBUS<usb_id> (ids below 1 count as 1; above 6 throw
  // std::invalid_argument before anything is opened). A channel that does not
  // open leaves `initialized` false; an IK library that does not load throws
  // after the channel has been released again.
  static std::shared_ptr<MotorControl> create(int usb_id = 1, MotorControlOptions options = {});
  MotorControl(Key, int usb_id, MotorControlOptions options);
  ~MotorControl() override;
  MotorControl(const MotorControl&) = delete;
  MotorControl& operator=(const MotorControl&) = delete;

  // Setting the stop sends the six stop frames, then asks every driver whose
  // frame went out for its angle (that request passes the emergency gate):
  // a driver whose frame could not be written, or that does not answer, did
  // not get the stop. Then the line: emergency_on when all six got it, else
  // emergency_unreached naming the joints (see unreached_stop_joints).
  void set_emergency_stop(bool active = true) override;
  void set_emergency_stop_announced(bool active, const std::function<void()>& announce) override;
  std::vector<int> unreached_stop_joints() const override { return unreached_stop_.load(); }
  bool is_initialized() const override { return initialized.load(); }
  std::shared_ptr<can::Clock> clock() const override { return clock_; }
  bool is_emergency_stopped() const override { return emergency_stop_active.load(); }
  Joints6 start_degrees() const override { return last_degrees.load(); }
  void set_start_degrees(const Joints6& motor_degrees) override { last_degrees = motor_degrees; }
  // Releases this controller's own channel (once), after a stop that is
  // going out has gone out (waiting at most STOP_CLOSE_WAIT_S); later
  // frames are not sent and are dropped without a message.
  void closeCAN();

  // --- pose moves and forward kinematics
  Joints6 convert_motor_angles(const Joints6& q_list) const;
  kinematics::SE3 calculate_T_based_on_degrees(const Joints6& q_list) const override;
  std::optional<Joints6> _select_nearest_ik_solution(const std::vector<Joints6>& solutions,
                                                     const Joints6& current_degrees) const;
  kinematics::SE3 calculate_T_based_on_position(const std::array<double, 3>& xyz,
                                                const std::array<double, 3>& rotation_zyx) const;
  std::optional<Joints6> ik_normal_move(const std::vector<double>& xyz = {0, 0, 0},
                                        const std::vector<double>& rotation_degrees = {90, 0, 180},
                                        const std::string& rotation_mode = "zyx") override;
  // `max_step_joint_deg` empty switches the continuity test off.
  std::optional<std::vector<Joints6>> ik_linear_move(
      const std::vector<double>& xyz, const std::vector<double>& rotation_degrees = {90, 0, 180},
      const std::string& rotation_mode = "zyx", double step_size = 4,
      std::optional<double> max_step_joint_deg = DEFAULT_MAX_STEP_JOINT_DEG) override;

  // --- CAN link: one frame out / one frame in
  // False when a low-priority frame was refused because a position command is
  // being sent; true otherwise (also when the emergency gate dropped it).
  bool WriteMessages(std::uint32_t address, const std::vector<std::int64_t>& data, bool low_priority = false);
  // One received frame, or nothing when none is waiting or the read fails.
  std::optional<can::TPCANMsg> ReadMessages();
  void speed_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                  std::int64_t acceleration, std::int64_t sync_flag = 0);
  // Both frames or neither; speed must fit 16 bits and the count 32 bits
  // (std::out_of_range otherwise, nothing sent).
  void position_mode(std::uint32_t address, std::int64_t direction, std::int64_t speed,
                     std::int64_t acceleration, std::int64_t pulse_count, std::int64_t position_mode_flag,
                     std::int64_t sync_flag = 0);
  // The number infinite_zero_current; std::runtime_error when fewer than three frames came.
  std::int64_t read_zero_parameters(std::uint32_t address = 0x100, bool output = true);
  void trigger_home(std::uint32_t address, std::int64_t home_mode, std::int64_t sync_flag = 0);
  void read_system_params(std::uint32_t address);
  void emergency_stop(std::int64_t sync_flag = 0);
  void sync_motion(std::uint32_t address);

  // --- move-time model and motion
  static double reCalculateTime(double degree, double acc_fake, double v_rpm);
  // Common move time (s), 0 when nothing moves, -1 when refused; throws
  // std::invalid_argument (last_none_raise) when last_degrees is unusable.
  // Starts due at once go out on the caller's thread, the others from the
  // start queue; a move begun on a foreground thread (common/foreground.h)
  // is waited for by wait_for_foreground_starts.
  double execute_motors_degrees_normal(const Joints6& degree_list, double speed_ratio = 1) override;
  void wait_for_foreground_starts() override;
  double pending_start_seconds() const override;
  void finish_pending_starts() override;
  // Where the next move starts: last_degrees, with the motors whose starts
  // the next move would drop at the angles they were last sent to.
  Joints6 move_start() const;
  // Nothing when refused (emergency stop: emergency_block; negative angle:
  // degree_negative). The first step planned after another move is a new
  // move; the steps after it continue it until the run.
  std::optional<StepPlan> calcualte_motors_time_for_one_step_linear(const Joints6& degree_list) override;
  // 1 after the last plan has run; -1 when the emergency stop is active at
  // the call. The steps run from the start queue; the caller waits.
  int execute_motors_for_all_steps(const std::vector<StepPlan>& time_list_group) override;
  void delayed_motor_start(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                           double delay, double start_time);
  void motor_start(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count,
                   double delay);
  // Its position command goes out from the start queue 0.1 s after the call
  // as a move of its own; a newer move or a stop before then drops it (no
  // frame, last_degrees unchanged, no line). Then it waits out the move's
  // time plus 0.5 s. Not to be called from a start queue entry.
  void move_single_motor_degree(int motor_id, double target_degree, std::int64_t speed = 100);
  LinearMoveResult ros2_linear_move_execute(const std::vector<double>& position,
                                            const std::vector<double>& rotation,
                                            const std::string& rotation_mode = "zyx",
                                            double step_size = 8.0) override;

  // --- tools, driver enable
  void gripper_on() override;
  void gripper_off() override;
  void servo_gripper(std::int64_t degree) override;
  void enable_motors(bool enable = true) override;

  // --- angle reads
  // The six joint angles in degrees (two decimals), or nothing.
  std::optional<Joints6> read_motor_angles(double timeout = 0.05) override;

  // --- streamed moves
  // `goal_pos`: object with keys "1".."6" -> joint degrees. Returns 0.001, or
  // `goal_pos` itself when no target differs from `current_joint_pulses`.
  nlohmann::ordered_json dynamic_move(const nlohmann::ordered_json& goal_pos,
                                      const std::vector<std::int64_t>& current_joint_pulses,
                                      const std::vector<double>& motors_max_speed);
  // Seconds waited before sending; a null point throws std::invalid_argument.
  double dynamic_move_with_velocity(const Pt* trajectory_point = nullptr) override;
  void reset_stream_segment() override {
    last_pulse_count = Pulses6{-1, -1, -1, -1, -1, -1};
    _trajectory_start_time = std::nullopt;
  }
  std::optional<double> trajectory_start_time() const override { return _trajectory_start_time.load(); }

  std::array<std::optional<double>, 6> read_motor_angles_old();

  // 0.1, or nothing when the emergency stop is active; std::runtime_error when
  // leaving free mode cannot read the angles.
  std::optional<double> set_free_mode(int enable = 1) override;

  // --- homing
  // False, without a frame, once the channel is released (closeCAN).
  bool check_home_status(std::uint32_t address);
  // The joints (1 to 6) whose drivers do not report homed, asked one after
  // the other; empty when all six do.
  std::vector<int> unhomed_joints();
  // True when all six joints homed; false when a joint did not report homed in
  // HOME_WAIT_LIMIT_S, the emergency stop was raised meanwhile, even when
  // released again (homing then ends within RELEASE_CHECK_S, or at its next
  // look once released, and sends nothing more) or the channel
  // was released meanwhile (closeCAN from another thread: homing then ends at
  // once, within RELEASE_CHECK_S of the controller's clock, without sending
  // anything more); nothing when the emergency stop is active at the call.
  // Post-homing angles other than six, or outside their joints' ranges, throw
  // std::invalid_argument before anything is sent.
  std::optional<bool> sequential_home_all(
      const std::optional<std::vector<double>>& post_home_angles = std::nullopt) override;

  // Continuity limit of the straight-line solver, taken when the class is built.
  static const double DEFAULT_MAX_STEP_JOINT_DEG;

  // --- state read and written by other subsystems
  std::atomic<bool> initialized{false};
  std::atomic<bool> emergency_stop_active{false};
  Guarded<Joints6> last_degrees{Joints6{0, 0, 0, 0, 0, 0}};
  const std::array<double, 6> motor_ratios = MOTOR_RATIOS;
  Guarded<Pulses6> last_pulse_count{Pulses6{0, 0, 0, 0, 0, 0}};
  Guarded<std::optional<double>> _trajectory_start_time{std::nullopt};

  // --- state of the controller itself
  can::TPCANHandle PcanHandle = can::PCAN_USBBUS1;
  std::atomic<bool> free_mode{false};
  const std::array<std::uint32_t, 6> motor_address = arm::MOTOR_ADDRESSES;
  const std::array<double, 6> motors_max_speed = MOTORS_MAX_SPEED;
  const std::array<double, 6> motors_max_linear_speed = MOTORS_MAX_LINEAR_SPEED;
  const int acc_fake = ACC_FAKE;
  std::shared_ptr<can::PcanBasic> m_objPCANBasic;
  // Senders between the two frames of a position command; angle requests wait for 0.
  std::atomic<int> _high_priority_write{0};
  std::shared_ptr<ik_solver::IKFastSolver> ikfast_solver;
  const std::array<std::array<double, 2>, 6> degree_limit_list = JOINT_LIMITS;

  // Frames the PCAN interface refused (or that could not go out on a closed channel).
  std::uint64_t failed_write_count() const { return bus_.failed_writes(); }

 private:
  // Counts one holder in `count` for as long as it lives.
  struct Counted {
    std::atomic<int>& count;
    explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
    ~Counted() { --count; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
  void print(std::string_view key, const TextArgs& values = {}) const;
  // Prints a plan's messages, then raises its error if it has one.
  void carry_out(const std::vector<Message>& messages, const std::optional<PlanError>& error) const;
  // Runs `task`, printing what it throws instead of letting it escape.
  void guarded(const std::function<void(MotorControl&)>& task);
  // Motor starts of a move that began in emergency epoch `epoch`; false when
  // a stop refused it (its line printed).
  bool start_motor(int motor_id, std::int64_t speed, std::int64_t acc, std::int64_t pulse_count, double delay,
                   std::uint64_t epoch);
  // --- superseding (callers hold moves_mutex_)
  // last_degrees with the `pending` motors at commanded_degrees_.
  Joints6 start_of_move(MotorMask pending) const;
  // An accepted move starts from `start`.
  void begin_move_from(const Joints6& start);
  // A stop ends the move under way: its starts that have not gone out are
  // dropped now, each with its line while the stop is in force (not when
  // its time would have come, maybe after the release), and last_degrees
  // puts their motors back to where they were last sent; a joint whose
  // angle the stop's confirmation read (`halted`, joint degrees) starts the
  // next move where it halted, so that the next move plans from where the
  // arm stands (a motor whose start had gone out halted short of its
  // target). Takes moves_mutex_ itself.
  void drop_starts_at_stop(const std::array<std::optional<double>, 6>& halted);
  // Plans a move with plan_now() from `start` (which it sets: last_degrees,
  // then, when older starts are pending and the move is taken, with their
  // motors put back) and supersedes the older move with it. The older move
  // stands when the plan refuses (no new last_degrees) or moves nothing
  // (time_of(plan) 0: already where the controller sends the arm). The new
  // move's number, or nothing.
  template <class Plan, class PlanNow, class TimeOf>
  std::optional<std::uint64_t> accept_move(Plan& plan, Joints6& start, PlanNow plan_now, TimeOf time_of);
  // A streamed command, or the post-homing move, is a new move; `correct`
  // puts the dropped motors of last_degrees back (not for a point, which
  // replaces last_degrees whole). The new move's number.
  std::uint64_t begin_stream_move(bool correct);
  // A run of linear steps (motion.cpp) and its parts, run from the start queue.
  struct StepRun;
  void run_step(const std::shared_ptr<StepRun>& run, std::size_t step, double step_start);
  void send_step_start(StepRun& run, const StepEntry& e);
  void send_stream(const std::vector<StreamCommand>& commands);
  // Plans a streamed point against what was last sent and sends it.
  void send_point(const Pt& point);
  const ik_solver::IKFastSolver& solver() const;
  void report_write_failure(std::optional<can::TPCANStatus> status) const;
  // The six stop frames, 10 ms apart; `after_first` runs once the first is
  // out. Per driver: whether its frame was written.
  std::array<bool, 6> send_stop_frames(std::int64_t sync_flag, const std::function<void()>& after_first);
  // Asks each driver marked in `asked` for its angle (normal priority, two
  // rounds of STOP_CHECK_S); per driver: the joint angle it answered with,
  // nothing when it did not answer.
  std::array<std::optional<double>, 6> answering_drivers(const std::array<bool, 6>& asked);
  // One frame through the emergency gate: sent, refused by the gate, or
  // handed to the interface and not written.
  using Sent = BusOwner::Sent;
  Sent write_frame(std::uint32_t address, const std::vector<std::int64_t>& data);
  void drain_receive_queue();
  double joint_angle_of_count(std::uint32_t count, int joint) const;

  double now() const { return clock_->seconds(); }
  void sleep(double seconds) const { clock_->sleep_seconds(seconds); }
  // Sleeps `seconds` in steps of RELEASE_CHECK_S; false as soon as the
  // channel is released or the emergency stop is set (the rest of the wait
  // is skipped).
  bool wait_unless_ended(double seconds);

  std::shared_ptr<can::Clock> clock_;
  Guarded<std::optional<std::string>> own_lang_;
  // The channel's one owner: every frame out and in.
  BusOwner bus_{clock_, emergency_stop_active};
  std::mutex transaction_mutex_;  // one request-and-replies exchange at a time
  // Stops sending their frames and asking the drivers right now: the channel
  // is not released under a stop that is still going out.
  std::atomic<int> stops_going_out_{0};
  std::atomic<std::uint64_t> emergency_epoch_{0};  // counts set_emergency_stop(true)
  Guarded<std::vector<int>> unreached_stop_;       // joints the set stop did not reach

  // The starts that wait for their moment, on this controller's clock.
  StartQueue starts_{clock_};
  // One move accepted at a time: its supersede, planning and first starts.
  std::mutex moves_mutex_;
  // A line is being planned step by step (until its run or another move).
  bool planning_line_ = false;  // under moves_mutex_
  // Where each motor was last sent, as far as the live move is concerned:
  // its start when it was accepted, then each start it sent (motor degrees).
  std::array<std::atomic<double>, MOTOR_COUNT> commanded_degrees_{};
};

}  // namespace quorvel::valdris

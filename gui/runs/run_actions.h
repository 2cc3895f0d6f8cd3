// WindowRunActions: the window's run and teach actions on the real arm, as
// the page bridge triggers them: running a program with a ProgramExecutor,
// playing a teach recording with a TeachExecutor, stopping either through
// the emergency stop and recovering afterwards, relaying progress to the
// page, and the teaching period: the arm limp in free mode, a TeachReader
// polled by the window's 5 ms tick, live state to the page, captured points
// or a recorded path, the time limit, and the end of teaching with the
// recording processed. Only one execution or teaching period exists at a
// time; while one runs the window's manual controls are disabled.
//
// The rules without Qt (time limit, recording buffer, teach state, the
// processing of a recording, the play request checks) are in
// execution/teach_session.h; this class holds the state and calls.
//
// Units: joint degrees, seconds. Clock: every time limit, push interval and
// sample time is monotonic (the options' clock; samples on the reader's own
// clock, stamped when the reader read them). Threads: GUI thread only; the
// executors' signals arrive queued. Ownership: owns the running executor
// and reader; an executor that has ended is released once its thread is
// done, and destroying this object stops and waits for what still runs.
// Errors: refusals are messages to the page, never exceptions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "execution/program_executor.h"
#include "execution/teach_executor.h"
#include "execution/teach_session.h"
#include "gui/runs/executor_thread.h"
#include "gui/runs/teach_reader_thread.h"
#include "gui/shell_hooks.h"

namespace quorvel::gui {
class MotorControlGUI;
}

namespace quorvel::runs {

struct RunActionsOptions {
  // Monotonic seconds for the time limit and the teach state interval;
  // empty: the steady clock.
  std::function<double()> monotonic_s;
  // Makes the executor of a program run; empty: runs::ProgramExecutor.
  std::function<std::unique_ptr<ExecutorThread>(std::shared_ptr<valdris::Controller>,
                                                const execution::Json& program, bool loop,
                                                execution::LinearPaths)>
      make_program;
  // Makes the executor of a teach playback; empty: runs::TeachExecutor.
  std::function<std::unique_ptr<ExecutorThread>(std::shared_ptr<valdris::Controller>,
                                                documents::teach_model::Rows, execution::TeachOptions)>
      make_teach;
  // Makes the reader of a teaching period on the window's server; empty: a
  // runs::TeachReader on the control server of the window's link.
  // nullptr: no reader can be had (teaching is refused).
  std::function<std::unique_ptr<TeachReader>(gui::MotorControlGUI&)> make_reader;
  // Milliseconds from the start of a manual move whose move time is
  // `duration_s` seconds until the arm's angles are read for the page (a
  // test on a faster simulated arm shortens it); empty: the move time and
  // MANUAL_MOVE_SETTLE_MS.
  std::function<int(double duration_s)> manual_move_end_ms;
};

// What a manual move is given beyond its move time before the arm's angles
// are read for the page: the drivers' last steps and the read's own time.
inline constexpr int MANUAL_MOVE_SETTLE_MS = 300;
// After a run, or past a manual move's planned end, the arm may still be on
// its way to the last point it was sent: the page follows it with a read
// every SETTLE_READ_MS until two reads agree within SETTLE_AGREE_DEG on
// every joint, SETTLE_READS reads at most.
inline constexpr int SETTLE_READ_MS = 250;
inline constexpr int SETTLE_READS = 40;
inline constexpr double SETTLE_AGREE_DEG = 0.05;

// The joint paths of linear waypoints as the page sends them: an object
// from waypoint index (as text) to rows of six joint degrees. Throws
// std::invalid_argument for anything else.
execution::LinearPaths linear_paths_from_json(const nlohmann::ordered_json& paths);

class WindowRunActions final : public QObject, public gui::RunActions {
  Q_OBJECT

 public:
  explicit WindowRunActions(gui::MotorControlGUI& mw, RunActionsOptions options = {});
  ~WindowRunActions() override;

  void set_page(gui::RunPage* page) override { page_ = page; }
  bool executing() const override { return executing_; }
  bool teaching() const override { return teaching_; }
  void execute_program(const nlohmann::ordered_json& program, bool loop, const std::string& source,
                       const std::optional<nlohmann::ordered_json>& linear_paths) override;
  void play_teach(const nlohmann::ordered_json& request) override;
  void stop_execution() override;
  void start_teach(const std::string& mode, double duration_s) override;
  void record_teach_point() override;
  void stop_teach(const std::string& reason) override;
  void teach_tick() override;
  void notify_motion(const gui::JointList& angles, double duration_s) override;
  void emergency_changed(bool active) override;

  // A manual move has ended (its time is over, or a stop ended it): the page
  // is given the angles read from the arm, as after "Read robot". Nothing
  // when no manual move is pending.
  void end_manual_move();
  bool manual_move_pending() const { return manual_pending_; }

  // Enables or disables the window's manual controls; unlocking enables
  // Start only without a running server and Stop only with one.
  void lock_controls(bool locked);

  // State, for the window and tests.
  const std::string& exec_source() const { return exec_source_; }
  bool estop_by_stop() const { return estop_by_stop_; }
  const std::string& teach_mode() const { return teach_mode_; }  // "" when not teaching
  double teach_limit() const { return teach_idle_s_; }
  double teach_deadline() const { return teach_deadline_; }
  std::size_t buffered() const { return buffer_.size(); }
  ExecutorThread* executor() const { return executor_.get(); }
  TeachReader* reader() const { return reader_.get(); }

 private:
  void start_execution(const std::string& source, std::unique_ptr<ExecutorThread> executor);
  void on_progress(const QString& text);
  void on_finished();
  void on_failed(const QString& error);
  void on_stopped();
  // Recovery, then the final message, then the end of the execution. However
  // the run ended, the page is given the angles of one read (the
  // recovery's, else its own) to show the arm where it stands.
  void end_with(const nlohmann::ordered_json& message);
  // One read of the arm: six finite angles, or nothing when there is no
  // ready server or the read gave no complete list. The read may throw.
  std::optional<gui::JointList> read_arm() const;
  // The arm's angles rounded for the page, pushed as its joints; the angles
  // pushed, nothing when read_arm gave none.
  std::optional<gui::JointList> show_arm_angles();
  // Reads the arm every SETTLE_READ_MS and shows each read that differs
  // from the one before, until two agree (settle_read). `shown`: what the
  // page was last given as the arm, the first read's comparison.
  void follow_arm_to_rest(std::optional<gui::JointList> shown);
  // Releases the stop the stop action set; the angles it read, if any.
  std::optional<gui::JointList> recover_after_stop();
  void end_execution();
  std::optional<std::string> leave_free_mode();

  void send_progress(const nlohmann::ordered_json& message);
  void toast(const std::string& level, const std::string& message);
  void push_state(const nlohmann::ordered_json& joints = nullptr, const nlohmann::ordered_json& tcp = nullptr,
                  const nlohmann::ordered_json& motion = nullptr);
  void log(const std::string& line) const;
  void log_viz(const std::string& key, const nlohmann::ordered_json& values = nullptr) const;
  double now() const { return options_.monotonic_s(); }

  gui::MotorControlGUI& mw_;
  RunActionsOptions options_;
  gui::RunPage* page_ = nullptr;

  bool executing_ = false;
  std::unique_ptr<ExecutorThread> executor_;
  std::vector<QPointer<ExecutorThread>> retired_;  // ended, their threads may still return
  std::string exec_source_ = "program";
  bool estop_by_stop_ = false;
  QTimer* manual_end_ = nullptr;  // child: the end of a manual move
  bool manual_pending_ = false;
  // The reads that follow the arm to rest (follow_arm_to_rest).
  void settle_read();
  QTimer* settle_timer_ = nullptr;  // child
  int settle_left_ = 0;
  std::optional<gui::JointList> settle_prev_;

  bool teaching_ = false;
  std::string teach_mode_;
  execution::TeachBuffer buffer_;
  bool limit_reported_ = false;
  double teach_deadline_ = 0.0;
  double teach_last_push_ = 0.0;
  double teach_idle_s_ = execution::TEACH_IDLE_S;
  double teach_start_ = 0.0;  // on the reader's clock
  std::optional<execution::TeachSample> teach_last_;
  std::size_t teach_points_ = 0;
  std::unique_ptr<TeachReader> reader_;
  std::uint64_t teach_seq_ = 0;
};

}  // namespace quorvel::runs

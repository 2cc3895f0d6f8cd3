/*
 * Carries the window's program runs, teach playback and teaching sessions to the arm and reports
 * them to the page and the log. The arm has one user at a time: executing_ and teaching_ shut each
 * other out. A run goes from start_execution through its executor's queued signals to one terminal
 * handler, and from there by end_with to end_execution, which unlocks the window. A teaching
 * session is opened by start_teach, advanced by teach_tick and closed by stop_teach. After a run
 * or a manual move, a timer reads the arm until two reads agree or the allowed reads are used up.
 */
#include "gui/runs/run_actions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <QAction>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include "common/console.h"
#include "common/rounding.h"
#include "foundation/translations.h"
#include "gui/main_window.h"
#include "gui/runs/program_thread.h"
#include "gui/runs/teach_thread.h"

namespace quorvel::runs {

using execution::progress_message;
using nlohmann::ordered_json;
namespace tm = documents::teach_model;

namespace {

ordered_json rounded_list(const std::array<double, 6>& angles, int digits) {
  ordered_json out = ordered_json::array();
  for (double a : angles) out.push_back(round_to(a, digits));
  return out;
}

// A missing pose becomes JSON null, so the key that holds it is still present in the message.
ordered_json tcp_json(const std::optional<execution::ToolPose>& tcp) {
  if (!tcp) return nullptr;
  return {{"xyz_mm", tcp->xyz_mm}, {"euler_xyz_deg", tcp->euler_xyz_deg}};
}

// The index of a linear path's key: a whole number written as text.
int path_index(const std::string& key) {
  std::size_t used = 0;
  int i = -1;
  try {
    i = std::stoi(key, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole key must be used up: "7" gives 7, while "7a" stops after one of its two characters.
  // "-1" fails the sign test, and text or a number too large for int has thrown above, which
  // leaves used at 0.
  if (used == 0 || used != key.size() || i < 0)
    throw std::invalid_argument("linear path key " + key + " is not an index");
  return i;
}

}  // namespace

// Null means no linear paths. Any other malformed input throws std::invalid_argument naming the
// path at fault, which execute_program turns into a refusal before anything has started.
execution::LinearPaths linear_paths_from_json(const ordered_json& paths) {
  execution::LinearPaths out;
  if (paths.is_null()) return out;
  if (!paths.is_object()) throw std::invalid_argument("linear paths must be an object");
  for (const auto& [key, rows] : paths.items()) {
    if (!rows.is_array()) throw std::invalid_argument("linear path " + key + " must be a list");
    // The entry is made before its rows are read, so an empty list still leaves its index present,
    // with no points.
    std::vector<valdris::Joints6>& path = out[path_index(key)];
    for (const auto& row : rows) {
      if (!row.is_array() || row.size() != 6)
        throw std::invalid_argument("linear path " + key + ": a point needs 6 values");
      valdris::Joints6 q{};
      for (std::size_t j = 0; j < 6; ++j) {
        if (!row[j].is_number())
          throw std::invalid_argument("linear path " + key + ": a value is not a number");
        q[j] = row[j].get<double>();
      }
      path.push_back(q);
    }
  }
  return out;
}

WindowRunActions::WindowRunActions(gui::MotorControlGUI& mw, RunActionsOptions options)
    : mw_(mw), options_(std::move(options)) {
  // Only the hooks the caller left empty are filled in here. The steady clock keeps a change of
  // the system time from moving the teaching deadlines.
  if (!options_.monotonic_s) {
    options_.monotonic_s = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!options_.make_program) {
    options_.make_program = [](std::shared_ptr<valdris::Controller> c, const execution::Json& program,
                               bool loop, execution::LinearPaths paths) -> std::unique_ptr<ExecutorThread> {
      // No Qt parent is given, because the unique_ptr owns the thread object and a parent would
      // delete it a second time.
      return std::make_unique<ProgramExecutor>(std::move(c), program, nullptr, loop, std::move(paths));
    };
  }
  if (!options_.make_teach) {
    options_.make_teach = [](std::shared_ptr<valdris::Controller> c, tm::Rows rows,
                             execution::TeachOptions o) -> std::unique_ptr<ExecutorThread> {
      return std::make_unique<TeachExecutor>(std::move(c), std::move(rows), std::move(o));
    };
  }
  if (!options_.manual_move_end_ms) {
    options_.manual_move_end_ms = [](double duration_s) {
      // Rounds up so the timer never fires before the move's planned end: 2.0004 s gives 2001 ms
      // plus the settling time. The cap of one hour, 3,600,000 ms, keeps a huge duration from
      // overflowing the int.
      return static_cast<int>(std::ceil(std::min(duration_s, 3600.0) * 1000.0)) + MANUAL_MOVE_SETTLE_MS;
    };
  }
  manual_end_ = new QTimer(this);
  manual_end_->setSingleShot(true);
  connect(manual_end_, &QTimer::timeout, this, [this] { end_manual_move(); });
  settle_timer_ = new QTimer(this);
  settle_timer_->setSingleShot(true);
  connect(settle_timer_, &QTimer::timeout, this, [this] { settle_read(); });
  if (!options_.make_reader) {
    options_.make_reader = [](gui::MotorControlGUI& w) -> std::unique_ptr<TeachReader> {
      // The control server is looked up at each call, since it may not exist yet when this object
      // is built; a null reader makes start_teach refuse.
      std::shared_ptr<server::ControlServer> server = w.server().control_server();
      if (!server) return nullptr;
      return std::make_unique<TeachReader>(std::move(server));
    };
  }
}

WindowRunActions::~WindowRunActions() {
  if (reader_) reader_->stop(0);
  if (executor_) executor_->request_stop();
  // Each executor's destructor waits for its thread.
  executor_.reset();
  // An executor that Qt has already deleted reads as null through its QPointer, and deleting null
  // does nothing. Those left are deleted here, which waits for their threads.
  for (const auto& ex : retired_) delete ex.data();
  reader_.reset();
}

// ---------------------------------------------------------------- messages

void WindowRunActions::log(const std::string& line) const { print_line(line); }

void WindowRunActions::log_viz(const std::string& key, const ordered_json& values) const {
  log(std::string(translations::VIZ_LOG) + mw_._(key, nullptr, values));
}

// The page may be absent: here, in toast and in push_state the message is then dropped and the run
// goes on.
void WindowRunActions::send_progress(const ordered_json& message) {
  if (page_) page_->exec_progress(message);
}

void WindowRunActions::toast(const std::string& level, const std::string& message) {
  if (page_) page_->toast(level, message);
}

void WindowRunActions::push_state(const ordered_json& joints, const ordered_json& tcp,
                                  const ordered_json& motion) {
  if (page_) page_->push_state(joints, tcp, motion);
}

// ---------------------------------------------------------------- controls

void WindowRunActions::lock_controls(bool locked) {
  for (QWidget* w : std::initializer_list<QWidget*>{mw_.apply_btn, mw_.restore_btn, mw_.gripper_btn,
                                                    mw_.servo_slider, mw_.stop_btn, mw_.start_btn})
    if (w) w->setEnabled(!locked);
  if (mw_.act_test) mw_.act_test->setEnabled(!locked);
  // Unlocking has just enabled both buttons, so they are set again from is_running: while it is
  // true, Stop is usable and Start is not.
  if (!locked) {
    if (mw_.start_btn) mw_.start_btn->setEnabled(!mw_.is_running);
    if (mw_.stop_btn) mw_.stop_btn->setEnabled(mw_.is_running);
  }
}

// ---------------------------------------------------------------- runs

void WindowRunActions::execute_program(const ordered_json& program, bool loop, const std::string& source,
                                       const std::optional<ordered_json>& linear_paths) {
  // Sends the refusal as an error message carrying the source of the request. It is used only
  // before start_execution, so there is no state to undo.
  auto refuse = [&](const std::string& why) {
    ordered_json m = progress_message("error", -1, 0, why);
    m["source"] = source;
    send_progress(m);
  };
  if (executing_ || teaching_) return refuse("busy");
  gui::ServerLink& link = mw_.server();
  const auto controller = link.controller();
  if (!link.is_ready() || !controller) return refuse(mw_._("viz_run_need_server"));
  const ordered_json* waypoints =
      program.is_object() && program.contains("waypoints") ? &program["waypoints"] : nullptr;
  if (!waypoints || !waypoints->is_array() || waypoints->empty()) return;
  std::unique_ptr<ExecutorThread> ex;
  // Both the parsing of the linear paths and the building of the executor may throw. The controls
  // are not locked yet, so a refusal is all that is needed.
  try {
    ex = options_.make_program(
        controller, program, loop,
        linear_paths ? linear_paths_from_json(*linear_paths) : execution::LinearPaths{});
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  log(mw_._("log_apply_angles", nullptr,
            {{"angles", "program (" + std::to_string(waypoints->size()) + " waypoints)"}}));
  start_execution(source, std::move(ex));
}

void WindowRunActions::play_teach(const ordered_json& request) {
  if (executing_ || teaching_) return toast("warn", "busy_executing");
  gui::ServerLink& link = mw_.server();
  const auto controller = link.controller();
  if (!link.is_ready() || !controller) return toast("error", mw_._("viz_run_need_server"));
  if (link.is_emergency_stopped()) return toast("error", "estop");
  execution::PlayCheck check = execution::check_play_request(request);
  if (!check.plan) return toast("error", check.error);
  execution::PlayPlan& plan = *check.plan;
  // Too high a speed does not refuse the playback: it runs at plan.speed, and the user is told
  // both the asked speed and the cap.
  if (plan.capped) {
    const ordered_json values = {{"speed", execution::fixed2(plan.asked_speed)},
                                 {"cap", execution::fixed2(plan.cap)}};
    log_viz("log_viz_speed_capped", values);
    toast("warn", mw_._("viz_teach_speed_capped", nullptr, values));
  }
  execution::TeachOptions o;
  o.hz = plan.hz;
  o.speed = plan.speed;
  o.actions = plan.actions;
  o.loop = plan.loop;
  // Counted now because the rows are moved into the executor below, while the log line still needs
  // their number. The actions are copied for the same reason.
  const std::size_t n = plan.rows.size();
  std::unique_ptr<ExecutorThread> ex;
  try {
    ex = options_.make_teach(controller, std::move(plan.rows), std::move(o));
  } catch (const std::exception& e) {
    return toast("error", e.what());
  }
  start_execution("teach", std::move(ex));
  std::string line = std::string(translations::VIZ_LOG) +
                     mw_._("log_viz_teach_play", nullptr,
                           {{"n", n}, {"speed", plan.speed}, {"cap", execution::fixed2(plan.cap)}});
  if (!plan.actions.empty()) line += mw_._("log_viz_teach_play_acts", nullptr, {{"n", plan.actions.size()}});
  if (plan.loop) line += mw_._("log_viz_teach_play_loop");
  log(line);
}

// Takes ownership of a built executor and starts it. The order matters: the flag and the lock come
// first, executor_ is set before the handlers that compare against it, and the thread starts last
// so that no signal is emitted before it is connected.
void WindowRunActions::start_execution(const std::string& source, std::unique_ptr<ExecutorThread> executor) {
  executing_ = true;
  exec_source_ = source;
  lock_controls(true);
  push_state();
  executor_ = std::move(executor);
  ExecutorThread* ex = executor_.get();
  // Each signal counts only while its executor is the current one; nothing
  // thrown leaves a handler.
  auto current = [this, ex](const char* where, const std::function<void()>& body) {
    // Disconnecting does not take back calls already queued to this object, so a late signal of an
    // ended run can still arrive here. By then executor_ is empty or holds another run, and the
    // call is dropped.
    if (ex != executor_.get()) return;
    try {
      body();
    } catch (const std::exception& e) {
      log(std::string(translations::VIZ_LOG) + where + ": " + e.what());
    }
  };
  connect(ex, &ExecutorThread::progress, this,
          [current, this](const QString& t) { current("progress", [&] { on_progress(t); }); });
  connect(ex, &ExecutorThread::finished_ok, this,
          [current, this] { current("finished", [&] { on_finished(); }); });
  connect(ex, &ExecutorThread::failed, this,
          [current, this](const QString& e) { current("failed", [&] { on_failed(e); }); });
  connect(ex, &ExecutorThread::stopped, this, [current, this] { current("stopped", [&] { on_stopped(); }); });
  ex->start();
}

// Stops the arm through the emergency stop and then asks the executor to end. Nothing is cleaned
// up here: that waits for the terminal signal, which leads to end_with.
void WindowRunActions::stop_execution() {
  if (!executor_) return;
  mw_._mute_estop_spam = true;
  gui::ServerLink& link = mw_.server();
  if (link.is_ready() && !link.is_emergency_stopped()) {
    // Set only when this call raises the emergency stop. One that was active before leaves the
    // flag alone, so recover_after_stop will not lift a stop it does not own.
    estop_by_stop_ = true;
    link.set_emergency_stop(true);
    log_viz("log_viz_stop_estop");
  }
  executor_->request_stop();
}

// Passes an executor's JSON message on to the page with the run's source added, and logs the steps
// worth keeping. Text that is not a JSON object is dropped.
void WindowRunActions::on_progress(const QString& text) {
  ordered_json m;
  try {
    m = ordered_json::parse(text.toStdString());
  } catch (const std::exception&) {
    return;
  }
  if (!m.is_object()) return;
  m["source"] = exec_source_;
  send_progress(m);
  const std::string state = m.value("state", "");
  // A missing or non-numeric time is logged as zero instead of throwing.
  auto two = [&](const char* key) {
    return execution::fixed2(m.contains(key) && m[key].is_number() ? m[key].get<double>() : 0.0);
  };
  if (state == "finished" && exec_source_ == "teach") {
    log_viz("log_viz_teach_done", {{"planned", two("planned_s")}, {"actual", two("elapsed_s")}});
  } else if (state == "running" && m.contains("index") && m["index"].is_number() &&
             m["index"].get<double>() >= 0) {
    // The index counts from 0 and the log from 1, so index 0 is logged as waypoint 1. Negative
    // indexes, which belong to no waypoint, were filtered out above.
    log_viz("log_viz_waypoint", {{"i", m["index"].get<long long>() + 1},
                                 {"n", m.value("total", ordered_json())},
                                 {"msg", m.value("message", "")}});
  }
}

void WindowRunActions::on_finished() { end_with(progress_message("finished", -1, 0, "done")); }

void WindowRunActions::on_failed(const QString& error) {
  const std::string text = error.toStdString();
  log_viz("log_viz_program_failed", {{"err", text}});
  end_with(progress_message("error", -1, 0, text));
}

void WindowRunActions::on_stopped() { end_with(progress_message("stopped", -1, 0, "stopped")); }

// The common end of finished, failed and stopped runs. The arm's position is shown first, then the
// terminal message goes out, and the window is unlocked last; the two guarded blocks keep an error
// in one step from skipping the next.
void WindowRunActions::end_with(const ordered_json& message) {
  // The execution ends whatever the recovery or the page does.
  std::optional<gui::JointList> shown;
  try {
    // The page asks for the flange pose of these angles itself, as after "Read robot".
    shown = recover_after_stop();
    if (shown)
      push_state(rounded_list(*shown, 2));
    else
      shown = show_arm_angles();
  } catch (const std::exception& e) {
    log(std::string(translations::VIZ_LOG) + "end of run: " + e.what());
  }
  // The last point sent may still be under way: the page follows the arm
  // until it stands.
  follow_arm_to_rest(shown);
  try {
    ordered_json m = message;
    m["source"] = exec_source_;
    send_progress(m);
  } catch (const std::exception& e) {
    log(std::string(translations::VIZ_LOG) + "end of run: " + e.what());
  }
  end_execution();
}

// Lifts the emergency stop that stop_execution raised and returns the angles read afterwards.
// Empty means there was no such stop, the link was not ready, or no angles could be had; end_with
// then tries a plain read.
std::optional<gui::JointList> WindowRunActions::recover_after_stop() {
  if (!estop_by_stop_) return std::nullopt;
  // Cleared before anything can fail, so the permission to lift a stop is used at most once and
  // never carries over to a later run.
  estop_by_stop_ = false;
  gui::ServerLink& link = mw_.server();
  if (!link.is_ready()) return std::nullopt;
  std::optional<gui::JointList> angles;
  try {
    link.set_emergency_stop(false);
    if (mw_.emg_btn) mw_.emg_btn->setText(mw_.q_("btn_emg"));
    // The button's own record of the stop follows too.
    mw_.watch_emergency();
    angles = link.read_motor_angles();
    if (angles)
      log_viz("log_viz_stop_recovered", {{"angles", rounded_list(*angles, 2)}});
    else
      log_viz("log_viz_stop_recovered_noangle");
  } catch (const std::exception& e) {
    log_viz("log_viz_stop_recover_failed", {{"err", e.what()}});
  }
  push_state();
  return angles;
}

// Gives up the current executor without blocking the GUI thread: its destructor waits for the
// thread, so the object is handed to retired_ and deleted once the thread has finished.
void WindowRunActions::end_execution() {
  executing_ = false;
  if (ExecutorThread* ex = executor_.release()) {
    disconnect(ex, nullptr, this, nullptr);
    // Released once its thread has returned (the terminal signal came
    // queued, so the thread may still be on its way out).
    connect(ex, &QThread::finished, ex, &QObject::deleteLater);
    // If the thread finished before the connection above was made, its signal has been missed and
    // nothing else would delete the object. Asking twice is harmless, as Qt deletes it once.
    if (ex->isFinished()) ex->deleteLater();
    // Drops the entries whose executors Qt has deleted since, so the list does not grow with every
    // run.
    std::erase_if(retired_, [](const QPointer<ExecutorThread>& p) { return p.isNull(); });
    retired_.emplace_back(ex);
  }
  mw_._mute_estop_spam = false;
  mw_._eat_blank_write = false;
  lock_controls(false);
  push_state();
}

std::optional<gui::JointList> WindowRunActions::read_arm() const {
  gui::ServerLink& link = mw_.server();
  if (!link.is_ready()) return std::nullopt;
  std::optional<gui::JointList> angles = link.read_motor_angles();
  // One NaN or infinite angle discards the whole reading, so callers get either finite angles
  // throughout or nothing.
  if (!angles || !std::all_of(angles->begin(), angles->end(), [](double a) { return std::isfinite(a); }))
    return std::nullopt;
  return angles;
}

// Returns what it pushed, so that follow_arm_to_rest can compare its first read with what the page
// already shows.
std::optional<gui::JointList> WindowRunActions::show_arm_angles() {
  std::optional<gui::JointList> angles = read_arm();
  if (angles) push_state(rounded_list(*angles, 2));
  return angles;
}

// Starts a bounded series of reads. Starting a running timer restarts it, so a newer call replaces
// an older series; an empty `shown` only means the first read has nothing to agree with.
void WindowRunActions::follow_arm_to_rest(std::optional<gui::JointList> shown) {
  settle_prev_ = std::move(shown);
  settle_left_ = SETTLE_READS;
  settle_timer_->start(SETTLE_READ_MS);
}

// One step of the series, which rearms its own single-shot timer. It ends when the arm stands
// still, a read fails, the reads run out, or a run or teaching takes over.
void WindowRunActions::settle_read() {
  // A run or teaching that began meanwhile shows the arm itself.
  if (executing_ || teaching_ || settle_left_ <= 0) {
    settle_left_ = 0;
    return;
  }
  --settle_left_;
  std::optional<gui::JointList> angles;
  try {
    angles = read_arm();
  } catch (const std::exception& e) {
    log(mw_._("log_status_error", nullptr, {{"error", e.what()}}));
  }
  if (!angles) {
    settle_left_ = 0;
    return;
  }
  // Still means that every joint is within SETTLE_AGREE_DEG of the previous read. With a tolerance
  // below 4, a joint shown at 10 degrees and then read twice at 14 is pushed once, and the second
  // read ends the series.
  const bool still = settle_prev_ && std::ranges::equal(*angles, *settle_prev_, [](double a, double b) {
                       return std::abs(a - b) <= SETTLE_AGREE_DEG;
                     });
  if (!settle_prev_ || !still) push_state(rounded_list(*angles, 2));
  settle_prev_ = std::move(angles);
  if (still) settle_left_ = 0;
  if (settle_left_ > 0) settle_timer_->start(SETTLE_READ_MS);
}

void WindowRunActions::notify_motion(const gui::JointList& angles, double duration_s) {
  // Written as a negated comparison so that NaN is refused along with zero and negative durations.
  if (!(duration_s > 0) || !std::isfinite(duration_s)) return;
  // The page animates towards the new target, not an older motion's reads.
  settle_left_ = 0;
  settle_timer_->stop();
  push_state(nullptr, nullptr, {{"target_joints_deg", angles}, {"duration_s", duration_s}});
  // The page animates towards the target; where the arm really ends up is
  // read once the move is over.
  manual_pending_ = true;
  // A second move restarts the timer, so only the latest one gets its closing read. The lower
  // bound guards against a negative result from a caller's own hook.
  manual_end_->start(std::max(0, options_.manual_move_end_ms(duration_s)));
}

// Reached from the timer or from an emergency stop, whichever comes first; the pending flag makes
// the other one do nothing.
void WindowRunActions::end_manual_move() {
  if (!manual_pending_) return;
  manual_pending_ = false;
  manual_end_->stop();
  // A run or teaching that began meanwhile shows the arm itself.
  if (executing_ || teaching_) return;
  std::optional<gui::JointList> shown;
  try {
    shown = show_arm_angles();
  } catch (const std::exception& e) {
    log(mw_._("log_status_error", nullptr, {{"error", e.what()}}));
    return;
  }
  // A move planned from a start the arm was not at may still be under way.
  follow_arm_to_rest(std::move(shown));
}

void WindowRunActions::emergency_changed(bool active) {
  // A stop ends a manual move where the arm halted.
  if (active) end_manual_move();
}

// ---------------------------------------------------------------- teaching

void WindowRunActions::start_teach(const std::string& mode, double duration_s) {
  // Requests made while any tab but the second is current are ignored without a message.
  if (!mw_.tabs || mw_.tabs->currentIndex() != 1) return;
  if (teaching_ || executing_) return toast("warn", "busy_executing");
  gui::ServerLink& link = mw_.server();
  const auto controller = link.controller();
  if (!link.is_ready() || !controller) return toast("error", mw_._("viz_run_need_server"));
  if (link.is_emergency_stopped()) return toast("error", "estop");
  // The reader is obtained before free mode is switched on, so a missing server cannot leave the
  // arm in free mode with no session to end it.
  std::unique_ptr<TeachReader> reader = options_.make_reader(mw_);
  if (!reader) return toast("error", mw_._("viz_run_need_server"));
  try {
    // Refused only under the emergency stop.
    if (!controller->set_free_mode(1)) return toast("error", "estop");
  } catch (const std::exception& e) {
    return toast("error", e.what());
  }
  teaching_ = true;
  // Any mode other than the two known ones falls back to "point".
  teach_mode_ = mode == "record" || mode == "point" ? mode : "point";
  buffer_.clear();
  limit_reported_ = false;
  teach_last_.reset();
  teach_points_ = 0;
  teach_seq_ = 0;
  reader_ = std::move(reader);
  // Samples carry times of the reader's clock, so the start is taken from that clock too. The
  // deadlines below use now() instead, and the two must not be mixed.
  teach_start_ = reader_->clock().seconds();
  reader_->start();
  const double dur = execution::teach_duration(duration_s);
  teach_idle_s_ = execution::teach_limit_s(duration_s);
  teach_deadline_ = now() + teach_idle_s_;
  // Dated back by one interval so that the first tick sends the teaching state at once.
  teach_last_push_ = now() - execution::TEACH_STATE_EVERY_S;
  try {
    if (page_) page_->focus_view();
  } catch (const std::exception&) {
  }
  log_viz("log_viz_teach_start", {{"mode", teach_mode_}, {"dur", dur}});
  mw_._apply_refresh_gate();
}

// One polling step of a session: it takes over the newest sample, reports the state at intervals
// and checks the deadline. The emergency stop is checked first, so no sample is taken under it.
void WindowRunActions::teach_tick() {
  if (!teaching_) return;
  if (mw_.server().is_emergency_stopped()) return stop_teach("estop");
  // latest() may return the same sample on several ticks; its sequence number keeps it from being
  // pushed or recorded twice. The count starts at 0, so a sample numbered 0 would pass as already
  // seen.
  if (const auto s = reader_ ? reader_->latest() : std::nullopt; s && s->seq != teach_seq_) {
    teach_seq_ = s->seq;
    teach_last_ = s;
    push_state(ordered_json(s->joints), tcp_json(s->tcp),
               {{"live", true}, {"read_hz", round_to(reader_->rate_hz(), 1)}, {"drops", reader_->drops()}});
    if (teach_mode_ == "record") {
      // Timed by the reader's read, not by this tick.
      buffer_.add(s->t - teach_start_, s->joints);
      // A full buffer does not end the session. The flag limits the warning to one, and stop_teach
      // passes the fact on to the processing.
      if (buffer_.full() && !limit_reported_) {
        limit_reported_ = true;
        toast("warn", mw_._("viz_teach_sample_limit", nullptr, {{"max", execution::TEACH_MAX_SAMPLES}}));
      }
    }
  }
  const double t = now();
  if (t - teach_last_push_ >= execution::TEACH_STATE_EVERY_S) {
    teach_last_push_ = t;
    const bool record = teach_mode_ == "record";
    if (page_)
      page_->teach_state(execution::teach_state_message(true, teach_mode_, teach_deadline_ - t,
                                                        record ? buffer_.size() : teach_points_,
                                                        buffer_.over_joints()));
  }
  // Checked last, because stop_teach clears the state used above. Without new points this is the
  // session's full length; in point mode each recorded point moves the deadline.
  if (t >= teach_deadline_) stop_teach("timeout");
}

// Records the newest sample taken by teach_tick, not a fresh read. The answer goes to the page in
// every case with the same four keys; on refusal, error holds a code and the pose stays null.
void WindowRunActions::record_teach_point() {
  ordered_json answer = {{"ok", false}, {"joints_deg", nullptr}, {"tcp", nullptr}, {"error", nullptr}};
  if (!teaching_ || teach_mode_ != "point") {
    answer["error"] = "not_teaching";
  } else if (!teach_last_) {
    answer["error"] = "no_sample";
  } else {
    answer["ok"] = true;
    answer["joints_deg"] = teach_last_->joints;
    answer["tcp"] = tcp_json(teach_last_->tcp);
    ++teach_points_;
    // The limit counts from the last point: with 60 s, a point taken at 50 s moves the end to 110
    // s.
    teach_deadline_ = now() + teach_idle_s_;
    log_viz("log_viz_teach_point", {{"n", teach_points_}, {"angles", rounded_list(teach_last_->joints, 2)}});
  }
  if (page_) page_->teach_point(answer);
}

// Returns the error text, or nothing on success or when there is no controller. Exceptions from
// the controller are turned into text so that stop_teach can finish its work.
std::optional<std::string> WindowRunActions::leave_free_mode() {
  const auto controller = mw_.server().controller();
  if (!controller) return std::nullopt;
  std::optional<std::string> error;
  try {
    if (!controller->set_free_mode(0)) error = mw_._("err_free_mode_refused");
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) log(mw_._("log_status_error", nullptr, {{"error", *error}}));
  return error;
}

void WindowRunActions::stop_teach(const std::string& reason) {
  if (!teaching_) return;
  // Cleared first, so a further tick or stop request returns at once.
  teaching_ = false;
  const std::vector<tm::Sample> samples = buffer_.samples();
  // Read before the buffer is cleared, as are the samples; afterwards the recording's size and
  // whether it hit the limit would be lost.
  const bool hit_limit = buffer_.full();
  buffer_.clear();
  const std::string mode = teach_mode_;
  teach_mode_.clear();
  // The reader is moved into a local, stopped while its counters can still be logged, and
  // destroyed at the end of the block, before free mode is left.
  if (std::unique_ptr<TeachReader> reader = std::move(reader_)) {
    reader->stop(1500);
    log_viz("log_viz_teach_reader", {{"reads", reader->reads()}, {"drops", reader->drops()}});
  }
  teach_seq_ = 0;
  const std::optional<std::string> free_error = leave_free_mode();
  log_viz("log_viz_teach_stop", {{"reason", reason}, {"n", samples.size()}});
  // Only point mode reports a count here; a recording is described by its own message below.
  const std::size_t count = mode == "point" ? teach_points_ : 0;
  teach_points_ = 0;
  teach_last_.reset();
  if (page_)
    page_->teach_state(execution::teach_state_message(false, nullptr, 0.0, count, ordered_json::array()));
  if (mode == "record") {
    const execution::ProcessedRecording done = execution::process_recording(samples, reason, hit_limit);
    for (const auto& line : done.log) log_viz(line.key, line.values);
    if (page_) page_->teach_recorded(done.message);
  }
  // The toasts name the reason in the window's language; the log keeps its code.
  const std::string reason_key = "viz_teach_reason_" + reason;
  // A lookup that gives back the key itself found no translation, so the plain reason code is
  // shown instead.
  std::string why = mw_._(reason_key);
  if (why == reason_key) why = reason;
  // A failure to leave free mode replaces the usual closing message, because the arm may still be
  // in that mode. A recording has already gone to the page by then and is not lost.
  if (free_error)
    toast("error", mw_._("viz_teach_free_off_failed", nullptr, {{"reason", why}, {"err", *free_error}}));
  else if (mode == "record")
    toast("info", mw_._("viz_teach_done_record", nullptr, {{"reason", why}}));
  else
    toast("info", mw_._("viz_teach_done", nullptr, {{"count", count}, {"reason", why}}));
  mw_._apply_refresh_gate();
}

}  // namespace quorvel::runs

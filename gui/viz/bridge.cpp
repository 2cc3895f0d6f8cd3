/*
 * Carries JSON text between the page and the robot side. A slot parses the page's request, then
 * answers from the models, calls the window or submits a job to the worker, whose results return
 * through on_worker_result by the same kind string. Replies leave as signals holding JSON text.
 * move_to and run_motion reach execute_program only after their waypoints pass the refusal check.
 * The robot description, the tool descriptions and workspace answers are kept for later requests,
 * and shutdown takes the worker away before it stops it.
 */
#include "gui/viz/bridge.h"

#include <QTimer>
#include <cmath>
#include <exception>

#include "common/console.h"
#include "common/json_text.h"
#include "common/json_values.h"
#include "common/placeholders.h"
#include "common/rounding.h"
#include "foundation/translations.h"
#include "gui/prompter.h"

namespace quorvel::viz {

namespace tr = quorvel::translations;
using gui::PromptButton;
using gui::Question;

namespace {

// The bound in milliseconds that shutdown passes to the worker's stop.
constexpr int WORKER_STOP_WAIT_MS = 3000;

// A key's text, with the placeholders filled; the text as stored when a
// field has no value.
std::string filled(std::string_view text, const Json& values) {
  try {
    return fill_placeholders(text, values);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

// A value of another type counts as missing: {"mode": 5} read with the fallback "point" gives
// "point".
std::string str_or(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

VizBridge::VizBridge(VizBridgeOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The starting key is that of a scene with empty targets and motions.
  saved_key_ = options_.scenes->key(Json{{"targets", Json::array()}, {"motions", Json::array()}});
  autosave_timer_ = new QTimer(this);
  autosave_timer_->setInterval(options_.autosave_interval_ms);
  connect(autosave_timer_, &QTimer::timeout, this, [this] { autosave_tick(); });
  autosave_timer_->start();
  // Made last because the factory receives this bridge: the options, the key and the timer are in
  // place by then.
  if (options_.make_worker) worker_ = options_.make_worker(*this);
}

// Stops the worker while the members it may report to still exist; does nothing if shutdown
// already ran.
VizBridge::~VizBridge() { shutdown(); }

// ---------------------------------------------------------------- helpers

QString VizBridge::text_of(const Json& message) {
  try {
    return QString::fromStdString(write_json(message, JsonTextStyle{-1, false, -1}));
  } catch (const std::exception&) {
    // Text that is not UTF-8 (from a model or the page): escape what can be.
    return QString::fromStdString(message.dump(-1, ' ', true, Json::error_handler_t::replace));
  }
}

void VizBridge::log(const std::string& line) const {
  const std::string full = std::string(tr::VIZ_LOG) + line;
  if (options_.log)
    options_.log(full);
  else
    print_line(full);
}

void VizBridge::log_key(const char* key, const Json& values) { log(tr::tr(key, values)); }

// Asks the window for its language at each call, so the text follows a change of language. log_key
// passes no language and leaves that choice to tr::tr.
std::string VizBridge::window_text(const char* key, const Json& values) const {
  return filled(tr::text(options_.window->lang(), key), values);
}

// An empty result means the failure is already logged under the slot's name, so callers just
// return; the page gets no reply from here.
std::optional<Json> VizBridge::request_or_log(const QString& text, const char* slot) {
  std::string error;
  auto request = workspace::parse_request(text.toStdString(), &error);
  if (!request) log(std::string(slot) + ": " + error);
  return request;
}

// As request_or_log, but the line comes from the text table, with the parse error in its "err"
// field.
std::optional<Json> VizBridge::request_or_log_key(const QString& text, const char* key) {
  std::string error;
  auto request = workspace::parse_request(text.toStdString(), &error);
  if (!request) log_key(key, {{"err", error}});
  return request;
}

// worker_ is null from the start of shutdown, so a page call that comes later is dropped here and
// never reaches a stopping worker.
void VizBridge::submit(const std::string& kind, const Json& request) {
  if (worker_) worker_->submit(kind, request);
}

// ---------------------------------------------------------------- host side

Json VizBridge::state_message(const Json& joints_deg, const Json& tcp, const Json& motion) const {
  BridgeWindow& w = *options_.window;
  bool estop = false;
  if (w.has_server()) {
    try {
      estop = w.emergency_stopped();
    } catch (const std::exception&) {
      estop = false;
    }
  }
  // The three arguments go out as given; ready() passes null for all of them because it has no
  // reading to send.
  return {{"joints_deg", joints_deg},        {"tcp", tcp},     {"server_running", w.is_running()},
          {"executing", w.executing()},      {"estop", estop}, {"motion", motion},
          {"ts", workspace::epoch_seconds()}};
}

Json VizBridge::locale_message() const {
  const std::string lang = options_.window->lang();
  return {{"lang", lang}, {"strings", tr::page_texts(lang)}};
}

void VizBridge::push_state(const Json& joints_deg, const Json& tcp, const Json& motion) {
  emit sig_state(text_of(state_message(joints_deg, tcp, motion)));
}

// The argument is not used: locale_message asks the window, so the window must have switched its
// language before this call.
void VizBridge::push_locale(const std::string&) { emit sig_locale(text_of(locale_message())); }

void VizBridge::emit_teach_state(const Json& state) { emit sig_teach_state(text_of(state)); }
void VizBridge::emit_teach_point(const Json& point) { emit sig_teach_point(text_of(point)); }
void VizBridge::emit_teach_recorded(const Json& recorded) { emit sig_teach_recorded(text_of(recorded)); }
void VizBridge::emit_exec_progress(const Json& progress) { emit sig_exec_progress(text_of(progress)); }

void VizBridge::toast(const std::string& level, const std::string& message,
                      const std::optional<std::string>& id, std::optional<bool> sticky,
                      const std::optional<Json>& progress, const std::optional<std::string>& sub) {
  emit sig_toast(text_of(workspace::toast_message(level, message, id, sticky, progress, sub)));
}

// Uses the same signal as toast, so a toast and its dismissal reach the page's side in the order
// they were sent.
void VizBridge::toast_dismiss(const std::string& id) {
  emit sig_toast(text_of(workspace::toast_dismissal(id)));
}

// Logs before the box opens, so the line is written whatever happens to the box.
void VizBridge::warn(const std::string& message) {
  log(message);
  options_.prompter->inform(options_.window->dialog_parent(), Question::Icon::warning,
                            QString::fromStdString(window_text("viz_io_error_title")),
                            QString::fromStdString(message));
}

void VizBridge::shutdown() {
  if (!worker_) return;
  // Moved out before the stop, so worker_ is already null while stop runs: a second shutdown
  // returns at once and submit does nothing. The local then destroys the worker at the end of this
  // function.
  auto worker = std::move(worker_);
  try {
    worker->stop(WORKER_STOP_WAIT_MS);
  } catch (const std::exception& e) {
    log(std::string("worker stop: ") + e.what());
  }
}

// The kinds must match those the slots submit; a result of another kind is dropped. The text is
// passed on as the worker wrote it.
void VizBridge::on_worker_result(const std::string& kind, const std::string& text) {
  const QString q = QString::fromStdString(text);
  if (kind == "ik") {
    emit sig_ik_result(q);
  } else if (kind == "fk") {
    emit sig_fk_result(q);
  } else if (kind == "linear_path") {
    emit sig_linear_path(q);
  } else if (kind == "workspace") {
    // Parsed only to fill the cache that request_workspace looks in. With exceptions off, bad text
    // gives a discarded value that is not stored, and the page still receives the text.
    const Json answer = Json::parse(text, nullptr, false);
    if (!answer.is_discarded()) workspace_cache_.store(answer);
    emit sig_workspace(q);
  } else if (kind == "sim_motion") {
    emit sig_sim_program(q);
  }
}

void VizBridge::on_worker_progress(const std::string& kind, const std::string& text) {
  if (kind == "sim_motion") emit sig_calc_progress(QString::fromStdString(text));
}

// ---------------------------------------------------------------- page slots

void VizBridge::ready() {
  try {
    // Loaded on the first successful call and reused when the page reports ready again; a failed
    // load leaves it empty, so the next call tries again.
    if (!robot_desc_) robot_desc_ = options_.models->robot_description();
    // A copy, because the default position is read anew at each call and must not end up in the
    // cached description.
    Json robot = *robot_desc_;
    robot["default_position_deg"] = options_.models->default_position();
    // Stays null when loading fails: missing preferences are logged but do not keep the page from
    // starting.
    Json prefs = nullptr;
    try {
      prefs = options_.models->load_prefs();
    } catch (const std::exception& e) {
      log(std::string("ui prefs: ") + e.what());
    }
    const Json init = {{"robot", std::move(robot)},
                       {"state", state_message(nullptr, nullptr, nullptr)},
                       {"locale", locale_message()},
                       {"ui_prefs", std::move(prefs)}};
    emit sig_init(text_of(init));
  } catch (const std::exception& e) {
    log(std::string("robot description: ") + e.what());
    return;
  }
  // Runs after sig_init, and not at all when the init message could not be built, so the page has
  // its robot before anything this sends.
  broadcast_where();
}

void VizBridge::js_log(const QString& text) { log(text.toStdString()); }

// Only queues the job: the answer comes later as sig_ik_result. compute_fk and request_linear_path
// work the same way with their own kinds.
void VizBridge::solve_ik(const QString& request) {
  if (auto r = request_or_log(request, "solve_ik")) submit("ik", *r);
}

void VizBridge::compute_fk(const QString& request) {
  if (auto r = request_or_log(request, "compute_fk")) submit("fk", *r);
}

void VizBridge::request_linear_path(const QString& request) {
  if (auto r = request_or_log(request, "request_linear_path")) submit("linear_path", *r);
}

void VizBridge::stop_execution() { options_.window->stop_execution(); }

void VizBridge::start_teach(const QString& request) {
  const auto r = request_or_log(request, "start_teach");
  if (!r) return;
  options_.window->start_teach(str_or(*r, "mode", "point"), workspace::number_or(*r, "duration_s", 30.0));
}

void VizBridge::stop_teach() { options_.window->stop_teach("manual"); }

void VizBridge::record_teach_point() { options_.window->record_teach_point(); }

void VizBridge::play_teach(const QString& request) {
  if (auto r = request_or_log(request, "play_teach")) options_.window->play_teach(*r);
}

// Teach playback is ended by the same window call as a running program.
void VizBridge::stop_teach_play() { options_.window->stop_execution(); }

void VizBridge::request_workspace(const QString& request) {
  const auto r = request_or_log(request, "request_workspace");
  if (!r) return;
  const double key = workspace::tool_key(r->value("tool_z_mm", Json(nullptr)));
  if (auto hit = workspace_cache_.take(key)) {
    // A hit is answered at once, with this request's own req_id put together with the cached
    // fields. A miss goes to the worker, and its answer is cached on the way back.
    Json answer = {{"req_id", workspace::req_id_of(*r)}, {"ok", true}};
    for (auto& [k, v] : hit->items()) answer[k] = v;
    emit sig_workspace(text_of(answer));
    return;
  }
  submit("workspace", *r);
}

// All joints or nothing: for readings 10, none, 30 it returns no value, because a list of 10, 30
// would put the third joint's angle in the second joint's place. Only an exception is logged; a
// server that is not ready gives an empty result silently.
std::optional<std::vector<double>> VizBridge::read_angles_quietly() {
  BridgeWindow& w = *options_.window;
  try {
    if (!w.has_server() || !w.server_ready()) return std::nullopt;
    const auto angles = w.read_motor_angles();
    if (!angles) return std::nullopt;
    std::vector<double> out;
    for (const auto& a : *angles) {
      if (!a) return std::nullopt;
      out.push_back(*a);
    }
    return out;
  } catch (const std::exception& e) {
    log_key("log_viz_read_angles_failed", {{"err", e.what()}});
    return std::nullopt;
  }
}

// Each path ends in one sig_robot_pose, so the page always learns the outcome. Unlike
// read_angles_quietly it reports why there is no pose, and a request that cannot be parsed is
// answered with a null req_id.
void VizBridge::read_robot_pose(const QString& request) {
  const auto r = workspace::parse_request(request.toStdString());
  Json answer = {{"req_id", r ? workspace::req_id_of(*r) : Json(nullptr)},
                 {"ok", false},
                 {"joints_deg", nullptr},
                 {"error", nullptr}};
  BridgeWindow& w = *options_.window;
  if (!r) {
    answer["error"] = "bad request";
  } else if (w.executing() || w.teaching()) {
    answer["error"] = "busy";
  } else {
    try {
      if (!w.has_server() || !w.server_ready()) {
        answer["error"] = "not_ready";
      } else {
        const auto angles = w.read_motor_angles();
        Json joints = Json::array();
        // An empty list counts as a failed read too. For readings 10, none, 30 the loop collects
        // 10 and 30 but clears complete, so joints_deg stays null and the partial list is thrown
        // away.
        bool complete = angles.has_value() && !angles->empty();
        if (angles)
          for (const auto& a : *angles) {
            if (!a)
              complete = false;
            else
              joints.push_back(*a);
          }
        if (!complete) {
          answer["error"] = "read_failed";
        } else {
          answer["ok"] = true;
          answer["joints_deg"] = std::move(joints);
        }
      }
    } catch (const std::exception& e) {
      answer["error"] = e.what();
    }
  }
  emit sig_robot_pose(text_of(answer));
}

Json VizBridge::tool_reply(const Json& request, bool gripper) {
  Json answer = {
      {"req_id", workspace::req_id_of(request)}, {"ok", false}, {"desc", nullptr}, {"error", nullptr}};
  if (gripper) answer["mount_yaw_deg"] = workspace::DEFAULT_MOUNT_YAW_DEG;
  try {
    // A reference to the member, so the assignment below fills the cache. If the load throws,
    // nothing is assigned and the next request loads again.
    auto& cached = gripper ? gripper_desc_ : suction_desc_;
    if (!cached)
      cached = gripper ? options_.models->gripper_description() : options_.models->suction_description();
    answer["desc"] = *cached;
    // Read at each request and not cached, because save_gripper_mount can change it in between.
    if (gripper) answer["mount_yaw_deg"] = options_.models->load_mount_yaw();
    answer["ok"] = true;
  } catch (const std::exception& e) {
    answer["ok"] = false;
    // desc may already be filled when load_mount_yaw throws, so it is cleared again: a failed
    // reply carries no description.
    answer["desc"] = nullptr;
    answer["error"] = e.what();
    log_key(gripper ? "log_viz_gripper_load_failed" : "log_viz_suction_load_failed", {{"err", e.what()}});
  }
  return answer;
}

void VizBridge::request_gripper(const QString& request) {
  // An unreadable request is treated as an empty object, so the page still gets a reply.
  const Json r = workspace::parse_request(request.toStdString()).value_or(Json::object());
  emit sig_gripper(text_of(tool_reply(r, true)));
}

void VizBridge::request_suction(const QString& request) {
  const Json r = workspace::parse_request(request.toStdString()).value_or(Json::object());
  emit sig_suction(text_of(tool_reply(r, false)));
}

void VizBridge::set_tool_state(const QString& request) {
  const auto r = request_or_log(request, "set_tool_state");
  if (!r) return;
  try {
    // A request without "camera" counts as true, the value set_gripper_state passes for every
    // call.
    const Json camera = r->value("camera", Json(true));
    options_.models->set_tool_state(str_or(*r, "kind", ""), truthy_member(*r, "loaded"),
                                    workspace::number_or(*r, "angle_deg", 0.0),
                                    workspace::number_or(*r, "mount_yaw_deg", 0.0), truthy(camera));
  } catch (const std::exception& e) {
    log(std::string("set_tool_state: ") + e.what());
  }
}

void VizBridge::set_gripper_state(const QString& request) {
  const auto r = request_or_log(request, "set_gripper_state");
  if (!r) return;
  try {
    options_.models->set_tool_state("gripper", truthy_member(*r, "loaded"),
                                    workspace::number_or(*r, "angle_deg", 0.0),
                                    workspace::number_or(*r, "mount_yaw_deg", 0.0), true);
  } catch (const std::exception& e) {
    log(std::string("set_gripper_state: ") + e.what());
  }
}

void VizBridge::save_gripper_mount(const QString& request) {
  const auto r = request_or_log(request, "save_gripper_mount");
  if (!r) return;
  const Json yaw = r->value("yaw_deg", Json(nullptr));
  try {
    const auto value = number_of(yaw, NumberPolicy::page);
    // NaN and infinity are refused before they can be saved. The throw lands in the catch below,
    // so a bad value and a failed save both end in the same warning box.
    if (!value || !std::isfinite(*value)) throw std::invalid_argument("yaw_deg is not a number");
    options_.models->save_mount_yaw(*value);
    log_key("log_viz_mount_yaw_saved", {{"yaw", yaw}});
  } catch (const std::exception& e) {
    warn(window_text("viz_gripper_mount_failed", {{"error", e.what()}}));
  }
}

void VizBridge::save_ui_prefs(const QString& request) {
  const auto r = request_or_log_key(request, "log_viz_prefs_invalid");
  if (!r) return;
  try {
    options_.models->save_prefs(*r);
  } catch (const std::invalid_argument& e) {
    log_key("log_viz_prefs_invalid", {{"err", e.what()}});
  } catch (const std::exception& e) {
    log_key("log_viz_prefs_save_failed", {{"err", e.what()}});
  }
}

void VizBridge::move_to(const QString& request) {
  const auto r = request_or_log(request, "move_to");
  if (!r) return;
  try {
    const Json speed_value = r->value("speed_ratio", Json(nullptr));
    // A missing or null speed takes the default, but a value that is present and not a number is
    // refused before any waypoint is made.
    if (!speed_value.is_null() && !number_of(speed_value, NumberPolicy::page))
      throw std::invalid_argument("speed_ratio is not a number");
    const double speed = workspace::number_or(*r, "speed_ratio", workspace::DEFAULT_SPEED_RATIO);
    std::optional<long long> servo;
    const Json servo_value = r->value("servo_angle", Json(nullptr));
    if (!servo_value.is_null()) {
      const auto v = number_of(servo_value, NumberPolicy::page);
      // The finite check must come before rounding, as NaN and infinity have no integer value.
      if (!v || !std::isfinite(*v)) throw std::invalid_argument("servo_angle is not a number");
      // Ties go to the even neighbour: 22.5 becomes 22 and 23.5 becomes 24.
      servo = round_half_even(*v);
    }
    std::optional<std::string> vacuum;
    const std::string vac = str_or(*r, "vacuum", "");
    // Any other text leaves the vacuum unset and is not an error.
    if (vac == "on" || vac == "off") vacuum = vac;
    const Json joints = r->value("joints_deg", Json(nullptr));
    Json waypoint = options_.models->make_waypoint(joints, speed, servo, vacuum);
    // A one-waypoint program is checked as a run's waypoints are: a bad angle,
    // speed or servo value answers an error and moves nothing.
    if (auto error = options_.models->validate_waypoint(waypoint)) {
      toast("error", *error);
      return;
    }
    if (refused_for_collision(Json::array({waypoint}), false)) return;
    const Json program = options_.models->new_program("move_to", Json::array({waypoint}));
    options_.window->execute_program(program, false, "move_to", std::nullopt);
  } catch (const std::exception& e) {
    toast("error", e.what());
  }
}

// True means the move is refused and the page has already been told, so callers return without a
// message of their own. When the angles cannot be read, the models get an empty start pose and
// decide with that.
bool VizBridge::refused_for_collision(const Json& waypoints, bool loop) {
  const auto refusal =
      options_.models->joint_moves_refusal(waypoints, read_angles_quietly(), loop, options_.window->lang());
  if (!refusal) return false;
  toast("error", *refusal);
  return true;
}

void VizBridge::run_motion(const QString& request) {
  const auto r = request_or_log(request, "run_motion");
  if (!r) return;
  try {
    const auto converted = options_.models->motion_waypoints(r->value("waypoints", Json::array()));
    if (!converted.error.empty()) {
      toast("error", converted.error);
      return;
    }
    // No waypoints and no error: there is nothing to run, and no toast is shown.
    if (converted.list.empty()) return;
    // The check gets the same loop flag as the run below, so both judge the same sequence of
    // moves.
    if (refused_for_collision(converted.list, truthy_member(*r, "loop"))) return;
    const Json program = options_.models->new_program("motion", converted.list);
    options_.window->execute_program(program, truthy_member(*r, "loop"), "motion",
                                     workspace::clean_linear_paths(r->value("linear_paths", Json(nullptr))));
  } catch (const std::exception& e) {
    toast("error", e.what());
  }
}

void VizBridge::request_sim_motion(const QString& request) {
  const auto r = request_or_log(request, "request_sim_motion");
  if (!r) return;
  Json seed = r->value("from_joints_deg", Json(nullptr));
  // The robot's pose replaces from_joints_deg only if it was asked for and every joint could be
  // read; otherwise the page's value stays, or null if it sent none.
  if (truthy_member(*r, "use_robot_pose"))
    if (auto angles = read_angles_quietly()) seed = *angles;
  // The job carries the language along, taken from the window here. Its outcome arrives as
  // sig_sim_program, with sig_calc_progress for progress on the way.
  Json job = {{"req_id", workspace::req_id_of(*r)},
              {"waypoints", r->value("waypoints", Json::array())},
              {"seed_joints_deg", seed},
              {"loop", truthy_member(*r, "loop")},
              {"lang", options_.window->lang()}};
  submit("sim_motion", job);
}

}  // namespace quorvel::viz

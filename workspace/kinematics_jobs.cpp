/*
 * Answers the page's kinematics requests as queued jobs. A request enters through
 * JobQueue::submit; process_next takes it, answers it as dropped if a newer one of its kind has
 * replaced it, and otherwise gives it to a runner such as run_job, which chooses the job function
 * by kind. Answers are JSON objects that carry the request's req_id back; a job that throws is
 * answered with a worker_error, while a kinematic failure comes back as a normal answer with ok
 * false. A simulation passes through three steps: motion_waypoints normalises the page's list,
 * build_segments chains the moves from one end position to the next, and describe_path_failure
 * words a failure.
 */
#include "workspace/kinematics_jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "common/json_values.h"
#include "common/placeholders.h"
#include "common/py_format.h"
#include "common/rounding.h"
#include "documents/doc_values.h"
#include "documents/program_model.h"
#include "foundation/config.h"
#include "foundation/translations.h"

namespace quorvel::workspace {
namespace {

namespace pm = documents::program_model;
using robot_model::KinematicsService;

constexpr double PI = std::numbers::pi;

// A waypoint the simulation and the controller run as a straight line: a
// linear one with its pose; any other is a joint move.
bool is_line(const Json& wp) {
  return documents::is_text(documents::member(wp, "motion"), "linear") &&
         !documents::absent_or_null(documents::member(wp, "pose"));
}

// ---------------------------------------------------------------------------
// Request reading: every key a job reads directly is checked before use.

const Json& required(const Json& request, std::string_view key) {
  // A key that is present with a null value passes. The reference returned points into `request`,
  // which must outlive it.
  if (!request.is_object()) throw RequestError("request must be a JSON object");
  const auto it = request.find(key);
  if (it == request.end()) throw RequestError("request lacks '" + std::string(key) + "'");
  return *it;
}

double finite_number(const Json& v, std::string_view what) {
  // The type is tested first because get<double>() throws the JSON library's own error on a text
  // or null, not a RequestError that names the key.
  if (!v.is_number() || !std::isfinite(v.get<double>())) {
    throw RequestError("'" + std::string(what) + "' must be a finite number, got " + v.dump());
  }
  return v.get<double>();
}

std::vector<double> numbers(const Json& request, std::string_view key, std::size_t n) {
  const Json& v = required(request, key);
  // The exact length is part of the check: six() and the service calls take the result without
  // testing it again.
  if (!v.is_array() || v.size() != n) {
    throw RequestError("'" + std::string(key) + "' must be an array of " + std::to_string(n) + " numbers");
  }
  std::vector<double> out;
  out.reserve(n);
  for (const Json& e : v) out.push_back(finite_number(e, key));
  return out;
}

// The copy has no bound of its own, so `v` must not be longer than Joints; callers pass what
// numbers() has held to 6 entries.
Joints six(const std::vector<double>& v) {
  Joints j{};
  std::copy(v.begin(), v.end(), j.begin());
  return j;
}

bool flag(const Json& request, std::string_view key, bool fallback) {
  const auto it = request.find(key);
  // A null counts as a missing key. Numbers are taken by value (0 is false, 1 or 0.5 is true); a
  // text such as "true" is refused.
  if (it == request.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  throw RequestError("'" + std::string(key) + "' must be a boolean");
}

// A page value "as a number": a number, a boolean or a text holding one.
double as_number(const Json& v, std::string_view what) {
  if (const auto d = number_of(v, NumberPolicy::document); d && std::isfinite(*d)) return *d;
  throw RequestError("'" + std::string(what) + "' must be a finite number, got " + v.dump());
}

Json joints_json(const Joints& j) { return Json(std::vector<double>(j.begin(), j.end())); }
Json vec_json(const Eigen::Vector3d& v) { return Json::array({v[0], v[1], v[2]}); }

// Null when the service has no forward solution; callers put that null into their answer as it is.
Json tcp_of(KinematicsService& service, const Joints& joints) {
  const auto fk = service.fk(joints);
  if (!fk) return nullptr;
  Json tcp = Json::object();
  tcp["xyz_mm"] = vec_json(fk->xyz_mm);
  tcp["euler_xyz_deg"] = vec_json(fk->euler_xyz_deg);
  return tcp;
}

Joints default_position(const JobContext& ctx) {
  if (ctx.default_position) return ctx.default_position();
  return config::load_default_position();
}

// Brings an angle into [-PI, PI), so that two azimuths on either side of the cut at PI differ by a
// small amount: 3*PI/2 becomes -PI/2.
double wrap_pi(double a) { return floor_mod(a + PI, 2 * PI) - PI; }

// ---------------------------------------------------------------------------
// Jobs.

Json ik_job(const Json& req, const JobContext& ctx) {
  // The fields are read before the service is asked whether it is available, so a malformed
  // request throws even when no kinematics can run.
  const Json& req_id = required(req, "req_id");
  const auto xyz = numbers(req, "xyz_mm", 3);
  const auto euler = numbers(req, "euler_xyz_deg", 3);
  const auto seed = numbers(req, "seed_joints_deg", 6);
  const bool check_collision = flag(req, "check_collision", true);
  const bool check_continuity = flag(req, "check_continuity", false);
  Json a = Json::object();
  a["req_id"] = req_id;
  // The answer starts out as a failure; the success branch overwrites it, and the keys are the
  // same either way except for `detail`.
  a["ok"] = false;
  a["joints_deg"] = nullptr;
  a["tcp"] = nullptr;
  if (!ctx.service->available()) {
    a["error"] = "no_dll";
    a["collision_links"] = nullptr;
    return a;
  }
  const auto r = ctx.service->ik_ex(xyz, euler, seed, check_collision, check_continuity);
  if (r.solution) {
    a["ok"] = true;
    a["joints_deg"] = joints_json(*r.solution);
    a["tcp"] = tcp_of(*ctx.service, *r.solution);
    a["error"] = nullptr;
    a["collision_links"] = nullptr;
    return a;
  }
  a["error"] = r.reason ? Json(*r.reason) : Json(nullptr);
  // `links` is lifted out of the info for the page, and the whole info still goes into `detail`.
  // The contains test is needed because [] on a const object must not be used with a key it lacks.
  a["collision_links"] = r.info.is_object() && r.info.contains("links") ? r.info["links"] : Json(nullptr);
  a["detail"] = r.info;
  return a;
}

Json fk_job(const Json& req, const JobContext& ctx) {
  const Json& req_id = required(req, "req_id");
  const auto joints = numbers(req, "joints_deg", 6);
  const bool check_collision = flag(req, "check_collision", false);
  Json a = Json::object();
  a["req_id"] = req_id;
  if (!ctx.service->available()) {
    a["ok"] = false;
    a["tcp"] = nullptr;
    a["error"] = "no_dll";
    a["collision_links"] = nullptr;
    return a;
  }
  a["ok"] = true;
  a["tcp"] = tcp_of(*ctx.service, six(joints));
  a["error"] = nullptr;
  a["collision_links"] = nullptr;
  // A collision does not turn `ok` false here. collision_links stays null both when no check was
  // asked for and when the check found nothing.
  if (check_collision) {
    const auto links = ctx.service->colliding_links(joints);
    if (!links.empty()) a["collision_links"] = links;
  }
  return a;
}

Json linear_path_job(const Json& req, const JobContext& ctx) {
  const Json& req_id = required(req, "req_id");
  const auto from = numbers(req, "from_joints_deg", 6);
  const auto xyz = numbers(req, "xyz_mm", 3);
  const auto euler = numbers(req, "euler_xyz_deg", 3);
  double step = kinematics::DEFAULT_STEP_SIZE_MM;
  // Missing or null takes the default step, while an explicit 0 is refused. motion_waypoints
  // differs: there a 0 also falls back to the default.
  if (const auto it = req.find("step_size_mm"); it != req.end() && !it->is_null()) {
    step = finite_number(*it, "step_size_mm");
    if (step == 0) throw RequestError("'step_size_mm' must not be 0");
  }
  Json a = Json::object();
  a["req_id"] = req_id;
  a["ok"] = false;
  a["path_joints_deg"] = nullptr;
  if (!ctx.service->available()) {
    a["error"] = "no_dll";
    return a;
  }
  const auto r = ctx.service->linear_path_ex(from, xyz, euler, step);
  if (r.path) {
    Json rows = Json::array();
    for (const Joints& row : *r.path) rows.push_back(joints_json(row));
    a["ok"] = true;
    a["path_joints_deg"] = std::move(rows);
    a["error"] = nullptr;
    return a;
  }
  // The page tests `error` for "no_solution"; the line's own reason and
  // where it failed stay in `detail`.
  a["error"] = "no_solution";
  Json detail = Json::object();
  detail["reason"] = r.reason ? Json(*r.reason) : Json(nullptr);
  if (r.info.is_object()) {
    // The info's entries are laid over the object, so a `reason` key among them would replace the
    // one set above.
    for (auto it = r.info.begin(); it != r.info.end(); ++it) detail[it.key()] = it.value();
  }
  a["detail"] = std::move(detail);
  return a;
}

// Samples the radius and height the tool can reach in one vertical half-plane, with the first
// joint held at the default position, and reports separately how far the first joint can turn that
// profile around the base. It costs up to 40 * 36 * 5 = 7200 forward solutions.
Json workspace_job(const Json& req, const JobContext& ctx) {
  const Json& req_id = required(req, "req_id");
  Json a = Json::object();
  a["req_id"] = req_id;
  KinematicsService& svc = *ctx.service;
  if (!svc.available()) {
    a["ok"] = false;
    return a;
  }
  double t = 0.0;
  if (const auto it = req.find("tool_z_mm"); it != req.end() && !it->is_null()) {
    t = as_number(*it, "tool_z_mm");
  }
  // as_number has already refused values that are not finite, so the clamp gets an ordered number.
  t = std::clamp(t, 0.0, 500.0);
  const Joints d = default_position(ctx);
  const double a0 = d[0];
  const auto p0 = svc.fk_position(d, t);
  Joints d1 = d;
  // A probe 10 degrees further on the first joint shows which way the azimuth runs as that joint
  // grows.
  d1[0] += 10.0;
  const auto p1 = svc.fk_position(d1, t);
  if (!p0 || !p1) {
    a["ok"] = false;
    return a;
  }
  const double az0 = std::atan2((*p0)[1], (*p0)[0]);
  // The difference must be wrapped before its sign is read: from 175 to -175 degrees it is -350
  // raw, but 10 once wrapped, so the direction is 1 and not -1.
  const double az_dir = wrap_pi(std::atan2((*p1)[1], (*p1)[0]) - az0) > 0 ? 1.0 : -1.0;

  // Both ends are included, so n must be at least 2: 0 to 220 in 5 steps gives 0, 55, 110, 165 and
  // 220.
  auto spaced = [](double lo, double hi, int n, int i) { return lo + (hi - lo) * i / (n - 1); };
  Json profile = Json::array();
  Joints q = d;
  q[0] = a0;
  for (int i2 = 0; i2 < 40; ++i2) {
    q[1] = spaced(0, 180, 40, i2);
    for (int i3 = 0; i3 < 36; ++i3) {
      q[2] = spaced(0, 163, 36, i3);
      for (int i5 = 0; i5 < 5; ++i5) {
        q[4] = spaced(0, 220, 5, i5);
        const auto p = svc.fk_position(q, t);
        // A position without a forward solution is left out; the profile may hold fewer points
        // than were sampled.
        if (!p) continue;
        const double rel = wrap_pi(std::atan2((*p)[1], (*p)[0]) - az0);
        // hypot below loses the side of the base a point lies on. Without this test, a pose that
        // reaches over backwards (rel near PI) would count as reach to the front.
        if (rel < -PI / 2 || rel > PI / 2) continue;
        profile.push_back(Json::array({round_to(std::hypot((*p)[0], (*p)[1]), 1), round_to((*p)[2], 1)}));
      }
    }
  }
  a["ok"] = true;
  a["profile_mm"] = std::move(profile);
  // Moves the default azimuth to where the first joint stands at its lower limit. With az0 at 10
  // degrees, a0 = 10, a lower limit of -170 and direction 1, that is 10 + (-170 - 10) = -170. The
  // result is not wrapped and may pass 180 either way.
  a["az_start_deg"] = az0 * 180.0 / PI + az_dir * (arm::JOINT_RANGES[0].low - a0);
  a["az_span_deg"] = arm::JOINT_RANGES[0].high - arm::JOINT_RANGES[0].low;
  a["az_dir"] = az_dir;
  a["tool_z_mm"] = t;
  return a;
}

Json sim_motion_job(const Json& req, const JobContext& ctx,
                    const std::function<void(const Json&)>& progress) {
  const Json& req_id = required(req, "req_id");
  KinematicsService& svc = *ctx.service;
  const auto wps_it = req.find("waypoints");
  // A missing list counts as an empty one; any other value that is not a list makes
  // motion_waypoints throw.
  const Json page_waypoints = wps_it == req.end() ? Json::array() : *wps_it;
  const Converted conv = motion_waypoints(page_waypoints, svc);
  if (conv.error) {
    Json a = Json::object();
    a["req_id"] = req_id;
    a["ok"] = false;
    a["segments"] = nullptr;
    a["error"] = *conv.error;
    return a;
  }
  // Set whenever `error` is not. The reference points into `conv`, which therefore has to stay
  // alive to the end of the function.
  const Json& waypoints = *conv.waypoints;
  Joints seed{};
  if (const auto it = req.find("seed_joints_deg"); it != req.end() && !it->is_null()) {
    seed = six(numbers(req, "seed_joints_deg", 6));
  } else {
    seed = default_position(ctx);
  }
  const bool loop = flag(req, "loop", false);
  // The page's language, for the failure text.
  const std::string lang = req.contains("lang") && req["lang"] == "en" ? "en" : "zh";

  std::function<double()> now = ctx.now_s;
  if (!now) {
    now = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  // One throttle serves the whole job, so its limits hold across waypoints and not afresh for
  // each.
  ProgressThrottle throttle(now);
  const StepProgress report = [&](std::size_t i, std::size_t n, std::size_t done, std::size_t total) {
    if (!progress) return;
    const double frac = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
    // The share of the whole job, with each waypoint weighing the same: half way (5 of 10 steps)
    // through index 1 of 4 is (1 + 0.5) / 4 = 0.375. The report that opens a waypoint has a total
    // of 0 and counts as fraction 0.
    const double k = (static_cast<double>(i) + frac) / static_cast<double>(std::max<std::size_t>(1, n));
    if (!throttle.admit(k)) return;
    Json p = Json::object();
    p["req_id"] = req_id;
    p["index"] = i;
    p["total"] = n;
    p["step"] = done;
    p["steps"] = total;
    p["k"] = round_to(k, 4);
    progress(p);
  };
  BuildResult built = build_segments(waypoints, seed, svc, ctx.default_position, report);

  Json a = Json::object();
  a["req_id"] = req_id;
  a["ok"] = !built.reason.has_value();
  // build_segments keeps the segments made before a failure; the page gets null instead of a
  // partial motion.
  a["segments"] = built.reason ? Json(nullptr) : built.segments;
  a["error"] = built.reason ? Json(*built.reason) : Json(nullptr);
  a["from_joints_deg"] = joints_json(seed);
  if (built.reason) {
    // Without a service there is a reason but no failing waypoint, so the key is left out.
    if (built.fail_index) a["fail_index"] = *built.fail_index;
    a["detail"] = built.info;
    const bool joint_move =
        built.fail_index && *built.fail_index < waypoints.size() && !is_line(waypoints[*built.fail_index]);
    a["message"] = describe_path_failure(*built.reason, built.fail_index, built.info, lang, joint_move);
    return a;
  }
  if (loop && !waypoints.empty()) {
    // The way back starts where the segments really end: after a straight line that is the last
    // point of its path, which need not equal the waypoint's own joints. It is timed as a joint
    // move at the first waypoint's speed.
    if (const auto end = segments_end_joints(built.segments)) {
      const Json& first = waypoints.front();
      Joints to{};
      for (int j = 0; j < arm::JOINT_COUNT; ++j) to[j] = first["joints_deg"][j].get<double>();
      const double ratio = documents::as_double(first["speed_ratio"]);
      const double dur = robot_model::joint_move_duration(*end, to, ratio);
      a["loop_wrap_duration_s"] = dur;
      a["loop_wrap_ramp_s"] = joints_json(robot_model::joint_move_ramps(*end, to, dur));
    }
  }
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------

bool is_coalescing(std::string_view kind) { return kind == "ik" || kind == "fk"; }

std::uint64_t JobQueue::submit(std::string kind, Json request) {
  std::lock_guard guard(lock_);
  Job job;
  job.seq = ++counter_;
  // Nothing but a literal true keeps a request from being dropped; a 1 or a text does not.
  const bool keep = request.is_object() && request.contains("keep") && request["keep"].is_boolean() &&
                    request["keep"].get<bool>();
  job.coalesce = is_coalescing(kind) && !keep;
  // Must come before `kind` is moved into the job below, and under the same lock as the counter,
  // so that the newest number of a kind never goes backwards.
  if (job.coalesce) newest_[kind] = job.seq;
  job.kind = std::move(kind);
  job.request = std::move(request);
  const auto seq = job.seq;
  queue_.push_back(std::move(job));
  ready_.notify_one();
  return seq;
}

void JobQueue::push_stop() {
  std::lock_guard guard(lock_);
  // The stop marker queues behind the jobs already submitted, so those are still answered first.
  // One marker ends one process_next loop.
  queue_.push_back(std::nullopt);
  ready_.notify_one();
}

std::optional<Job> JobQueue::take() {
  std::unique_lock guard(lock_);
  // The predicate covers both a job queued before the wait began and a wake-up without cause.
  ready_.wait(guard, [this] { return !queue_.empty(); });
  auto next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

// Replaced jobs stay in the queue and are recognised when taken. With ik jobs 3 and 5 submitted,
// the newest is 5: job 3 is superseded, job 5 is not. An fk job in between affects neither, as
// kinds are counted apart.
bool JobQueue::superseded(const Job& job) const {
  if (!job.coalesce) return false;
  std::lock_guard guard(lock_);
  const auto it = newest_.find(job.kind);
  return it != newest_.end() && it->second > job.seq;
}

std::size_t JobQueue::size() const {
  std::lock_guard guard(lock_);
  // Counts stop markers and superseded jobs that have not been taken yet.
  return queue_.size();
}

bool ProgressThrottle::admit(double k) {
  const double t = now_s_();
  // Holds a report back when it is both under 0.06 s and under 0.02 of progress after the last one
  // let through. After t = 1.00, k = 0.50, a report at t = 1.03 passes with k = 0.53 but not with
  // 0.51. The first report and those with k at 1 or above pass. A refused one leaves the marks
  // alone, so small steps add up.
  if (last_t_ && k < 1 && t - *last_t_ < 0.06 && k - last_k_ < 0.02) return false;
  last_t_ = t;
  last_k_ = k;
  return true;
}

Json dropped_answer(const Json& request) {
  Json a = Json::object();
  // The request may be the very thing that was malformed, so its id is looked up without assuming
  // an object.
  a["req_id"] = request.is_object() && request.contains("req_id") ? request["req_id"] : Json(nullptr);
  a["dropped"] = true;
  return a;
}

Json worker_error_answer(const Json& request, std::string_view message) {
  Json a = Json::object();
  a["req_id"] = request.is_object() && request.contains("req_id") ? request["req_id"] : Json(nullptr);
  a["ok"] = false;
  a["error"] = "worker_error";
  a["message"] = std::string(message);
  return a;
}

Json run_job(const Job& job, const JobContext& ctx, const std::function<void(const Json&)>& progress) {
  // A missing service object is a caller's mistake and throws; a service that is there but not
  // available is answered by the job itself.
  if (!ctx.service) throw std::logic_error("the kinematics jobs need a service");
  if (job.kind == "ik") return ik_job(job.request, ctx);
  if (job.kind == "fk") return fk_job(job.request, ctx);
  if (job.kind == "linear_path") return linear_path_job(job.request, ctx);
  if (job.kind == "workspace") return workspace_job(job.request, ctx);
  if (job.kind == "sim_motion") return sim_motion_job(job.request, ctx, progress);
  throw RequestError("unknown job kind: " + job.kind);
}

// Returns false when it takes the stop marker, which ends the caller's loop, and true after a job,
// even a failed or dropped one.
bool process_next(JobQueue& queue, const JobRunner& runner, const Emit& emit, const Emit& emit_progress) {
  auto job = queue.take();
  if (!job) return false;
  // Asked once, before the run: a job that has started is finished and its answer sent, even if a
  // newer one arrives meanwhile.
  if (queue.superseded(*job)) {
    emit(job->kind, dropped_answer(job->request));
    return true;
  }
  Json answer;
  // Only the runner is guarded, so that one bad request does not end the loop. What `emit` throws
  // goes on to the caller.
  try {
    answer = runner(*job, [&](const Json& report) {
      if (emit_progress) emit_progress(job->kind, report);
    });
  } catch (const std::exception& e) {
    answer = worker_error_answer(job->request, e.what());
  } catch (...) {
    answer = worker_error_answer(job->request, "unknown error");
  }
  emit(job->kind, answer);
  return true;
}

// ---------------------------------------------------------------------------

Converted motion_waypoints(const Json& page_waypoints, KinematicsService& service) {
  // Something other than a list throws, whereas a bad waypoint ends the conversion with an error
  // text that counts segments from 1.
  if (!page_waypoints.is_array()) throw RequestError("'waypoints' must be a list");
  Json out = Json::array();
  std::size_t i = 0;
  for (const Json& p : page_waypoints) {
    ++i;
    const std::string where = "segment " + std::to_string(i) + ": ";
    if (!p.is_object()) return {std::nullopt, where + "waypoint must be an object"};
    const Json* joints = documents::member(p, "joints_deg");
    if (joints == nullptr) return {std::nullopt, where + "joints_deg is required"};
    const Json* pose = documents::member(p, "pose");
    Json wp;
    try {
      wp = pm::make_waypoint(*joints, pose ? *pose : Json(nullptr));
      const Json* motion = documents::member(p, "motion");
      wp["motion"] = motion ? *motion : Json("joint");
      const Json* speed = documents::member(p, "speed_ratio");
      wp["speed_ratio"] = speed ? as_number(*speed, "speed_ratio") : 1.0;
      const Json* step = documents::member(p, "step_size_mm");
      double step_mm = pm::DEFAULT_STEP_SIZE_MM;
      if (step && !step->is_null()) {
        const double s = as_number(*step, "step_size_mm");
        // 0 and null both leave the default step in place, so the line planner is never handed a
        // step of 0 from here.
        if (s != 0) step_mm = s;
      }
      wp["step_size_mm"] = step_mm;
      if (const Json* pause = documents::member(p, "pause_s"); pause && !pause->is_null()) {
        wp["pause_s"] = as_number(*pause, "pause_s");
      }
      if (const Json* servo = documents::member(p, "servo_angle"); servo && !servo->is_null()) {
        wp["servo_angle"] = round_half_even(as_number(*servo, "servo_angle"));
      }
      // Other vacuum values are left out of the waypoint without an error.
      if (const Json* vac = documents::member(p, "vacuum");
          documents::is_text(vac, "on") || documents::is_text(vac, "off")) {
        wp["vacuum"] = *vac;
      }
    } catch (const std::invalid_argument& e) {
      return {std::nullopt, where + e.what()};
    }
    // is_line treats a linear waypoint without a pose as a joint move. Filling the pose from the
    // joints keeps it a straight line.
    if (documents::is_text(documents::member(wp, "motion"), "linear") && wp["pose"].is_null() &&
        service.available()) {
      // The joints may be bad here; validation below names them.
      bool joints_ok = wp["joints_deg"].size() == static_cast<std::size_t>(arm::JOINT_COUNT);
      if (joints_ok) {
        Joints q{};
        for (int j = 0; j < arm::JOINT_COUNT; ++j) {
          q[j] = wp["joints_deg"][j].get<double>();
          joints_ok = joints_ok && std::isfinite(q[j]);
        }
        if (joints_ok) wp["pose"] = tcp_of(service, q);
      }
    }
    if (documents::Problem problem = pm::validate_waypoint(wp)) {
      return {std::nullopt, where + *problem};
    }
    out.push_back(std::move(wp));
  }
  return {std::move(out), std::nullopt};
}

// Walks the waypoints with `current` as the position the arm has reached, so every move is planned
// from the end of the one before. The first move that fails ends the walk, with its reason and its
// index counted from 0.
BuildResult build_segments(const Json& waypoints, const std::optional<Joints>& start,
                           KinematicsService& service, const std::function<Joints()>& default_position,
                           const StepProgress& progress) {
  BuildResult r;
  if (!service.available()) {
    r.reason = "no_dll";
    return r;
  }
  Joints current = start ? *start : (default_position ? default_position() : config::load_default_position());
  const std::size_t n = waypoints.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Json& wp = waypoints[i];
    // Announces the waypoint before its planning, which may take long; a total of 0 says that no
    // step count is known yet.
    if (progress) progress(i, n, 0, 0);
    Joints target{};
    for (int j = 0; j < arm::JOINT_COUNT; ++j) target[j] = wp["joints_deg"][j].get<double>();
    const Json* pose = documents::member(wp, "pose");
    if (is_line(wp)) {
      std::vector<double> xyz, euler;
      for (const Json& v : (*pose)["xyz_mm"]) xyz.push_back(documents::as_double(v));
      for (const Json& v : (*pose)["euler_xyz_deg"]) euler.push_back(documents::as_double(v));
      const auto line = service.linear_path_ex(current, xyz, euler, documents::as_double(wp["step_size_mm"]),
                                               [&](std::size_t done, std::size_t total) {
                                                 if (progress) progress(i, n, done, total);
                                               });
      if (!line.path) {
        r.reason = line.reason;
        r.fail_index = i;
        r.info = line.info;
        return r;
      }
      const auto cum = robot_model::linear_path_cum_times(current, *line.path);
      Json points = Json::array();
      for (const Joints& row : *line.path) points.push_back(joints_json(row));
      Json seg = Json::object();
      seg["type"] = "path";
      seg["index"] = i;
      seg["points"] = std::move(points);
      seg["cum_t"] = cum;
      seg["duration_s"] = cum.empty() ? 0.0 : cum.back();
      r.segments.push_back(std::move(seg));
      // The next move goes on from the line's own last solution, not from the waypoint's joints,
      // which may describe another arm configuration for the same pose. An empty path leaves the
      // position as it was.
      if (!line.path->empty()) current = line.path->back();
    } else {
      if (auto hit = service.joint_move_collision(current, target)) {
        r.reason = "self_collision";
        r.fail_index = i;
        r.info = std::move(*hit);
        return r;
      }
      const double ratio = documents::as_double(wp["speed_ratio"]);
      const double dur = robot_model::joint_move_duration(current, target, ratio);
      Json seg = Json::object();
      seg["type"] = "joint";
      seg["index"] = i;
      seg["from"] = joints_json(current);
      seg["to"] = joints_json(target);
      seg["duration_s"] = dur;
      seg["ramp_s"] = joints_json(robot_model::joint_move_ramps(current, target, dur));
      r.segments.push_back(std::move(seg));
      current = target;
    }
    // Vacuum, servo and pause follow the move in this order and carry its index, so one waypoint
    // can yield up to four segments.
    const Json* vac = documents::member(wp, "vacuum");
    if (documents::is_text(vac, "on") || documents::is_text(vac, "off")) {
      r.segments.push_back({{"type", "vacuum"}, {"index", i}, {"on", documents::is_text(vac, "on")}});
    }
    if (const Json* servo = documents::member(wp, "servo_angle"); !documents::absent_or_null(servo)) {
      r.segments.push_back({{"type", "servo"},
                            {"index", i},
                            {"angle", static_cast<long long>(std::trunc(documents::as_double(*servo)))}});
    }
    if (const Json* pause = documents::member(wp, "pause_s");
        !documents::absent_or_null(pause) && documents::as_double(*pause) != 0) {
      r.segments.push_back({{"type", "pause"}, {"index", i}, {"duration_s", documents::as_double(*pause)}});
    }
  }
  return r;
}

std::optional<std::string> joint_moves_refusal(const Json& waypoints, const std::optional<Joints>& start,
                                               KinematicsService& service, bool loop, std::string_view lang) {
  const auto joints_of = [&](std::size_t i) {
    Joints q{};
    for (int j = 0; j < arm::JOINT_COUNT; ++j) q[j] = documents::as_double(waypoints[i]["joints_deg"][j]);
    return q;
  };
  // A straight line is the controller's own business and ends at its pose.
  const auto refusal = [&](const Joints& from, std::size_t i) -> std::optional<std::string> {
    // The start of the next move is still the waypoint's recorded joints, even after a line.
    if (is_line(waypoints[i])) return std::nullopt;
    if (auto hit = service.joint_move_collision(from, joints_of(i)))
      return describe_path_failure("self_collision", i, *hit, lang, true);
    return std::nullopt;
  };
  std::optional<Joints> current = start;
  for (std::size_t i = 0; i < waypoints.size(); ++i) {
    // Without a known start the first waypoint has nothing to be checked from, and checking begins
    // with the move to the second.
    if (current)
      if (auto r = refusal(*current, i)) return r;
    current = joints_of(i);
  }
  // A loop goes on from the last waypoint to the first.
  if (loop && current && !waypoints.empty()) return refusal(*current, 0);
  return std::nullopt;
}

std::string describe_path_failure(std::string_view reason, std::optional<std::size_t> index, const Json& info,
                                  std::string_view lang, bool joint_move) {
  const auto text = [&](std::string_view key, const Json& values) {
    return fill_placeholders(translations::text(lang, key), values);
  };
  // Indexes count from 0 in the code and from 1 in the text: index 0 reads as segment 1.
  const std::string seg = index ? text("viz_pf_seg_n", {{"n", *index + 1}})
                                : std::string(translations::text(lang, "viz_pf_seg_this"));
  // Stays empty when the info names no step, so the placeholder vanishes from the sentence.
  std::string step;
  if (info.is_object() && info.contains("step") && info["step"].is_number()) {
    const std::string total =
        info.contains("total") && info["total"].is_number() ? format_value(info["total"]) : std::string("?");
    step = text("viz_pf_step", {{"i", info["step"].get<long long>() + 1}, {"n", total}});
  }
  if (reason == "no_dll") return text("viz_pf_no_dll", {{"seg", seg}});
  if (reason == "no_solution") return text("viz_pf_no_solution", {{"seg", seg}, {"step", step}});
  if (reason == "self_collision")
    return text(joint_move ? "viz_pf_collide_joint" : "viz_pf_collide", {{"seg", seg}, {"step", step}});
  if (reason == "discontinuity") {
    const bool flip = info.is_object() && info.value("wrist_flip", false) == true;
    std::string axes;
    if (info.is_object() && info.contains("joints") && info["joints"].is_array()) {
      for (const Json& j : info["joints"]) {
        if (!axes.empty()) axes += translations::text(lang, "viz_pf_axis_sep");
        // Joint indexes also count from 0: 3 and 5 become J4 and J6, joined by the language's
        // separator.
        axes += "J" + std::to_string(j.get<long long>() + 1);
      }
    }
    const std::string max_delta = info.is_object() && info.contains("max_delta_deg")
                                      ? format_value(info["max_delta_deg"])
                                      : std::string("?");
    return text("viz_pf_discont",
                {{"seg", seg},
                 {"what", translations::text(lang, flip ? "viz_pf_wrist_flip" : "viz_pf_config_jump")},
                 {"step", step},
                 {"axes", axes},
                 {"deg", max_delta}});
  }
  // A reason without a wording of its own is shown as it came.
  return text("viz_pf_other", {{"seg", seg}, {"reason", std::string(reason)}});
}

Json joints_tcp(KinematicsService& service, const Json& joints_deg) {
  // Bad input gives null here, where the fk job would throw a RequestError.
  if (!joints_deg.is_array() || joints_deg.size() != arm::JOINT_COUNT) return nullptr;
  Joints q{};
  for (int j = 0; j < arm::JOINT_COUNT; ++j) {
    if (!joints_deg[j].is_number() || !std::isfinite(joints_deg[j].get<double>())) return nullptr;
    q[j] = joints_deg[j].get<double>();
  }
  return tcp_of(service, q);
}

// The last moving segment decides: vacuum, servo and pause segments and paths without points leave
// the earlier end standing. Empty when nothing moves.
std::optional<Joints> segments_end_joints(const Json& segments) {
  std::optional<Joints> end;
  for (const Json& seg : segments) {
    const Json* row = nullptr;
    if (documents::is_text(documents::member(seg, "type"), "joint")) {
      row = &seg["to"];
    } else if (documents::is_text(documents::member(seg, "type"), "path") && !seg["points"].empty()) {
      row = &seg["points"].back();
    }
    if (row == nullptr) continue;
    Joints j{};
    for (int k = 0; k < arm::JOINT_COUNT; ++k) j[k] = (*row)[k].get<double>();
    end = j;
  }
  return end;
}

}  // namespace quorvel::workspace

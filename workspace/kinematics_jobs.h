// The kinematics worker's jobs, without Qt: the job queue with coalescing of
// drag requests, the ik, fk, linear_path, workspace and sim_motion jobs, the
// conversion of the page's waypoints, the simulation's segments and its
// throttled progress. KinematicsWorker (kinematics_worker.h) is the thread
// around it.
//
// Units: joints in joint-side degrees, positions in millimetres, Euler
// angles "xyz" in degrees, times in seconds.
//
// Threads: JobQueue may be used from any thread (one mutex and condition
// variable guard the queue, the counter and the newest-job map). The jobs
// call the kinematics service, which serialises its solver; everything else
// here is pure.
//
// Errors: a request lacking a key a job reads, an array of the wrong size or
// a number that is not finite throws RequestError; process_next turns every
// exception into the "worker_error" answer. Path and IK failures are answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

#include "arm/arm_description.h"
#include "robot_model/kinematics_service.h"

namespace quorvel::workspace {

using Json = nlohmann::ordered_json;
using arm::Joints;

// A request that a job cannot compute.
class RequestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Job {
  std::string kind;
  std::uint64_t seq = 0;
  Json request;
  bool coalesce = false;
};

// First-in first-out, unbounded; "ik" and "fk" requests without a true
// `keep` coalesce: only the newest of its kind is computed.
class JobQueue {
 public:
  std::uint64_t submit(std::string kind, Json request);
  void push_stop();
  // Waits for the next element; nothing for the stop marker.
  std::optional<Job> take();
  // True when a newer coalescing job of this kind was submitted.
  bool superseded(const Job& job) const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::optional<Job>> queue_;  // nullopt: the stop marker
  std::uint64_t counter_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> newest_;
};

bool is_coalescing(std::string_view kind);

// Reports a simulation's progress: (waypoint index, waypoint count, steps
// done, steps planned).
using StepProgress = std::function<void(std::size_t, std::size_t, std::size_t, std::size_t)>;

// Emits a simulation report unless k < 1, less than 0.06 s passed since the
// last emitted one and k grew by less than 0.02; the first always passes.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::function<double()> now_s) : now_s_(std::move(now_s)) {}
  bool admit(double k);

 private:
  std::function<double()> now_s_;
  std::optional<double> last_t_;
  double last_k_ = 0.0;
};

// What the jobs need from the outside.
struct JobContext {
  robot_model::KinematicsService* service = nullptr;  // required
  std::function<Joints()> default_position;           // empty: the settings file's
  std::function<double()> now_s;                      // empty: steady clock
};

// The answer of one job; throws for a bad request or an unknown kind.
// `progress` receives the simulation's (kind, report) messages.
Json run_job(const Job& job, const JobContext& ctx, const std::function<void(const Json&)>& progress = {});

// Takes the next job and produces its one result: (kind, answer) through
// `emit` and, for simulations, progress through `emit_progress`. False once
// the stop marker is taken.
using Emit = std::function<void(const std::string& kind, const Json& answer)>;
using JobRunner = std::function<Json(const Job&, const std::function<void(const Json&)>&)>;
bool process_next(JobQueue& queue, const JobRunner& runner, const Emit& emit, const Emit& emit_progress);

Json dropped_answer(const Json& request);
Json worker_error_answer(const Json& request, std::string_view message);

// The page's waypoints as program waypoints, or "segment {i}: {message}".
struct Converted {
  std::optional<Json> waypoints;
  std::optional<std::string> error;
};
Converted motion_waypoints(const Json& page_waypoints, robot_model::KinematicsService& service);

struct BuildResult {
  Json segments = Json::array();
  std::optional<std::string> reason;
  std::optional<std::size_t> fail_index;
  Json info;
};
BuildResult build_segments(const Json& waypoints, const std::optional<Joints>& start,
                           robot_model::KinematicsService& service,
                           const std::function<Joints()>& default_position,
                           const StepProgress& progress = {});

// A run's joint moves from `start` (the arm's angles; nothing: the first
// move is not checked) through the program waypoints, and with `loop` back
// from the last to the first, tried for self-collision as build_segments
// tries them: the simulation's failure text of the first that collides, or
// nothing.
std::optional<std::string> joint_moves_refusal(const Json& waypoints, const std::optional<Joints>& start,
                                               robot_model::KinematicsService& service, bool loop = false,
                                               std::string_view lang = "zh");

// The text of a simulation failure in `lang` ("zh" or "en"), for the
// waypoint at `index` (nothing: the failure has none); `joint_move` when
// that waypoint is a joint move, not a straight line.
std::string describe_path_failure(std::string_view reason, std::optional<std::size_t> index, const Json& info,
                                  std::string_view lang = "zh", bool joint_move = false);

// The tool pose {xyz_mm, euler_xyz_deg} of six joint degrees; null when
// they are not six finite numbers or there is no solver.
Json joints_tcp(robot_model::KinematicsService& service, const Json& joints_deg);

// The `to` of the last joint segment or the last row of the last path
// segment, whichever comes last.
std::optional<Joints> segments_end_joints(const Json& segments);

}  // namespace quorvel::workspace

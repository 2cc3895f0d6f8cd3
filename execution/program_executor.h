// ProgramExecutor: runs a program document (documents/program_model.h) on
// the arm: joint waypoints as synchronised joint moves, linear waypoints as
// straight-line step plans handed to the controller in batches of
// LINEAR_BATCH, then each waypoint's vacuum and servo steps and its pause,
// once or in a loop. Reports progress messages (execution/progress.h) and
// ends with exactly one of finished_ok, failed or stopped.
//
// Units: joint degrees, millimetres, seconds. Clock: every wait runs on the
// monotonic clock of the options (default: the controller's own), so a jump
// of the wall clock neither cuts a move wait short nor stretches it.
//
// Threads: run() is the thread body, called once on the executor's thread;
// request_stop() may be called from any thread and only sets the flag, which
// run() tests between steps and at least every SLICE_S while it sleeps.
// Nothing else serialises the controller's calls: the caller keeps its own
// manual controls away from the controller while a run lasts.
//
// Ownership: shares the controller; the program is a deep copy taken at
// construction. Errors: nothing escapes run(); every failure ends in failed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "execution/progress.h"

namespace quorvel::execution {

inline constexpr int LINEAR_BATCH = 10;  // linear steps handed to the controller at once

// Joint paths precomputed for linear waypoints, by 0-based waypoint index.
using LinearPaths = std::map<int, std::vector<valdris::Joints6>>;

struct ProgramOptions {
  bool loop = false;
  LinearPaths linear_paths;
  std::shared_ptr<can::Clock> clock;  // empty: the controller's clock
};

class ProgramExecutor {
 public:
  ProgramExecutor(std::shared_ptr<valdris::Controller> controller, const Json& program,
                  ProgramOptions options = {});

  void request_stop() { abort_.request_stop(); }
  // The run; calls exactly one terminal callback and returns its outcome.
  Outcome run(const RunCallbacks& callbacks);

  const Json& program() const { return program_; }
  bool loop() const { return loop_; }

 private:
  struct Step;  // the outcome of one waypoint's motion
  Step joint_waypoint(const Json& wp, bool first, int pass, long long total, const RunCallbacks& cb);
  Step linear_waypoint(int index, const Json& wp);
  std::optional<std::string> tool_steps(const Json& wp);

  std::shared_ptr<valdris::Controller> controller_;
  Json program_;
  bool loop_;
  LinearPaths linear_paths_;
  Abort abort_;
};

}  // namespace quorvel::execution

// TeachExecutor: plays a teach recording (documents/teach_model.h) back on
// the arm. It moves to the first point with a joint move, then streams the
// recording as timed trajectory points through the controller's streamed
// move, which waits until each point is due and sends it. Tool actions cut
// the recording into segments that share their boundary row; at each cut
// the stream stops, the actions run (wait, gripper angle, vacuum) and the
// next segment starts with fresh timing. Reports progress messages
// (execution/progress.h), measures how late the points went out and ends
// with exactly one of finished_ok, failed or stopped.
//
// Units: joint degrees, seconds, Hz. Clock: the controller's own (every lag
// is measured against the segment start the controller records on it).
//
// Threads: run() on the executor's thread; request_stop() from any thread.
// The executor never sleeps between points (the pacing is the
// controller's); the stop and the emergency stop are tested before every
// point and every SLICE_S in its waits. Errors: nothing escapes run().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "documents/teach_model.h"
#include "execution/progress.h"

namespace quorvel::execution {

inline constexpr double GOTO_SPEED_RATIO = 1.0;
inline constexpr int PROGRESS_EVERY = 25;  // points between running messages

// One stretch of the recording between cuts, ready to stream.
struct TeachSegment {
  documents::teach_model::Playback play;
  double dt = 0;
  Json before = Json::array();  // actions at the segment's first index
  Json after = Json::array();   // last segment only: actions at the last index
};

// The segments of rows cut at the distinct inner `at` values of the sorted actions.
std::vector<TeachSegment> teach_segments(const documents::teach_model::Rows& rows, double hz, double speed,
                                         const Json& sorted_actions);

// Runs one tool action; false when a wait was aborted.
bool apply_tool_action(valdris::Controller& controller, const Json& action,
                       const std::function<bool(double)>& sleep);

struct TeachOptions {
  double hz = 50.0;
  double speed = 1.0;
  Json actions = Json::array();
  bool loop = false;
  std::shared_ptr<can::Clock> clock;  // empty: the controller's clock
};

class TeachExecutor {
 public:
  TeachExecutor(std::shared_ptr<valdris::Controller> controller, documents::teach_model::Rows points_deg,
                TeachOptions options = {});

  void request_stop() { abort_.request_stop(); }
  Outcome run(const RunCallbacks& callbacks);

 private:
  std::shared_ptr<valdris::Controller> controller_;
  documents::teach_model::Rows rows_;
  double hz_, speed_;
  Json actions_;
  bool loop_;
  Abort abort_;
};

}  // namespace quorvel::execution

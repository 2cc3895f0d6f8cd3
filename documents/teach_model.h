// Teach recording maths: from the irregular joint samples of a hand-guided
// recording to an even 50 Hz path of point strings, and from such a path to
// the timed trajectory points of a playback.
//
//   samples --from_samples--> rows (trimmed, resampled at hz, smoothed)
//   rows --clamp_to_limits/encode_points--> point strings of the recording
//   point strings --decode_points--> rows
//   rows --densify--> rows at most CMD_DT_MAX apart --playback--> Pt records
//
// Units: joint-side degrees (the robot's joint frame), seconds, Hz; point
// speeds in degrees per second, motor speeds in rpm of the motor shaft;
// trajectory points in solver radians (joint degrees minus
// JOINT_OFFSETS_DEG) and radians per second.
//
// Times on a grid are always k x interval, never sums of intervals. Row
// counts come from floors of a span over an interval; a quotient that is
// whole in exact arithmetic but lands a few ulps below it in floating point
// keeps its row (whole_floor in doc_values.h): 120 rows played at half speed
// give 239 rows, not 238.
//
// Everything here is a pure function of its arguments; safe from any
// thread. Empty or short input gives the empty or zero results described at
// each function, never an error. Validators return nothing when valid, else
// the first error text, and never throw.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arm/arm_description.h"
#include "documents/doc_values.h"
#include "valdris/trajectory_point.h"

namespace quorvel::documents::teach_model {

using Row = arm::Joints;  // six joint degrees, joint 1 first
using Rows = std::vector<Row>;
using Limits = std::array<arm::JointRange, arm::JOINT_COUNT>;

// The trajectory point records the controller's streamed move reads.
using valdris::Dur;
using valdris::Pt;

inline constexpr arm::Joints JOINT_OFFSETS_DEG = arm::JOINT_OFFSETS_DEG;
inline constexpr arm::Joints MOTOR_RATIOS = arm::MOTOR_RATIOS;
inline constexpr Limits DEGREE_LIMITS = arm::JOINT_RANGES;
// The fastest a playback may ask of any motor, rpm.
inline constexpr double STOCK_MAX_SPEED = 200.0;
inline constexpr double HZ = 50.0;              // rate of recorded points
inline constexpr int SMOOTH = 5;                // moving-average window, points
inline constexpr double VEL_MARGIN = 1.2;       // factor on every point speed
inline constexpr double CMD_DT_MAX = 1.0 / HZ;  // longest gap between played points, s
inline constexpr double STILL_DEG_S = 1.0;      // joint speed above which the arm moves
inline constexpr double STILL_MARGIN_S = 0.2;   // kept before the first and after the last move
inline constexpr double MIN_PLAY_SPEED = 0.1;
inline constexpr double MAX_PLAY_SPEED = 1.0;
inline constexpr std::array<std::string_view, 3> ACTION_TYPES = {"wait", "gripper", "vacuum"};
inline constexpr double MAX_WAIT_S = 600.0;
inline constexpr double GRIPPER_MIN_DEG = 0.0;
inline constexpr double GRIPPER_MAX_DEG = 110.0;
// Largest neighbour step of a playback before precheck warns, degrees.
inline constexpr double MAX_STEP_DEG = 5.0;

// One reading of the limp arm: seconds since the recording started and the
// six joint angles.
struct Sample {
  double t = 0;
  Row q{};
};

// Times and rows of the same length.
struct Timed {
  std::vector<double> t;
  Rows q;
};

struct Window {
  double start = 0;
  double end = 0;
  bool operator==(const Window&) const = default;
};

// --- recording ------------------------------------------------------------

// The span of a recording worth keeping: from margin before the first
// interval in which some joint moves faster than threshold (deg/s) to margin
// after the last one, within the recording. No samples: (0, 0); fewer than
// three, or no fast interval: (first time, last time). An interval of 0 s or
// less counts as 1e-6 s. t and q have the same length.
Window still_window(std::span<const double> t, std::span<const Row> q, double threshold = STILL_DEG_S,
                    double margin = STILL_MARGIN_S);

// The samples inside still_window (ends included), their times shifted by
// the window's start; fewer than three samples are only shifted to start
// at 0.
Timed trim_still(std::span<const double> t, std::span<const Row> q, double threshold = STILL_DEG_S,
                 double margin = STILL_MARGIN_S);

// The rows linearly interpolated at max(2, floor(span / dt) + 1) grid times
// t[0] + k dt (a grid time past the last sample takes the last row); the
// returned times are k dt. Times must not decrease. No samples: empty. An
// interval that is not a positive finite number, or a result beyond 10^8
// rows, throws std::invalid_argument (densify passes that on for a speed
// that is not a number or far below MIN_PLAY_SPEED).
Timed resample(std::span<const double> t, std::span<const Row> q, double dt);

// Moving average over a window of w rows (an even w widened by one), fewer
// rows at the ends; w <= 1 leaves the rows as they are.
Rows smooth(std::span<const Row> q, int w);

// The recording's rows at an even hz: trimmed (with trim off only shifted),
// resampled at 1 / hz and smoothed over smooth_win rows. Empty when fewer
// than three samples are given or left, or the kept span is 0 s or less.
Rows from_samples(std::span<const Sample> samples, double hz = HZ, int smooth_win = SMOOTH, bool trim = true);

// Timing figures of a recording, each rounded as noted; all 0.0 for fewer
// than three samples.
struct RecordStats {
  std::size_t samples = 0;  // number of samples
  double raw_s = 0;         // last minus first time, to 0.01
  double hz_mean = 0;       // (samples - 1) / raw_s, to 0.1; 0.0 when raw_s <= 0
  double head_s = 0;        // still time trimmed at the start, to 0.01
  double tail_s = 0;        // still time trimmed at the end, to 0.01
  double kept_s = 0;        // length of the kept window, to 0.01
  double out_s = 0;         // duration of the from_samples rows at hz, to 0.01
  bool operator==(const RecordStats&) const = default;
};
RecordStats record_stats(std::span<const Sample> samples, double hz = HZ);

// Each column clipped into its limits.
Rows clamp_to_limits(std::span<const Row> rows, const Limits& limits = DEGREE_LIMITS);

// --- point strings --------------------------------------------------------

// "180.00,90.00,83.00,30.00,110.00,30.00": two decimals rounded from the
// exact binary value (exact ties to even), "," between, no blanks; a value
// that rounds to zero is written 0.00, never -0.00.
std::string encode_point(const Row& row);
std::vector<std::string> encode_points(std::span<const Row> rows);
// The same as a JSON array of texts.
Json encode_points_json(std::span<const Row> rows);

// Rows of point strings, or the first fault: "teach point must have 6
// values: 'entry'" (also for an entry that is not a text, in its printed
// form) or "could not convert string to float: 'piece'" for a piece that is
// not a finite number ("nan" and "inf" are refused). Not an array: "teach
// points must be a list".
struct Decoded {
  Rows rows;
  Problem error;
  explicit operator bool() const { return !error.has_value(); }
};
Decoded decode_points(const Json& points);

// --- speeds and playback --------------------------------------------------

// Motor rpm of a joint speed: deg/s / 360 x 60 x ratio.
double deg_s_to_rpm(double deg_s, double ratio);

// Per row and joint |q[k] - q[k-1]| / dt x margin; row 0 takes row 1's
// speeds. Fewer than two rows: zeros.
Rows step_speed(std::span<const Row> rows, double dt, double margin = VEL_MARGIN);

// Speed per row and joint by central differences ((q[k+1] - q[k-1]) / 2dt,
// one-sided at the ends), signed. Fewer than two rows: zeros.
Rows central_diff(std::span<const Row> rows, double dt);

// The peak motor speed of each joint when the rows, recorded at hz, play at
// speed (with margin). Fewer than two rows: zeros.
arm::Joints peak_rpm(std::span<const Row> rows, double hz = HZ, double speed = 1.0,
                     double margin = VEL_MARGIN);

// The highest playback speed at which no motor needs more than
// STOCK_MAX_SPEED: the smallest STOCK_MAX_SPEED / peak over the joints that
// move, within [0.05, 1.0]; 1.0 when nothing moves.
double max_safe_speed(std::span<const Row> rows, double hz = HZ, double margin = VEL_MARGIN);

// Rows at most cmd_dt_max apart: the rows, recorded at hz and played at
// speed, lie 1 / hz / speed apart; when that is longer than cmd_dt_max they
// are resampled at cmd_dt_max, the last resampled row set to the last row.
struct Densified {
  double dt = 0;  // interval of the returned rows, s
  Rows rows;
};
Densified densify(std::span<const Row> rows, double hz = HZ, double speed = 1.0,
                  double cmd_dt_max = CMD_DT_MAX);

// One trajectory point per row: solver radians of the row, radians per
// second of the speeds, time k dt. rows and speeds have the same length.
std::vector<Pt> build_points(std::span<const Row> rows, std::span<const Row> speeds, double dt);

// Everything a playback of the rows needs.
struct Playback {
  double dt = 0;              // interval of the densified rows, s
  std::vector<double> times;  // k dt
  Rows rows;                  // densified rows, joint degrees
  Rows speeds;                // step speeds with margin, deg/s
  std::vector<Pt> points;
};
Playback playback(std::span<const Row> rows, double hz = HZ, double speed = 1.0, double margin = VEL_MARGIN);

// Checks a playback before it starts. errors: per joint, points below and
// above the joint's limits (Chinese texts, the first such point 0-based);
// warnings: joints whose largest neighbour step exceeds max_step_deg, then
// joints whose peak motor speed exceeds STOCK_MAX_SPEED. A value that is not
// a number counts as below the lower limit.
struct Precheck {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
Precheck precheck(std::span<const Row> rows, std::span<const Row> speeds,
                  const Limits& limits = DEGREE_LIMITS, const arm::Joints& ratios = MOTOR_RATIOS,
                  double max_step_deg = MAX_STEP_DEG);

// --- recordings and their tool actions ------------------------------------

// A teach recording: name, hz in [1, 500], speed in [0.1, 1.0], sync_real,
// loop (when present), at least two decodable points within DEGREE_LIMITS,
// then its actions. Booleans are not numbers here.
Problem validate_teach(const Json& recording);

// Tool actions of a recording of n_points points; null is valid.
Problem validate_actions(const Json& actions, std::size_t n_points);

// The actions ordered by their integer `at` (missing counts as 0, a
// fractional value as its whole part); equal `at` keep their order. Not an
// array: an empty array.
Json sorted_actions(const Json& actions);

// Total seconds of the wait actions (a missing or non-number value counts 0).
double dwell_s(const Json& actions);

}  // namespace quorvel::documents::teach_model

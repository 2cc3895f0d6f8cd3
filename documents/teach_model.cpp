/*
 * Turns timed joint angles into evenly spaced, smoothed rows, turns such rows into radian
 * trajectory points with speeds, and checks the JSON form that stores them. For a recording,
 * still_window picks the span with motion, trim_still cuts to it, and resample feeds smooth. For a
 * playback, densify reuses resample, and step_speed and build_points must then use the densified
 * rows and their interval, not those of the recording. The JSON checks decode the points before
 * the actions, because an action's position is checked against the number of decoded rows. No
 * state is kept between calls.
 */
#include "documents/teach_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/angles.h"
#include "common/json_values.h"
#include "common/placeholders.h"
#include "common/py_format.h"
#include "common/rounding.h"

namespace quorvel::documents::teach_model {
namespace {

constexpr std::size_t J = arm::JOINT_COUNT;
// A span or interval this small counts as nothing.
constexpr double TINY_DT = 1e-6;
// More rows than any recording can need (over 23 days at 50 Hz).
constexpr double MAX_ROWS = 1e8;

std::vector<double> times_of(std::span<const Sample> samples) {
  std::vector<double> t;
  t.reserve(samples.size());
  for (const Sample& s : samples) t.push_back(s.t);
  return t;
}

Rows rows_of(std::span<const Sample> samples) {
  Rows q;
  q.reserve(samples.size());
  for (const Sample& s : samples) q.push_back(s.q);
  return q;
}

// Copies the input before shifting, so the caller's times stay as they are; empty input gives
// empty output.
Timed shifted_to_zero(std::span<const double> t, std::span<const Row> q) {
  Timed out{{t.begin(), t.end()}, {q.begin(), q.end()}};
  if (!t.empty()) {
    const double t0 = t.front();
    for (double& x : out.t) x -= t0;
  }
  return out;
}

// fp linearly interpolated at x over the increasing xp, the ends held, in
// the arithmetic of the usual array-interpolation routine: slope x (x - x0)
// + y0, exact values at the sample times.
class Interpolator {
 public:
  // Keeps views, not copies, so both arrays must outlive the object. They must be non-empty, of
  // equal length, and xp must not decrease.
  Interpolator(std::span<const double> xp, std::span<const Row> fp) : xp_(xp), fp_(fp) {}

  // Example: times 0 and 0.04 with values 10 and 12 give a slope of 50, so x = 0.01 yields 50 x
  // 0.01 + 10 = 10.5.
  Row at(double x) const {
    const std::size_t n = xp_.size();
    // Besides holding the first row, this return ensures that upper_bound below finds at least one
    // time not after x, so subtracting 1 cannot wrap.
    if (x < xp_.front()) return fp_.front();
    if (x > xp_.back()) return fp_.back();
    // j: the last sample time not after x.
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(xp_.begin(), xp_.end(), x) - xp_.begin()) - 1;
    // The test for the last index must come first, since the code below reads element j + 1. With
    // repeated times j is the last of the equals, so the next time is strictly later and the slope
    // never divides by zero: times 0, 0.02, 0.02, 0.05 at x = 0.02 give row 2.
    if (j == n - 1 || xp_[j] == x) return fp_[j];
    Row out{};
    for (std::size_t c = 0; c < J; ++c) {
      const double y0 = fp_[j][c];
      const double y1 = fp_[j + 1][c];
      const double slope = (y1 - y0) / (xp_[j + 1] - xp_[j]);
      double y = slope * (x - xp_[j]) + y0;
      // Infinite values can make the sum inf - inf. The line is then tried from its right end, and
      // if that also fails, two equal end values (both the same infinity, say) are returned as
      // they are.
      if (std::isnan(y)) {
        y = slope * (x - xp_[j + 1]) + y1;
        if (std::isnan(y) && y0 == y1) y = y0;
      }
      out[c] = y;
    }
    return out;
  }

 private:
  std::span<const double> xp_;
  std::span<const Row> fp_;
};

// Two decimals from the exact binary value, a zero result without its sign.
std::string two_decimals(double v) {
  // Fixed notation of the largest double takes 309 digits before the point; with a sign, the point
  // and two decimals it still fits, so the result of to_chars needs no overflow branch.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string text(buf, res.ptr);
  if (text == "-0.00") text = "0.00";
  return text;
}

std::string no_decimals(double v) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, res.ptr);
}

// Taking the values as Json lets a caller pass a braced list of name and value pairs, which
// becomes an object.
std::string fill(std::string_view text, Json values) { return fill_placeholders(text, values); }

bool is_action_type(const Json* type) {
  return std::any_of(ACTION_TYPES.begin(), ACTION_TYPES.end(),
                     [&](std::string_view t) { return is_text(type, t); });
}

std::string range_text(double lo, double hi) {
  return "[" + format_double(lo) + ", " + format_double(hi) + "]";
}

}  // namespace

// --- recording ------------------------------------------------------------

Window still_window(std::span<const double> t, std::span<const Row> q, double threshold, double margin) {
  const std::size_t n = std::min(t.size(), q.size());
  if (n == 0) return {0, 0};
  const Window whole{t.front(), t[n - 1]};
  if (n < 3) return whole;
  // These are indices of intervals, not samples: interval k runs from sample k to k + 1. -1 means
  // that no fast interval was found.
  std::ptrdiff_t first_fast = -1;
  std::ptrdiff_t last_fast = -1;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    double dt = t[k + 1] - t[k];
    // Avoids a division by zero for repeated or backward times. Nearly any movement across such an
    // interval counts as fast: 0.001 degrees over 1e-6 s is 1000 deg/s.
    if (dt <= 0) dt = TINY_DT;
    double speed = 0;
    // The fastest joint decides, so slow motion of the other joints cannot hide it. A NaN
    // difference leaves the running maximum unchanged.
    for (std::size_t c = 0; c < J; ++c) speed = std::max(speed, std::fabs(q[k + 1][c] - q[k][c]) / dt);
    if (speed > threshold) {
      if (first_fast < 0) first_fast = static_cast<std::ptrdiff_t>(k);
      last_fast = static_cast<std::ptrdiff_t>(k);
    }
  }
  if (first_fast < 0) return whole;
  const std::size_t i0 = static_cast<std::size_t>(first_fast);
  // The last fast interval ends at the sample after its index, hence the + 1. Example: 50 Hz
  // samples with fast intervals 50 to 99 move from t = 1.0 to t = 2.0, and a margin of 0.2 gives
  // the window 0.8 to 2.2.
  const std::size_t i1 = std::min(static_cast<std::size_t>(last_fast) + 1, n - 1);
  return {std::max(whole.start, t[i0] - margin), std::min(whole.end, t[i1] + margin)};
}

Timed trim_still(std::span<const double> t, std::span<const Row> q, double threshold, double margin) {
  const std::size_t n = std::min(t.size(), q.size());
  if (n < 3) return shifted_to_zero(t.first(n), q.first(n));
  const Window w = still_window(t.first(n), q.first(n), threshold, margin);
  Timed out;
  for (std::size_t k = 0; k < n; ++k) {
    if (t[k] >= w.start && t[k] <= w.end) {
      // Times count from the window's start, not from the first kept sample, so the first one may
      // lie a little above 0 when the window opens between two samples.
      out.t.push_back(t[k] - w.start);
      out.q.push_back(q[k]);
    }
  }
  return out;
}

Timed resample(std::span<const double> t, std::span<const Row> q, double dt) {
  const std::size_t n_in = std::min(t.size(), q.size());
  if (n_in == 0) return {};
  const std::span<const double> xp = t.first(n_in);
  const double t0 = xp.front();
  // The negated comparison also refuses NaN, which fails every ordering test. Empty input has
  // already returned, so it never throws here.
  if (!(dt > 0) || !std::isfinite(dt)) throw std::invalid_argument("resample needs a positive interval");
  // The + 1 counts the row at time 0: a span of 0.1 s at 0.02 s holds 5 intervals and so 6 rows.
  const double count = whole_floor((xp.back() - t0) / dt) + 1.0;
  // Must come before the cast to an integer, which is undefined for NaN or a value out of range.
  // The negated form catches NaN as well.
  if (!(count <= MAX_ROWS)) throw std::invalid_argument("resampled path would exceed 10^8 rows");
  // A span shorter than one interval still gives two rows; the second lies past the last sample
  // and takes its row.
  const std::size_t n = count > 2.0 ? static_cast<std::size_t>(count) : 2;
  const Interpolator interp(xp, q.first(n_in));
  Timed out;
  out.t.reserve(n);
  out.q.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double offset = static_cast<double>(k) * dt;
    out.t.push_back(offset);
    out.q.push_back(interp.at(t0 + offset));
  }
  return out;
}

Rows smooth(std::span<const Row> q, int w) {
  if (w <= 1) return {q.begin(), q.end()};
  // An odd window has a true middle row, so the average is centred and does not shift the path in
  // time; 4 becomes 5.
  if (w % 2 == 0) ++w;
  const std::size_t half = static_cast<std::size_t>(w / 2);
  const std::size_t n = q.size();
  Rows out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Tests before subtracting because the indices are unsigned and would wrap below zero. With w
    // = 5, row 0 averages rows 0 to 2 and row 1 averages rows 0 to 3, each divided by its own
    // count.
    const std::size_t lo = i >= half ? i - half : 0;
    const std::size_t hi = std::min(n - 1, i + half);
    Row sum{};
    for (std::size_t k = lo; k <= hi; ++k) {
      for (std::size_t c = 0; c < J; ++c) sum[c] += q[k][c];
    }
    const double count = static_cast<double>(hi - lo + 1);
    for (std::size_t c = 0; c < J; ++c) out[i][c] = sum[c] / count;
  }
  return out;
}

Rows from_samples(std::span<const Sample> samples, double hz, int smooth_win, bool trim) {
  if (samples.size() < 3) return {};
  const std::vector<double> t = times_of(samples);
  const Rows q = rows_of(samples);
  const Timed kept = trim ? trim_still(t, q) : shifted_to_zero(t, q);
  // Checked again after trimming, since the window may keep fewer samples than were given. A span
  // of zero would otherwise be stretched to two rows by resample.
  if (kept.t.size() < 3 || kept.t.back() <= 0) return {};
  // The times from resample are dropped because row k lies at k / hz. Smoothing comes after
  // resampling so that its window covers equal time steps.
  return smooth(resample(kept.t, kept.q, 1.0 / hz).q, smooth_win);
}

RecordStats record_stats(std::span<const Sample> samples, double hz) {
  RecordStats stats;
  stats.samples = samples.size();
  if (samples.size() < 3) return stats;
  const std::vector<double> t = times_of(samples);
  const Rows q = rows_of(samples);
  const double raw = t.back() - t.front();
  stats.raw_s = round_to(raw, 2);
  stats.hz_mean = raw > 0 ? round_to(static_cast<double>(samples.size() - 1) / raw, 1) : 0.0;
  // With the first time at 0, the window's start is itself the still time at the head, and raw
  // minus its end is the still time at the tail.
  const Timed shifted = shifted_to_zero(t, q);
  const Window w = still_window(shifted.t, shifted.q);
  stats.head_s = round_to(w.start, 2);
  stats.tail_s = round_to(std::max(0.0, raw - w.end), 2);
  stats.kept_s = round_to(w.end - w.start, 2);
  const std::size_t rows = from_samples(samples, hz).size();
  // Duration counts the gaps between rows: 251 rows at 50 Hz last 5.00 s. The test keeps the
  // unsigned subtraction from wrapping when there are no rows.
  stats.out_s = round_to(static_cast<double>(rows > 0 ? rows - 1 : 0) / hz, 2);
  return stats;
}

Rows clamp_to_limits(std::span<const Row> rows, const Limits& limits) {
  Rows out(rows.begin(), rows.end());
  for (Row& row : out) {
    // A NaN passes through unchanged, since both comparisons with it are false; precheck reports
    // such a value as below the limit.
    for (std::size_t c = 0; c < J; ++c) row[c] = std::min(std::max(row[c], limits[c].low), limits[c].high);
  }
  return out;
}

// --- point strings --------------------------------------------------------

std::string encode_point(const Row& row) {
  std::string text;
  for (std::size_t c = 0; c < J; ++c) {
    // The comma goes before every value but the first. A trailing one would make decode_points see
    // an extra, empty piece.
    if (c > 0) text += ',';
    text += two_decimals(row[c]);
  }
  return text;
}

std::vector<std::string> encode_points(std::span<const Row> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(encode_point(row));
  return out;
}

Json encode_points_json(std::span<const Row> rows) {
  Json out = Json::array();
  for (const Row& row : rows) out.push_back(encode_point(row));
  return out;
}

// Stops at the first fault and leaves the rows decoded so far in place, so a caller must test
// error before using rows.
Decoded decode_points(const Json& points) {
  Decoded out;
  if (!points.is_array()) {
    out.error = "teach points must be a list";
    return out;
  }
  out.rows.reserve(points.size());
  for (const Json& entry : points) {
    if (!entry.is_string()) {
      out.error = "teach point must have 6 values: " + quoted(&entry);
      return out;
    }
    const std::string_view text = entry.get_ref<const std::string&>();
    Row row{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      const std::string_view piece =
          text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      const auto value = number_in_text(piece, NumberPolicy::document);
      if (!value) {
        out.error = "could not convert string to float: " + quote_text(piece);
        return out;
      }
      // Further pieces are still parsed and counted but not stored, which keeps writes inside the
      // row and lets the check below refuse an entry with seven values. A piece that is no number
      // is therefore reported before a wrong count.
      if (count < J) row[count] = *value;
      ++count;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (count != J) {
      out.error = "teach point must have 6 values: " + quoted(&entry);
      return out;
    }
    out.rows.push_back(row);
  }
  return out;
}

// --- speeds and playback --------------------------------------------------

double deg_s_to_rpm(double deg_s, double ratio) { return deg_s / 360.0 * 60.0 * ratio; }

Rows step_speed(std::span<const Row> rows, double dt, double margin) {
  const std::size_t n = rows.size();
  Rows out(n, Row{});
  if (n < 2) return out;
  for (std::size_t k = 1; k < n; ++k) {
    for (std::size_t c = 0; c < J; ++c) {
      out[k][c] = std::fabs(rows[k][c] - rows[k - 1][c]) / dt * margin;
    }
  }
  // Row 0 has no predecessor to measure from, so it borrows the speed of the first step.
  out[0] = out[1];
  return out;
}

Rows central_diff(std::span<const Row> rows, double dt) {
  const std::size_t n = rows.size();
  Rows out(n, Row{});
  if (n < 2) return out;
  for (std::size_t c = 0; c < J; ++c) {
    out[0][c] = (rows[1][c] - rows[0][c]) / dt;
    out[n - 1][c] = (rows[n - 1][c] - rows[n - 2][c]) / dt;
    // Rows 0, 1, 4 at dt = 1 give 1, 2, 3. With only two rows this loop does not run and both ends
    // hold the same slope.
    for (std::size_t k = 1; k + 1 < n; ++k) out[k][c] = (rows[k + 1][c] - rows[k - 1][c]) / (2.0 * dt);
  }
  return out;
}

arm::Joints peak_rpm(std::span<const Row> rows, double hz, double speed, double margin) {
  arm::Joints peaks{};
  if (rows.size() < 2) return peaks;
  // Slower play stretches the interval between rows: at 50 Hz and speed 0.5 it is 0.04 s, which
  // halves each peak. The lower bound keeps a speed of 0 from dividing by zero.
  const double dt = 1.0 / hz / std::max(speed, TINY_DT);
  for (const Row& v : step_speed(rows, dt, margin)) {
    for (std::size_t c = 0; c < J; ++c) peaks[c] = std::max(peaks[c], deg_s_to_rpm(v[c], MOTOR_RATIOS[c]));
  }
  return peaks;
}

double max_safe_speed(std::span<const Row> rows, double hz, double margin) {
  bool any = false;
  double lowest = 0;
  for (double peak : peak_rpm(rows, hz, 1.0, margin)) {
    // Joints that stand still put no bound on the speed and would divide by zero. Peaks grow in
    // proportion to speed, so a joint that peaks at 400 rpm at full speed allows 200 / 400 = 0.5.
    if (peak > 1e-9) {
      const double cap = STOCK_MAX_SPEED / peak;
      lowest = any ? std::min(lowest, cap) : cap;
      any = true;
    }
  }
  if (!any) return 1.0;
  return std::clamp(lowest, 0.05, 1.0);
}

Densified densify(std::span<const Row> rows, double hz, double speed, double cmd_dt_max) {
  const double source_dt = 1.0 / hz / std::max(speed, TINY_DT);
  const double out_dt = std::min(source_dt, cmd_dt_max);
  // The tiny tolerance keeps rounding noise from forcing a resample when both intervals are meant
  // to be equal, as at 50 Hz and full speed. Rows that are already close enough keep their own
  // interval.
  if (rows.size() < 2 || out_dt >= source_dt - 1e-12) return {source_dt, {rows.begin(), rows.end()}};
  std::vector<double> t(rows.size());
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<double>(k) * source_dt;
  Densified out{out_dt, resample(t, rows, out_dt).q};
  // The last grid time can fall short of the path's end by less than one interval, so the final
  // row is set to make the playback end exactly on the recorded pose. At least two rows exist
  // here, so back() is valid.
  out.rows.back() = rows.back();
  return out;
}

std::vector<Pt> build_points(std::span<const Row> rows, std::span<const Row> speeds, double dt) {
  const std::size_t n = std::min(rows.size(), speeds.size());
  std::vector<Pt> points;
  points.reserve(n);
  std::array<double, J> positions{};
  std::array<double, J> velocities{};
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t c = 0; c < J; ++c) {
      positions[c] = (rows[k][c] - JOINT_OFFSETS_DEG[c]) * DEG_TO_RAD;
      // No offset is subtracted: a constant shift of the angle does not change its rate.
      velocities[c] = speeds[k][c] * DEG_TO_RAD;
    }
    points.emplace_back(valdris::JointList(positions), valdris::JointList(velocities),
                        static_cast<double>(k) * dt);
  }
  return points;
}

Playback playback(std::span<const Row> rows, double hz, double speed, double margin) {
  Densified dense = densify(rows, hz, speed);
  Playback out;
  out.dt = dense.dt;
  out.rows = std::move(dense.rows);
  out.times.resize(out.rows.size());
  for (std::size_t k = 0; k < out.times.size(); ++k) out.times[k] = static_cast<double>(k) * out.dt;
  // Speeds must come from the densified rows and their interval, and the points from those speeds.
  // Example: 120 rows at 50 Hz and speed 0.5 become 239 rows 0.02 s apart, the last at 4.76 s.
  out.speeds = step_speed(out.rows, out.dt, margin);
  out.points = build_points(out.rows, out.speeds, out.dt);
  return out;
}

Precheck precheck(std::span<const Row> rows, std::span<const Row> speeds, const Limits& limits,
                  const arm::Joints& ratios, double max_step_deg) {
  Precheck out;
  for (std::size_t c = 0; c < J; ++c) {
    const double lo = limits[c].low;
    const double hi = limits[c].high;
    std::size_t below = 0, above_count = 0, first_below = 0, first_above = 0;
    // Starting at the limits means that the first offending value replaces them; they are printed
    // only when the matching count is above zero.
    double lowest = lo, highest = hi;
    bool not_a_number = false;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double v = rows[k][c];
      // Written as a negation so that NaN, which fails every comparison, lands in this branch and
      // is counted.
      if (!(v >= lo)) {
        if (below++ == 0) first_below = k;
        if (std::isnan(v))
          not_a_number = true;
        else
          lowest = std::min(lowest, v);
      } else if (v > hi) {
        if (above_count++ == 0) first_above = k;
        highest = std::max(highest, v);
      }
    }
    // min would drop a NaN silently, so a flag carries it and the message shows nan as the lowest
    // value.
    if (not_a_number) lowest = std::nan("");
    const std::string joint = std::to_string(c + 1);
    if (below > 0) {
      out.errors.push_back(fill("关节{j} 有 {count} 点低于下限 {lo}°（最小 {min}°，首个在第 {first} 点）",
                                {{"j", joint},
                                 {"count", std::to_string(below)},
                                 {"lo", whole(lo)},
                                 {"min", two_decimals(lowest)},
                                 {"first", std::to_string(first_below)}}));
    }
    if (above_count > 0) {
      out.errors.push_back(fill("关节{j} 有 {count} 点高于上限 {hi}°（最大 {max}°，首个在第 {first} 点）",
                                {{"j", joint},
                                 {"count", std::to_string(above_count)},
                                 {"hi", whole(hi)},
                                 {"max", two_decimals(highest)},
                                 {"first", std::to_string(first_above)}}));
    }
  }
  if (rows.size() >= 2) {
    for (std::size_t c = 0; c < J; ++c) {
      double jump = 0;
      for (std::size_t k = 1; k < rows.size(); ++k)
        jump = std::max(jump, std::fabs(rows[k][c] - rows[k - 1][c]));
      // A step equal to the limit passes; with the default of 5, a move from 10 to 16 degrees
      // warns. Steps to or from a NaN are ignored here, since the first loop has already counted
      // that value as an error.
      if (jump > max_step_deg) {
        out.warnings.push_back(fill("关节{j} 相邻点最大跳变 {jump}°（> {step}°，回放会很猛）",
                                    {{"j", std::to_string(c + 1)},
                                     {"jump", two_decimals(jump)},
                                     {"step", format_double(max_step_deg)}}));
      }
    }
  }
  for (std::size_t c = 0; c < J; ++c) {
    double peak = 0;
    // The absolute value lets signed speeds, such as those of central_diff, be checked as well as
    // the magnitudes of step_speed.
    for (const Row& v : speeds) peak = std::max(peak, deg_s_to_rpm(std::fabs(v[c]), ratios[c]));
    if (peak > STOCK_MAX_SPEED) {
      out.warnings.push_back(
          fill("关节{j} 峰值需求 {rpm} RPM 超过上限 {max} RPM，该段会被削速（跟不上）",
               {{"j", std::to_string(c + 1)}, {"rpm", no_decimals(peak)}, {"max", whole(STOCK_MAX_SPEED)}}));
    }
  }
  return out;
}

// --- recordings and their tool actions ------------------------------------

Problem validate_teach(const Json& rec) {
  if (!rec.is_object()) return "not an object";
  const Json* name = member(rec, "name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return "name must be a non-empty string";
  }
  const Json* hz = member(rec, "hz");
  if (!in_range(hz, 1, 500)) return "hz " + shown(hz) + " out of range [1, 500]";
  const Json* speed = member(rec, "speed");
  if (!in_range(speed, MIN_PLAY_SPEED, MAX_PLAY_SPEED)) {
    return "speed " + shown(speed) + " out of range " + range_text(MIN_PLAY_SPEED, MAX_PLAY_SPEED);
  }
  const Json* sync = member(rec, "sync_real");
  if (sync == nullptr || !sync->is_boolean()) return "sync_real must be a boolean";
  if (const Json* loop = member(rec, "loop"); loop != nullptr && !loop->is_boolean()) {
    return "loop must be a boolean";
  }
  const Json* points = member(rec, "points");
  if (points == nullptr || !points->is_array() || points->size() < 2) {
    return "points must be a list of at least 2 entries";
  }
  // Decoding must succeed before the limits are checked: it ensures one full row per entry, and
  // with at least two entries front() below is valid.
  const Decoded decoded = decode_points(*points);
  if (decoded.error) return decoded.error;
  for (std::size_t c = 0; c < J; ++c) {
    double lowest = decoded.rows.front()[c];
    double highest = lowest;
    for (const Row& row : decoded.rows) {
      lowest = std::min(lowest, row[c]);
      highest = std::max(highest, row[c]);
    }
    // The message gives the joint's whole range over the recording, not the first bad point.
    // Joints are checked in order, so the lowest-numbered faulty one is reported.
    if (lowest < DEGREE_LIMITS[c].low || highest > DEGREE_LIMITS[c].high) {
      return "joint " + std::to_string(c + 1) + " out of range [" + whole(DEGREE_LIMITS[c].low) + ", " +
             whole(DEGREE_LIMITS[c].high) + "]: [" + two_decimals(lowest) + ", " + two_decimals(highest) +
             "]";
    }
  }
  const Json* actions = member(rec, "actions");
  // A recording without actions passes a null value, which counts as valid. The number of decoded
  // rows sets the highest allowed position.
  return validate_actions(actions ? *actions : Json(), decoded.rows.size());
}

Problem validate_actions(const Json& actions, std::size_t n_points) {
  if (actions.is_null()) return std::nullopt;
  if (!actions.is_array()) return "actions must be a list";
  // Signed so that zero points give -1, which leaves no valid position.
  const long long last = static_cast<long long>(n_points) - 1;
  std::size_t i = 0;
  for (const Json& action : actions) {
    const std::string prefix = "action " + std::to_string(++i) + ": ";
    if (!action.is_object()) return prefix + "not an object";
    const Json* at = member(action, "at");
    if (at == nullptr || !at->is_number_integer()) return prefix + "at must be an integer";
    // Unsigned values are compared as unsigned, because a very large one read as a signed 64-bit
    // integer could turn negative. For 120 points the valid positions are 0 to 119.
    const bool at_ok = at->is_number_unsigned()
                           ? at->get<std::uint64_t>() < n_points
                           : at->get<std::int64_t>() >= 0 && at->get<std::int64_t>() <= last;
    if (!at_ok) return prefix + "at " + shown(at) + " out of range [0, " + std::to_string(last) + "]";
    const Json* type = member(action, "type");
    if (!is_action_type(type)) return prefix + "invalid type " + quoted(type);
    if (is_text(type, "wait")) {
      const Json* seconds = member(action, "seconds");
      if (!in_range(seconds, 0, MAX_WAIT_S)) {
        return prefix + "seconds " + shown(seconds) + " out of range [0, " + format_double(MAX_WAIT_S) + "]";
      }
    } else if (is_text(type, "gripper")) {
      const Json* angle = member(action, "angle_deg");
      if (!in_range(angle, GRIPPER_MIN_DEG, GRIPPER_MAX_DEG)) {
        return prefix + "angle_deg " + shown(angle) + " out of range " +
               range_text(GRIPPER_MIN_DEG, GRIPPER_MAX_DEG);
      }
    } else {
      // Only "vacuum" reaches this branch, as the type was checked above. A type added to
      // ACTION_TYPES would also be held to these rules unless it gets a branch of its own.
      const Json* state = member(action, "state");
      if (!is_text(state, "on") && !is_text(state, "off")) return prefix + "state must be 'on' or 'off'";
    }
  }
  return std::nullopt;
}

Json sorted_actions(const Json& actions) {
  if (!actions.is_array()) return Json::array();
  // Holds pointers into the caller's array, so sorting moves no JSON values; they are copied once,
  // into the result.
  std::vector<std::pair<double, const Json*>> keyed;
  keyed.reserve(actions.size());
  for (const Json& action : actions) {
    const Json* at = member(action, "at");
    const double key = is_number_or_bool(at) ? std::trunc(as_double(*at)) : 0.0;
    // NaN has no place in an ordering and would break the sort's requirements, so it counts as 0.
    keyed.emplace_back(std::isnan(key) ? 0.0 : key, &action);
  }
  // Stability keeps actions at the same point in the order they were given: positions 5, 2, 5
  // become 2, then the first 5, then the second.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [key, action] : keyed) out.push_back(*action);
  return out;
}

double dwell_s(const Json& actions) {
  double total = 0;
  if (!actions.is_array()) return total;
  for (const Json& action : actions) {
    if (!is_text(member(action, "type"), "wait")) continue;
    const Json* seconds = member(action, "seconds");
    // Uses is_number, not is_number_or_bool as sorted_actions does, so a boolean adds no time.
    if (is_number(seconds)) total += as_double(*seconds);
  }
  return total;
}

}  // namespace quorvel::documents::teach_model

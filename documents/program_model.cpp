/*
 * Builds, checks, edits and stores programs of arm waypoints as JSON documents, and thins a
 * recorded joint path. Building and editing convert values with to_float and to_integer, which
 * throw std::invalid_argument, but do not check ranges; validate_waypoint does that and returns a
 * text instead of throwing. A waypoint from normalize_waypoint_update therefore still has to be
 * validated. from_json hands out a document only after both parse_json and validate_program have
 * passed it.
 */
#include "documents/program_model.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/json_text.h"
#include "common/json_values.h"
#include "common/py_format.h"

namespace quorvel::documents::program_model {
namespace {

constexpr std::size_t J = arm::JOINT_COUNT;

// The floating-point value of a number, a boolean or a text holding a
// finite number.
double to_float(const Json& v) {
  if (const auto d = number_of(v, NumberPolicy::document)) return *d;
  if (v.is_string()) {
    throw std::invalid_argument("could not convert string to float: " +
                                quote_text(v.get_ref<const std::string&>()));
  }
  throw std::invalid_argument("could not convert to float: " + format_value(v));
}

// The value with its fraction dropped towards zero, as an integer.
Json to_integer(const Json& v) {
  // Integers are returned as they are, since a trip through double could lose digits above 2^53.
  if (v.is_number_integer()) return v;
  const double d = std::trunc(to_float(v));
  // Written as a negated range so that nan is refused too. The bound lies just inside the range of
  // long long, where the cast below is defined; -90.7 becomes -90.
  if (!(d >= -9.2e18 && d <= 9.2e18)) {
    throw std::invalid_argument("could not convert to an integer: " + format_value(v));
  }
  return static_cast<long long>(d);
}

bool pose_shape(const Json& pose) {
  const Json* xyz = member(pose, "xyz_mm");
  const Json* euler = member(pose, "euler_xyz_deg");
  return xyz != nullptr && xyz->is_array() && xyz->size() == 3 && euler != nullptr && euler->is_array() &&
         euler->size() == 3;
}

using Row = arm::Joints;

double distance_to_segment(const Row& p, const Row& a, const Row& b) {
  double length2 = 0;
  for (std::size_t c = 0; c < J; ++c) length2 += (b[c] - a[c]) * (b[c] - a[c]);
  double t = 0;
  // a and b can coincide, as when a path returns to its start; t then stays 0 and the distance is
  // that to a. Otherwise p is projected and clipped to the segment: in two joints, p = (5, 3), a =
  // (0, 0), b = (10, 0) give t = 50 / 100 and a distance of 3.
  if (length2 > 1e-12) {
    double dot = 0;
    for (std::size_t c = 0; c < J; ++c) dot += (p[c] - a[c]) * (b[c] - a[c]);
    t = std::fmin(1.0, std::fmax(0.0, dot / length2));
  }
  double d2 = 0;
  for (std::size_t c = 0; c < J; ++c) {
    const double e = p[c] - (a[c] + t * (b[c] - a[c]));
    d2 += e * e;
  }
  return std::sqrt(d2);
}

}  // namespace

Json new_program(std::string_view name) {
  return Json{{"format", FORMAT},
              {"version", VERSION},
              {"name", name},
              {"created", local_timestamp()},
              {"waypoints", Json::array()}};
}

// The count and range of the joints are left to validate_waypoint. The "joint" motion set here
// lets pose be null; a change to "linear" needs a pose.
Json make_waypoint(const Json& joints_deg, const Json& pose) {
  if (!joints_deg.is_array()) throw std::invalid_argument("joints_deg must be a list of numbers");
  Json joints = Json::array();
  for (const Json& v : joints_deg) joints.push_back(to_float(v));
  Json wp = Json::object();
  wp["joints_deg"] = std::move(joints);
  wp["pose"] = pose;
  wp["motion"] = "joint";
  wp["speed_ratio"] = DEFAULT_SPEED_RATIO;
  wp["step_size_mm"] = DEFAULT_STEP_SIZE_MM;
  wp["vacuum"] = nullptr;
  wp["servo_angle"] = nullptr;
  wp["pause_s"] = 0.0;
  return wp;
}

// The first failing rule decides the text. An absent or null vacuum, servo_angle or pose passes
// for joint motion, while speed_ratio, step_size_mm and pause_s must be there, because the range
// tests fail on nullptr.
Problem validate_waypoint(const Json& wp) {
  if (Problem p =
          check_joints(member(wp, "joints_deg"), "joints_deg must be a list of 6 numbers", "joint", true)) {
    return p;
  }
  const Json* motion = member(wp, "motion");
  if (!is_text(motion, "joint") && !is_text(motion, "linear")) return "invalid motion: " + shown(motion);
  const Json* speed = member(wp, "speed_ratio");
  if (!in_range(speed, MIN_SPEED_RATIO, MAX_SPEED_RATIO, true)) {
    return "speed_ratio " + shown(speed) + " out of range [" + format_double(MIN_SPEED_RATIO) + ", " +
           format_double(MAX_SPEED_RATIO) + "]";
  }
  const Json* step = member(wp, "step_size_mm");
  if (!above(step, 0, true)) return "step_size_mm " + shown(step) + " invalid";
  const Json* vacuum = member(wp, "vacuum");
  if (!absent_or_null(vacuum) && !is_text(vacuum, "on") && !is_text(vacuum, "off")) {
    return "invalid vacuum: " + shown(vacuum);
  }
  const Json* servo = member(wp, "servo_angle");
  if (!absent_or_null(servo) && !in_range(servo, 0, SERVO_MAX_DEG, true)) {
    return "servo_angle " + shown(servo) + " out of range [0, " + whole(SERVO_MAX_DEG) + "]";
  }
  const Json* pause = member(wp, "pause_s");
  if (!at_least(pause, 0, true)) return "pause_s " + shown(pause) + " invalid";
  const Json* pose = member(wp, "pose");
  if (!absent_or_null(pose) && !pose_shape(*pose)) return "pose must have xyz_mm[3] and euler_xyz_deg[3]";
  if (is_text(motion, "linear") && absent_or_null(pose)) return "linear waypoint requires a pose";
  return std::nullopt;
}

Problem validate_program(const Json& doc) {
  if (Problem p = check_document_header(doc, FORMAT, VERSION)) return p;
  const Json* waypoints = member(doc, "waypoints");
  if (waypoints == nullptr || !waypoints->is_array()) return "waypoints must be a list";
  std::size_t i = 0;
  for (const Json& wp : *waypoints) {
    ++i;
    if (Problem p = validate_waypoint(wp)) return "waypoint " + std::to_string(i) + ": " + *p;
  }
  return std::nullopt;
}

Json normalize_waypoint_update(const Json& waypoint, const Json& fields) {
  if (!waypoint.is_object()) throw std::invalid_argument("waypoint must be an object");
  Json wp = waypoint;
  // Members of `fields` outside this list, joints_deg and pose among them, are ignored; a null is
  // copied like any other value.
  for (const char* key : {"motion", "speed_ratio", "step_size_mm", "vacuum", "servo_angle", "pause_s"}) {
    if (const Json* v = member(fields, key)) wp[key] = *v;
  }
  for (const char* key : {"vacuum", "servo_angle"}) {
    if (is_text(member(wp, key), "")) wp[key] = nullptr;
  }
  if (const auto it = wp.find("servo_angle"); it != wp.end() && !it->is_null()) *it = to_integer(*it);
  for (const char* key : {"speed_ratio", "step_size_mm", "pause_s"}) {
    if (const auto it = wp.find(key); it != wp.end()) *it = to_float(*it);
  }
  return wp;
}

std::vector<Row> downsample_teach_path(const Json& rows, double angle_tol_deg, std::size_t max_points) {
  std::vector<Row> path;
  if (rows.is_array()) {
    path.reserve(rows.size());
    for (const Json& row : rows) {
      // A row of the wrong length is dropped, but one of the right length with an element that is
      // no number makes to_float throw.
      if (!row.is_array() || row.size() != J) continue;
      Row r{};
      for (std::size_t c = 0; c < J; ++c) r[c] = to_float(row[c]);
      path.push_back(r);
    }
  }
  const std::size_t n = path.size();
  if (n <= 2) return path;

  // Spans still to look at, on an explicit stack: a path can split once per
  // point, far deeper than any call stack.
  std::vector<bool> kept(n, false);
  kept.front() = kept.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> spans = {{0, n - 1}};
  // Ramer-Douglas-Peucker thinning: a span keeps its farthest interior point when that lies more
  // than the tolerance from the segment between its ends, and is then split there. Both parts are
  // shorter than the span, so the loop ends; flags in `kept` make the order of work irrelevant.
  while (!spans.empty()) {
    const auto [lo, hi] = spans.back();
    spans.pop_back();
    if (hi - lo < 2) continue;
    double farthest = -1;
    std::size_t at = lo;
    for (std::size_t k = lo + 1; k < hi; ++k) {
      const double d = distance_to_segment(path[k], path[lo], path[hi]);
      if (d > farthest) farthest = d, at = k;
    }
    if (farthest > angle_tol_deg) {
      kept[at] = true;
      spans.emplace_back(at, hi);
      spans.emplace_back(lo, at);
    }
  }
  std::vector<Row> thinned;
  for (std::size_t k = 0; k < n; ++k) {
    if (kept[k]) thinned.push_back(path[k]);
  }
  if (thinned.size() <= max_points) return thinned;
  // Zero must leave here: the division by max_points and chosen.back() below need at least one.
  if (max_points == 0) return {};

  const double step = static_cast<double>(thinned.size()) / static_cast<double>(max_points);
  std::vector<std::size_t> chosen;
  chosen.reserve(max_points);
  for (std::size_t k = 0; k < max_points; ++k) {
    // 10 points cut to 4 have a step of 2.5 and positions 0, 2, 5, 7. whole_floor keeps a product
    // that lands just below a whole number from slipping to the point before.
    const auto position = static_cast<std::size_t>(whole_floor(static_cast<double>(k) * step));
    if (chosen.empty() || chosen.back() != position) chosen.push_back(position);
  }
  // The last position gives way to the path's end, making 0, 2, 5, 9 in that example, so the
  // thinned path still ends where the taught one did. With max_points 1 just the end is left.
  chosen.back() = thinned.size() - 1;
  std::vector<Row> out;
  out.reserve(chosen.size());
  for (std::size_t position : chosen) out.push_back(thinned[position]);
  return out;
}

std::string to_json(const Json& doc) { return write_json(doc, SETTINGS_TEXT_STYLE); }

Loaded from_json(std::string_view text) {
  Loaded loaded = parse_json(text);
  if (!loaded) return loaded;
  if (Problem p = validate_program(*loaded.document)) return {std::nullopt, std::move(*p)};
  return loaded;
}

}  // namespace quorvel::documents::program_model

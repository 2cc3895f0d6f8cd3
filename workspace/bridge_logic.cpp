/*
 * Holds the data handling behind the page's requests: reading request JSON, caching workspace
 * answers, checking linear paths, building replies, and loading and aligning scenes. parse_request
 * yields an object that number_or and req_id_of can read, and WorkspaceCache files each answer
 * under the key tool_key makes from its tool length. Bad input is mostly answered with an empty
 * optional, a fallback, false or an error text. The cache entries are the only state kept between
 * calls.
 */
#include "workspace/bridge_logic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

#include "arm/arm_description.h"
#include "common/json_values.h"
#include "common/rounding.h"
#include "kinematics/pose_math.h"

namespace quorvel::workspace {

std::optional<Json> parse_request(std::string_view text, std::string* error) {
  // Blank text stands for a request without arguments; the parser would reject it as invalid JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before any other use.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (error) *error = "request is not JSON";
    return std::nullopt;
  }
  if (!value.is_object()) {
    if (error) *error = "request is not a JSON object";
    return std::nullopt;
  }
  return value;
}

// The fallback covers a non-object, a missing or null key, a value that number_of cannot read and
// a result that is not finite, so with a finite fallback the caller gets a finite number.
double number_or(const Json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  const auto v = number_of(*it, NumberPolicy::page);
  return v && std::isfinite(*v) ? *v : fallback;
}

// The id is handed back unchanged, whatever its JSON type, and is null when absent.
Json req_id_of(const Json& request) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find("req_id");
  return it == request.end() ? Json(nullptr) : *it;
}

// Maps a tool length to its cache key. Unreadable or non-finite input counts as 0, and the rest is
// clamped and rounded to one decimal, so 12.31 and 12.34 share the key 12.3 if the maximum allows
// it. The finite test must precede the clamp, which would let NaN through.
double tool_key(const Json& tool_z_mm) {
  double v = number_of(tool_z_mm, NumberPolicy::page).value_or(0.0);
  if (!std::isfinite(v)) v = 0.0;
  v = std::clamp(v, 0.0, TOOL_KEY_MAX_MM);
  // Adding 0.0 turns a negative zero into plain zero.
  return round_to(v, 1) + 0.0;
}

// Keys are compared exactly, so pass one made by tool_key. A hit moves to the back of the list,
// which leaves the least recently used entry at the front, where store evicts. The caller gets a
// copy.
std::optional<Json> WorkspaceCache::take(double key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.splice(entries_.end(), entries_, it);
      return entries_.back().second;
    }
  }
  return std::nullopt;
}

// Unlike take, this leaves the eviction order alone.
bool WorkspaceCache::contains(double key) const {
  return std::any_of(entries_.begin(), entries_.end(), [key](const auto& e) { return e.first == key; });
}

// Accepts only an answer whose "ok" is the boolean true and which has all four fields; anything
// else leaves the cache untouched. Other fields of the answer are dropped.
bool WorkspaceCache::store(const Json& answer) {
  if (!answer.is_object() || answer.value("ok", Json(false)) != Json(true)) return false;
  static constexpr const char* FIELDS[] = {"profile_mm", "az_start_deg", "az_span_deg", "az_dir"};
  Json stored = Json::object();
  for (const char* f : FIELDS) {
    const auto it = answer.find(f);
    if (it == answer.end()) return false;
    stored[f] = *it;
  }
  const double key = tool_key(answer.value("tool_z_mm", Json(nullptr)));
  // Removing an entry with the same key first keeps keys unique and makes the new answer the most
  // recent one.
  entries_.remove_if([key](const auto& e) { return e.first == key; });
  entries_.emplace_back(key, std::move(stored));
  while (entries_.size() > WORKSPACE_CACHE_MAX) entries_.pop_front();
  return true;
}

namespace {

// Reads an optional sign followed by digits only. The characters are checked beforehand because
// std::stoll alone would accept leading blanks and trailing text such as "3x".
std::optional<long long> whole_number_key(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::size_t i = (key[0] == '-' || key[0] == '+') ? 1 : 0;
  if (i == key.size()) return std::nullopt;
  for (std::size_t j = i; j < key.size(); ++j)
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  try {
    // A number too large for long long makes stoll throw, which ends as no key.
    return std::stoll(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// All or nothing: one bad key, empty path, wrong joint count or out-of-range angle rejects the
// whole value, so a caller never receives part of the paths.
std::optional<Json> clean_linear_paths(const Json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  Json out = Json::object();
  for (const auto& [key, path] : value.items()) {
    const auto index = whole_number_key(key);
    if (!index || !path.is_array() || path.empty()) return std::nullopt;
    Json points = Json::array();
    for (const Json& point : path) {
      if (!point.is_array() || point.size() != arm::JOINT_COUNT) return std::nullopt;
      Json clean = Json::array();
      for (std::size_t j = 0; j < arm::JOINT_COUNT; ++j) {
        if (!point[j].is_number()) return std::nullopt;
        const double a = point[j].get<double>();
        // Both range ends are allowed, and the negated form would refuse NaN as well.
        if (!(a >= arm::JOINT_RANGES[j].low && a <= arm::JOINT_RANGES[j].high)) return std::nullopt;
        clean.push_back(a);
      }
      points.push_back(std::move(clean));
    }
    // Keys are written back in plain form, so "+3" and "03" both become "3"; the one visited later
    // replaces the earlier.
    out[std::to_string(*index)] = std::move(points);
  }
  return out;
}

// Optional fields appear only when given. An empty id is left out like a missing one, whereas an
// empty sub is still sent.
Json toast_message(std::string_view level, std::string_view message, const std::optional<std::string>& id,
                   std::optional<bool> sticky, const std::optional<Json>& progress,
                   const std::optional<std::string>& sub) {
  Json t = {{"level", level}, {"message", message}};
  if (id && !id->empty()) t["id"] = *id;
  if (sticky) t["sticky"] = *sticky;
  if (progress) t["progress"] = *progress;
  if (sub) t["sub"] = *sub;
  return t;
}

Json toast_dismissal(std::string_view id) { return {{"level", "info"}, {"message", ""}, {"dismiss", id}}; }

// Starts out as a failure with every field present; the caller overwrites what applies.
Json scene_reply(const Json& req_id) {
  return {{"req_id", req_id}, {"ok", false},      {"doc", nullptr},
          {"name", nullptr},  {"error", nullptr}, {"cancelled", false}};
}

Json where_message(std::string_view where, std::string_view name) {
  return {{"where", where}, {"name", name}};
}

// Only the comparison ignores case: a path that already ends in the suffix in capitals is returned
// as it came.
std::string with_scene_suffix(std::string path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.size() < SCENE_SUFFIX.size() ||
      lower.compare(lower.size() - SCENE_SUFFIX.size(), SCENE_SUFFIX.size(), SCENE_SUFFIX) != 0)
    path += SCENE_SUFFIX;
  return path;
}

std::string file_stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

std::string scene_name_or_default(const Json& doc) {
  if (doc.is_object()) {
    const auto it = doc.find("name");
    if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "scene";
}

FileRead read_scene_file(const std::filesystem::path& path, std::uintmax_t cap) {
  FileRead r;
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. The type is tested before opening
  // because opening a named pipe could block until a writer appears.
  if (::stat(path.c_str(), &st) != 0) {
    r.error = path.string() + ": " + std::strerror(errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = path.string() + ": not a regular file";
    return r;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > cap) {
    r.error = path.string() + ": file larger than " + std::to_string(cap / (1024 * 1024)) + " MiB";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = path.string() + ": " + std::strerror(errno);
    return r;
  }
  // Read in chunks up to one byte past the cap: a file that grew since the
  // stat is refused as well.
  std::string text;
  char buf[65536];
  // The last, shorter chunk sets the fail state although it delivered bytes, hence the gcount
  // test. A file of 70000 bytes arrives as 65536 and then 4464; the next read delivers nothing and
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > cap) {
      r.error = path.string() + ": file larger than " + std::to_string(cap / (1024 * 1024)) + " MiB";
      return r;
    }
  }
  r.text = std::move(text);
  return r;
}

// Wall-clock time, which can jump when the system clock is set.
double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<TextPosition> json_error_position(std::string_view error) {
  // The reader's own words: "at line {line}, column {column}".
  std::size_t i = error.find("at line ");
  if (i == std::string_view::npos) return std::nullopt;
  i += std::string_view("at line ").size();
  const auto digits = [&](long long& n) {
    const std::size_t first = i;
    n = 0;
    // Twelve digits at most keep n well within long long. A longer line number leaves a digit
    // where ", column " is expected, and the result is nothing.
    while (i < error.size() && i - first < 12 && error[i] >= '0' && error[i] <= '9')
      n = n * 10 + (error[i++] - '0');
    return i > first;
  };
  TextPosition at;
  if (!digits(at.line) || error.substr(i, 9) != ", column ") return std::nullopt;
  i += 9;
  if (!digits(at.column)) return std::nullopt;
  return at;
}

namespace {

std::optional<std::array<double, 3>> three(const Json& pose, const char* key) {
  // contains comes first because operator[] on a const object requires the key to exist.
  const Json* v = pose.is_object() && pose.contains(key) ? &pose[key] : nullptr;
  if (!v || !v->is_array() || v->size() != 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*v)[i].is_number()) return std::nullopt;
    out[i] = (*v)[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// Metres apart and degrees turned between two poses; nothing when either
// is not a pose.
std::optional<std::pair<double, double>> pose_gap(const Json& a, const Json& b) {
  const auto pa = three(a, "xyz_mm"), pb = three(b, "xyz_mm");
  const auto ea = three(a, "euler_xyz_deg"), eb = three(b, "euler_xyz_deg");
  if (!pa || !pb || !ea || !eb) return std::nullopt;
  // No conversion takes place, so this distance is in the millimetres of xyz_mm.
  const double mm = std::hypot((*pa)[0] - (*pb)[0], (*pa)[1] - (*pb)[1], (*pa)[2] - (*pb)[2]);
  const Eigen::Matrix3d ra = kinematics::Rotation::from_euler("xyz", *ea, true).as_matrix();
  const Eigen::Matrix3d rb = kinematics::Rotation::from_euler("xyz", *eb, true).as_matrix();
  // The trace of the relative rotation is 1 + 2 cos(angle): a quarter turn has trace 1, so c is 0
  // and the angle 90 degrees. Rounding can push c slightly past 1, where acos would give NaN,
  // hence the clamp.
  const double c = std::clamp(((ra.transpose() * rb).trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::make_pair(mm, std::acos(c) * 180.0 / std::numbers::pi);
}

}  // namespace

// Replaces, directly in doc, each target's "tcp" that disagrees with the pose pose_of gives for
// its joints. Targets without a tcp, and those pose_of has no answer for, stay as they are. The
// result holds one name per replaced target, empty for an unnamed one, so its size is the number
// of replacements.
std::vector<std::string> align_target_poses(Json& doc, const JointsPose& pose_of) {
  std::vector<std::string> names;
  if (!doc.is_object() || !doc.contains("targets") || !doc["targets"].is_array() || !pose_of) return names;
  for (Json& target : doc["targets"]) {
    if (!target.is_object() || !target.contains("tcp") || target["tcp"].is_null()) continue;
    const std::optional<Json> given = pose_of(target.value("joints_deg", Json(nullptr)));
    if (!given) continue;
    const auto gap = pose_gap(target["tcp"], *given);
    // Both limits must hold, and a gap equal to a limit still agrees. When no gap can be computed,
    // for example because the stored tcp lacks three finite numbers, the pose is replaced.
    if (gap && gap->first <= POSE_AGREE_MM && gap->second <= POSE_AGREE_DEG) continue;
    target["tcp"] = *given;
    names.push_back(target.contains("name") && target["name"].is_string() ? target["name"].get<std::string>()
                                                                          : std::string());
  }
  return names;
}

}  // namespace quorvel::workspace

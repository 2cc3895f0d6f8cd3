#include "workspace/bridge_logic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "arm/arm_description.h"
#include "common/json_values.h"
#include "common/rounding.h"

namespace quorvel::workspace {

std::optional<Json> parse_request(std::string_view text, std::string* error) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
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

double number_or(const Json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  const auto v = number_of(*it, NumberPolicy::page);
  return v && std::isfinite(*v) ? *v : fallback;
}

Json req_id_of(const Json& request) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find("req_id");
  return it == request.end() ? Json(nullptr) : *it;
}

double tool_key(const Json& tool_z_mm) {
  double v = number_of(tool_z_mm, NumberPolicy::page).value_or(0.0);
  if (!std::isfinite(v)) v = 0.0;
  v = std::clamp(v, 0.0, TOOL_KEY_MAX_MM);
  return round_to(v, 1) + 0.0;
}

std::optional<Json> WorkspaceCache::take(double key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.splice(entries_.end(), entries_, it);
      return entries_.back().second;
    }
  }
  return std::nullopt;
}

bool WorkspaceCache::contains(double key) const {
  return std::any_of(entries_.begin(), entries_.end(), [key](const auto& e) { return e.first == key; });
}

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
  entries_.remove_if([key](const auto& e) { return e.first == key; });
  entries_.emplace_back(key, std::move(stored));
  while (entries_.size() > WORKSPACE_CACHE_MAX) entries_.pop_front();
  return true;
}

namespace {

std::optional<long long> whole_number_key(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::size_t i = (key[0] == '-' || key[0] == '+') ? 1 : 0;
  if (i == key.size()) return std::nullopt;
  for (std::size_t j = i; j < key.size(); ++j)
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  try {
    return std::stoll(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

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
        if (!(a >= arm::JOINT_RANGES[j].low && a <= arm::JOINT_RANGES[j].high)) return std::nullopt;
        clean.push_back(a);
      }
      points.push_back(std::move(clean));
    }
    out[std::to_string(*index)] = std::move(points);
  }
  return out;
}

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

Json scene_reply(const Json& req_id) {
  return {{"req_id", req_id}, {"ok", false},      {"doc", nullptr},
          {"name", nullptr},  {"error", nullptr}, {"cancelled", false}};
}

Json where_message(std::string_view where, std::string_view name) {
  return {{"where", where}, {"name", name}};
}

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

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::workspace

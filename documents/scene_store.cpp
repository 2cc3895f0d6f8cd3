#include "documents/scene_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "common/json_values.h"
#include "documents/scene_model.h"
#include "foundation/atomic_file.h"
#include "foundation/config.h"

namespace fs = std::filesystem;

namespace quorvel::documents::scene_store {
namespace {

// One line, UTF-8 unescaped, numbers unrounded, members sorted by name.
constexpr JsonTextStyle KEY_STYLE{-1, false, -1, true};

// A copy of v in which the members of every object are sorted by name
// (byte order of UTF-8 is code point order).
Json sorted(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(sorted(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(v.size());
  for (const auto& item : v.items()) members.emplace_back(&item.key(), &item.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // The keys are distinct and in order: appended without the object's own
  // search for each (quadratic in their number), in room taken at once.
  Json out = Json::object();
  Json::object_t& object = out.get_ref<Json::object_t&>();
  object.reserve(members.size());
  for (const auto& [key, value] : members) object.emplace_back(*key, sorted(*value));
  return out;
}

// 64-bit FNV-1a of a text, in hexadecimal.
std::string digest(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = HEX[h & 0xf];
  return out;
}

Json member_or(const Json& doc, std::string_view key, Json fallback) {
  const Json* v = member(doc, key);
  return absent_or_null(v) ? fallback : *v;
}

Json teach_digest(const Json& teaches) {
  Json out = Json::array();
  if (!teaches.is_array()) return out;
  for (const Json& t : teaches) {
    if (!t.is_object()) continue;
    const Json* points = member(t, "points");
    const bool listed = points != nullptr && points->is_array();
    Json entry = Json::object();
    entry["name"] = member_or(t, "name", nullptr);
    entry["hz"] = member_or(t, "hz", nullptr);
    entry["speed"] = member_or(t, "speed", nullptr);
    entry["sync_real"] = member_or(t, "sync_real", nullptr);
    entry["loop"] = member_or(t, "loop", nullptr);
    entry["n"] = listed ? points->size() : 0;
    // The points' values count too, so a path re-recorded with the same
    // number of points still reads as a change.
    entry["points_digest"] =
        points ? digest(points->dump(-1, ' ', false, Json::error_handler_t::replace)) : "";
    entry["actions"] = member_or(t, "actions", Json::array());
    out.push_back(std::move(entry));
  }
  return out;
}

std::string system_text(int err) { return std::generic_category().message(err); }

std::string utf8_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

const fs::path& AUTOSAVE_FILE() {
  static const fs::path file = config::HOMING_CONFIG_FILE().parent_path() / AUTOSAVE_NAME;
  return file;
}

std::string scene_key(const Json& doc) {
  if (!doc.is_object()) return {};
  static const Json EMPTY_LIST = Json::array();
  static const Json NONE = nullptr;
  const auto member_ref = [&doc](std::string_view key, const Json& fallback) -> const Json& {
    const Json* v = member(doc, key);
    return absent_or_null(v) ? fallback : *v;
  };
  const Json teaches = teach_digest(member_or(doc, "teaches", Json::array()));
  // The content's members in the order of their names, each written with
  // its objects' members sorted, straight from the document: a scene of
  // megabytes is neither copied nor sorted into a copy first.
  const std::pair<const char*, const Json*> content[] = {
      {"gripper", &member_ref("gripper", NONE)},
      {"motions", &member_ref("motions", EMPTY_LIST)},
      {"targets", &member_ref("targets", EMPTY_LIST)},
      {"teaches", &teaches},
      {"tool", &member_ref("tool", NONE)},
  };
  try {
    std::string key = "{";
    for (const auto& [name, value] : content) {
      if (key.size() > 1) key += ", ";
      key += '"';
      key += name;
      key += "\": ";
      key += write_json(*value, KEY_STYLE);
    }
    return key + "}";
  } catch (const std::invalid_argument&) {
    // A text that is not UTF-8, which only a document built in memory can
    // hold: still a deterministic key.
    Json whole = Json::object();
    for (const auto& [name, value] : content) whole[name] = *value;
    return sorted(whole).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool is_empty(const Json& doc) {
  if (!doc.is_object()) return true;
  // Motions and teach recordings are work of their own: a recorded
  // demonstration needs no target.
  for (std::string_view list : {"targets", "motions", "teaches"}) {
    const Json* items = member(doc, list);
    if (items != nullptr && truthy(*items)) return false;
  }
  return true;
}

AutosaveStore::AutosaveStore(fs::path file) : file_(std::move(file)) {}

fs::path AutosaveStore::temporary_twin() const {
  fs::path twin = file_;
  twin += ".tmp";
  return twin;
}

bool AutosaveStore::exists() const {
  std::error_code ec;
  return fs::exists(file_, ec);
}

WriteResult AutosaveStore::write_atomic(const Json& doc) const {
  try {
    write_file_atomically(file_, scene_model::to_json(doc));
  } catch (const std::exception& e) {  // a system error, or a text that is not UTF-8
    return {false, e.what()};
  }
  return {true, {}};
}

Loaded AutosaveStore::read() const {
  std::error_code ec;
  if (fs::is_directory(file_, ec))
    return {std::nullopt, "cannot read " + utf8_of(file_) + ": " + system_text(EISDIR)};
  errno = 0;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    return {std::nullopt, "cannot read " + utf8_of(file_) + ": " + system_text(err)};
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {std::nullopt, "cannot read " + utf8_of(file_) + ": " + system_text(EIO)};
  return scene_model::from_json(text);
}

void AutosaveStore::clear() const {
  std::error_code ec;
  fs::remove(file_, ec);
  // The twin and the temporaries a write left behind when it was cut short.
  const std::string prefix = temporary_twin().filename().string();
  const fs::path dir = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace quorvel::documents::scene_store

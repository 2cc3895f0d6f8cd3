/*
 * Turns arbitrary JSON into a preferences object of fixed shape and moves it to and from disk.
 * clean_prefs starts from default_prefs and copies over just the known keys whose values have the
 * right type, so unknown keys vanish and a bad field costs only itself. Loading and saving both
 * pass through it, so neither the file's content nor the caller's data has to be well formed.
 */
#include "workspace/ui_prefs.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/json_text.h"
#include "foundation/app_paths.h"
#include "foundation/file_read.h"

namespace quorvel::workspace::ui_prefs {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The first `n` code points of a UTF-8 text (the text is valid: it came out
// of the JSON parser).
std::string cut(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, so i steps from one character start to the next:
    // "éa" with n = 1 reads 0xC3, moves i to 2 and keeps both bytes of "é".
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

fs::path PREFS_FILE() { return app_paths::data_dir() / "viz_ui_prefs.json"; }

ordered_json default_prefs() {
  ordered_json d = ordered_json::object();
  // Indexing a null or absent member creates it, so the nested objects need no setup.
  for (auto k : SECTION_KEYS) d["collapsed"][std::string(k)] = false;
  for (auto k : ITEM_KEYS) d["items"][std::string(k)] = ordered_json::array();
  d["track"] = {{"open", false}, {"teach", ""}};
  d["targets_tcp"] = false;
  return d;
}

ordered_json clean_prefs(const ordered_json& data) {
  ordered_json out = default_prefs();
  if (!data.is_object()) return out;
  if (auto it = data.find("collapsed"); it != data.end() && it->is_object()) {
    for (auto k : SECTION_KEYS) {
      const auto v = it->find(std::string(k));
      if (v != it->end() && v->is_boolean()) out["collapsed"][std::string(k)] = *v;
    }
  }
  if (auto it = data.find("items"); it != data.end() && it->is_object()) {
    for (auto k : ITEM_KEYS) {
      const auto v = it->find(std::string(k));
      if (v == it->end() || !v->is_array()) continue;
      ordered_json names = ordered_json::array();
      for (const auto& e : *v) {
        // Counts kept names, not entries read: skipped non-strings do not use up the limit, and of
        // 250 strings the first 200 stay.
        if (names.size() >= MAX_ITEMS) break;
        if (e.is_string()) names.push_back(cut(e.get<std::string>(), MAX_NAME));
      }
      out["items"][std::string(k)] = std::move(names);
    }
  }
  if (auto it = data.find("track"); it != data.end() && it->is_object()) {
    if (auto o = it->find("open"); o != it->end() && o->is_boolean()) out["track"]["open"] = *o;
    if (auto t = it->find("teach"); t != it->end() && t->is_string())
      out["track"]["teach"] = cut(t->get<std::string>(), MAX_NAME);
  }
  if (auto it = data.find("targets_tcp"); it != data.end() && it->is_boolean()) out["targets_tcp"] = *it;
  return out;
}

ordered_json load_prefs(const fs::path& file) {
  const std::optional<ordered_json> data = read_settings_json(file);
  if (!data) return default_prefs();
  return clean_prefs(*data);
}

std::pair<bool, std::string> save_prefs(const ordered_json& data, const fs::path& file) {
  std::string text;
  // Serialise before opening: truncation empties the old file, so a throw here must come first to
  // leave it intact.
  try {
    text = write_json(clean_prefs(data), SETTINGS_TEXT_STYLE);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return {false, std::string("cannot open ") + file.string() + ": " + std::strerror(errno)};
  out << text;
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  if (!out) return {false, std::string("cannot write ") + file.string()};
  return {true, {}};
}

}  // namespace quorvel::workspace::ui_prefs

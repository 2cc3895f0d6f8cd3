// The state file, the update's paths next to the program and the clean-ups.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/json.h"

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/py_format.h"
#include "common/utf8.h"
#include "foundation/atomic_file.h"
#include "foundation/file_read.h"
#include "updater/sha256_stream.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

namespace quorvel::updater {

namespace {

using json = nlohmann::ordered_json;

// One lock for every read-change-write of a state file in this process.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::int64_t> whole_number(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // Values above the signed maximum are refused, since the cast would turn them negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit lies just under 2^63, about 9.223e18, because casting a double outside the
    // target's range is undefined. Within it the fraction is dropped towards zero: 3.9 gives 3 and
    // -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    // Takes one optional sign and steps past it. Nothing after it, as in "-" or a blank string, is
    // no number.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Tested before the multiplication, so neither it nor the added digit can overflow. The
      // bound is 922337203685477579, which makes 9223372036854775799 the largest text accepted,
      // slightly less than a JSON number may hold.
      if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    // n is never negative here and at most the signed maximum, so its negation fits.
    return negative ? -n : n;
  }
  return std::nullopt;
}

namespace {

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A JSON null becomes the word None, and other values that are not strings get their formatted
  // text.
  if (v.is_null()) return "None";
  return format_value(v);
}

std::string lower(std::string s) { return ascii_lower(std::move(s)); }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as existing and can still be cleaned up.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    // next_code_point moves i past one whole character, so the cut falls between characters. With
    // "aéb" and n = 2 the result is "aé", three bytes long.
    next_code_point(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string tail_chars(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    next_code_point(text, i);
  }
  if (starts.size() <= n) return std::string(text);
  // With 250 characters and n = 200 the copy begins at the byte where the character with index 50
  // starts.
  return std::string(text.substr(starts[starts.size() - n]));
}

namespace {

// The state a parsed document holds; the empty state for anything unusable.
UpdateState state_of(const json& d) {
  if (!d.is_object()) return {};
  UpdateState s;
  const auto number = [&](const char* key, std::int64_t& out) {
    // A missing key keeps its default of 0 and is fine. A key that is present but not a whole
    // number makes the caller drop the entire state.
    if (!d.contains(key)) return true;
    const auto n = whole_number(d[key]);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!number("last_check", s.last_check) || !number("pending_size", s.pending_size)) return {};
  const auto str = [&](const char* key, std::size_t limit) {
    // contains comes first because the [] operator of a constant JSON object requires the key to
    // exist. The limits match those applied when the fields are saved.
    return d.contains(key) ? cut_chars(text_of(d[key]), limit) : std::string();
  };
  s.skip_version = str("skip_version", 32);
  s.iid = str("iid", 32);
  s.pending_version = str("pending_version", 32);
  // Lower case here lets pending_ready compare the digest as plain text, even if the file was
  // edited by hand.
  s.pending_sha256 = lower(str("pending_sha256", 64));
  s.pending_notes = str("pending_notes", 4000);
  return s;
}

}  // namespace

UpdateState parse_state(std::string_view text) {
  const JsonParse parsed = parse_json_capped(text);
  return parsed ? state_of(parsed.value) : UpdateState{};
}

std::string state_text(const UpdateState& s) {
  // An ordered object keeps its keys in the order of insertion, so the file's layout is the same
  // on each write.
  json d = json::object();
  d["last_check"] = s.last_check;
  d["skip_version"] = s.skip_version;
  d["iid"] = s.iid;
  d["pending_version"] = s.pending_version;
  d["pending_sha256"] = s.pending_sha256;
  d["pending_size"] = s.pending_size;
  d["pending_notes"] = s.pending_notes;
  return write_json(d, SETTINGS_TEXT_STYLE);
}

std::string_view platform_key(Platform platform) {
  switch (platform) {
    case Platform::windows: return "win";
    case Platform::macos: return "mac";
    case Platform::posix: break;
  }
  return "linux";
}

std::string_view platform_key() { return platform_key(app_paths::RunLocation::current().platform); }

fs::path side_file(const fs::path& exe, std::string_view suffix) {
  const std::string name = exe.filename().string();
  // The original ending is put back as it was spelled, so Prog.EXE with ".old" gives Prog.old.EXE.
  // The new name stays in the executable's folder, which lets swap_in rename within one folder.
  if (name.size() >= 4 && lower(name.substr(name.size() - 4)) == ".exe") {
    return exe.parent_path() /
           (name.substr(0, name.size() - 4) + std::string(suffix) + name.substr(name.size() - 4));
  }
  return exe.parent_path() / (name + std::string(suffix));
}

Installation Installation::current() {
  const auto where = app_paths::RunLocation::current();
  Installation inst;
  inst.platform = where.platform;
  inst.packaged = where.packaged;
  inst.executable = app_paths::executable_path();
  inst.state_dir = app_paths::data_dir(where);
  return inst;
}

// ---------------------------------------------------------------------------
// Paths

fs::path Updater::state_file() const { return inst_.state_dir / STATE_FILE_NAME; }

std::optional<fs::path> Updater::exe_path() const {
  // The gate for the paths built on the executable: without a packaged build, new_path and
  // old_path give nothing, and the steps that depend on them stop.
  if (!inst_.packaged || inst_.executable.empty()) return std::nullopt;
  return inst_.executable;
}

std::optional<fs::path> Updater::app_bundle_path() const {
  if (inst_.platform != Platform::macos) return std::nullopt;
  const auto exe = exe_path();
  if (!exe) return std::nullopt;
  // Climbs from the executable to the bundle and checks each level:
  // /Applications/X.app/Contents/MacOS/prog gives /Applications/X.app. Another layout or a missing
  // Info.plist gives nothing.
  const fs::path macos = exe->parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  const std::string app_name = app.filename().string();
  std::error_code ec;
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || app_name.size() < 4 ||
      app_name.substr(app_name.size() - 4) != ".app" || !fs::exists(contents / "Info.plist", ec)) {
    return std::nullopt;
  }
  return app;
}

bool Updater::is_translocated() const {
  // macOS may run a quarantined application from a temporary read-only location whose path holds
  // this folder name, and a swap there would not reach the real bundle.
  return inst_.executable.string().find("/AppTranslocation/") != std::string::npos;
}

fs::path Updater::update_dir() const { return inst_.state_dir / "update"; }
fs::path Updater::staging_dir() const { return update_dir() / "staging"; }
// A sibling of the staging folder, not a child, so removing and recreating staging leaves it in
// place.
fs::path Updater::staging_lock_dir() const { return fs::path(staging_dir().string() + ".lock"); }
fs::path Updater::apply_log_path() const { return update_dir() / "apply.log"; }

std::optional<fs::path> Updater::new_path() const {
  const auto exe = exe_path();
  if (!exe) return std::nullopt;
  // The macOS package is an archive and waits in the data folder; elsewhere the package is the
  // executable itself and waits beside the installed one.
  if (inst_.platform == Platform::macos) return update_dir() / MAC_ZIP_NAME;
  return side_file(*exe, ".new");
}

std::optional<fs::path> Updater::old_path() const {
  if (inst_.platform == Platform::macos) {
    const auto app = app_bundle_path();
    if (!app) return std::nullopt;
    return fs::path(app->string() + ".old");
  }
  const auto exe = exe_path();
  if (!exe) return std::nullopt;
  return side_file(*exe, ".old");
}

// ---------------------------------------------------------------------------
// State file

UpdateState Updater::load_state() const {
  // Takes no lock: change_state calls this while holding the mutex, and locking a std::mutex twice
  // on one thread is undefined. Readers rely on the file being replaced atomically.
  const std::optional<json> doc = read_settings_json(state_file());
  return doc ? state_of(*doc) : UpdateState{};
}

void Updater::save_state(const UpdateState& state) const {
  // Writes the whole record as given, so a change made by another thread since the caller loaded
  // it is overwritten. To alter single fields, use change_state, which reloads under the lock.
  std::lock_guard lock(state_mutex());
  try {
    write_file_atomically(state_file(), state_text(state));
  } catch (const std::exception&) {
    // A write error is ignored: the state is a convenience, never a reason to stop.
  }
}

void Updater::change_state(const std::function<void(UpdateState&)>& change) const {
  // Held from the load to the write, so two changes cannot both start from the same old state. The
  // change function must not call save_state or another member that changes the state, or it would
  // wait for the lock its own thread holds.
  std::lock_guard lock(state_mutex());
  UpdateState s = load_state();
  change(s);
  try {
    write_file_atomically(state_file(), state_text(s));
  } catch (const std::exception&) {
  }
}

void Updater::mark_checked(std::optional<std::int64_t> now) const {
  // A time of 0 passed in is used as given; the clock is asked when no time is passed.
  const std::int64_t t = now ? *now : now_s_();
  change_state([t](UpdateState& s) { s.last_check = t; });
}

void Updater::skip_version(const std::string& version) const {
  change_state([&](UpdateState& s) { s.skip_version = cut_chars(version, 32); });
}

bool Updater::is_skipped(const std::string& version) const {
  // The empty test matters because an untouched state holds an empty skip_version, which would
  // otherwise match an empty version.
  return !version.empty() && version == load_state().skip_version;
}

void Updater::save_pending(const Offer& offer) const {
  // The offer's address is not stored, so a pending offer read back has an empty url. The other
  // keys, such as iid and last_check, keep their values because the change starts from the loaded
  // state.
  change_state([&](UpdateState& s) {
    s.pending_version = cut_chars(offer.latest, 32);
    s.pending_sha256 = lower(cut_chars(offer.sha256, 64));
    s.pending_size = offer.size;
    s.pending_notes = cut_chars(offer.notes, 4000);
  });
}

void Updater::clear_pending() const {
  // Resets the four pending fields together; the last check, the skipped version and iid stay.
  change_state([](UpdateState& s) {
    s.pending_version.clear();
    s.pending_sha256.clear();
    s.pending_size = 0;
    s.pending_notes.clear();
  });
}

bool Updater::discard_pending() const {
  if (const auto p = new_path()) {
    std::error_code ec;
    // A file that is missing or cannot be deleted does not stop the record from being cleared.
    fs::remove(*p, ec);
  }
  clear_pending();
  return true;
}

std::optional<Offer> Updater::pending_info() const {
  const UpdateState s = load_state();
  // The version and the size together mark a record as present, so a size of 0 counts as nothing
  // pending.
  if (s.pending_version.empty() || s.pending_size == 0) return std::nullopt;
  return Offer{s.pending_version, "", s.pending_notes, s.pending_sha256, s.pending_size};
}

std::optional<Offer> Updater::pending_ready(bool verify_hash) const {
  auto info = pending_info();
  const auto p = new_path();
  if (!info || !p) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return std::nullopt;
  const auto size = fs::file_size(*p, ec);
  // The cheap comparison comes before the hash, so a truncated package is turned down without
  // reading it.
  if (ec || static_cast<std::int64_t>(size) != info->size) return std::nullopt;
  // Without hashing, the answer rests on the record and the file size alone. The clean-ups use
  // this form to avoid reading a large package; the default also compares the digest.
  if (!verify_hash) return info;
  // With no digest on record there is nothing to compare with, so the package does not count as
  // ready.
  if (info->sha256.empty()) return std::nullopt;
  const auto digest = sha256_file(*p);
  if (!digest || digest->sha256 != info->sha256) return std::nullopt;
  return info;
}

// ---------------------------------------------------------------------------
// Clean-ups

bool remove_tree(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return !exists_no_follow(path);
  // A link lands here even when it points at a folder, so the link goes and its target stays.
  if (st.type() != fs::file_type::directory) {
    fs::remove(path, ec);
    return !exists_no_follow(path);
  }
  // A directory_iterator does not descend; each entry is judged by its own
  // status, never by what a link points at.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // The names are collected first, so that deleting does not change the folder while it is being
    // listed.
    children.push_back(it->path());
  }
  // Results of the children are not needed: one that remains makes the removal of this folder
  // fail, and the last test reports that.
  for (const auto& child : children) remove_tree(child);
  fs::remove(path, ec);
  return !exists_no_follow(path);
}

CleanupReport Updater::cleanup(const LogFn& log) const {
  CleanupReport out;
  // Decided before anything is deleted, because the answer depends on the very file that may be
  // removed below.
  const bool keep = pending_ready(false).has_value();
  const auto consider = [&](const std::optional<fs::path>& p, bool is_new) {
    if (!p || !exists_no_follow(*p)) return;
    if (is_new && keep) {
      out.emplace_back("kept-pending", p->string());
    } else if (inst_.platform == Platform::macos) {
      // Nothing is deleted here on macOS, where the old version is a whole bundle; cleanup_slow
      // does that later.
      out.emplace_back("deferred", p->string());
    } else {
      std::error_code ec;
      fs::remove(*p, ec);
      if (ec) {
        out.emplace_back("kept", p->string() + " (" + ec.message() + ")");
      } else {
        out.emplace_back("removed", p->string());
      }
    }
  };
  consider(old_path(), false);
  consider(new_path(), true);
  // Reached with a record whose package is missing or has the wrong size. Clearing it keeps later
  // starts from finding an update that cannot be installed.
  if (!keep && pending_info()) {
    clear_pending();
    out.emplace_back("cleared-pending", state_file().string());
  }
  if (log) {
    for (const auto& [what, path] : out) log("update cleanup: " + what + " " + path);
  }
  return out;
}

CleanupReport Updater::cleanup_slow(const LogFn& log) const {
  CleanupReport out;
  if (inst_.platform != Platform::macos) return out;
  // Worked out afresh, since the state may have changed since the quick clean-up.
  const bool keep = pending_ready(false).has_value();
  std::vector<std::optional<fs::path>> targets = {old_path(), staging_lock_dir()};
  // A pending package keeps both its archive and the staging folder, which may already hold the
  // bundle to install. The old bundle and the staging lock are targets either way.
  if (!keep) {
    targets.push_back(new_path());
    targets.push_back(staging_dir());
  }
  for (const auto& t : targets) {
    if (!t || !exists_no_follow(*t)) continue;
    remove_tree(*t);
    out.emplace_back("removed", t->string());
  }
  if (log) {
    for (const auto& [what, path] : out) log("update cleanup: " + what + " " + path);
  }
  return out;
}

void startup_cleanup() {
  try {
    // Builds an updater with default options, so it works on the running installation. The catch
    // takes exceptions of any type, including those from the constructor.
    Updater().cleanup();
  } catch (...) {
    // Never stops the start.
  }
}

}  // namespace quorvel::updater

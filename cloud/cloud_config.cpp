/*
 * Keeps the login and base address in one settings file and copies of scenes in a cache folder.
 * Settings pass through clean_config both ways: load_config cleans what it reads, and save_config
 * cleans again before it stamps the time and replaces the file. The cache functions for a single
 * scene agree on its file through cache_path, and write_cache secures the folder before it puts a
 * file in it. Failures come back as defaults, an error text, false or nothing.
 */
#include "cloud/cloud_config.h"

#include <chrono>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/json_text.h"
#include "common/utf8.h"
#include "common/web_address.h"
#include "foundation/app_paths.h"
#include "foundation/atomic_file.h"
#include "foundation/file_read.h"

#ifndef QUORVEL_CLOUD_DEFAULT_BASE_URL
#define QUORVEL_CLOUD_DEFAULT_BASE_URL "https://quorvel1.example.com"
#endif

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace quorvel::cloud {

// The macro must expand to a string literal, since the view keeps no copy of the text.
const std::string_view DEFAULT_BASE_URL = QUORVEL_CLOUD_DEFAULT_BASE_URL;

namespace {

// Owner read and write only: the file holds the login token.
constexpr unsigned CONFIG_FILE_MODE = 0600;
// The cache holds the person's scenes: its files are the owner's alone, in a
// folder that only the owner can list or enter.
constexpr unsigned CACHE_FILE_MODE = 0600;

// Makes the cache folder owner-only (0700): created so from the start, and
// narrowed when an earlier version left it wider, so that the files it made
// readable to all (0644) are out of others' reach too while the owner still
// reads them. A folder that cannot be narrowed (not the user's own) is still
// used: the new file is owner-only all the same. Throws filesystem_error
// when there is no folder to write into.
void make_private_folder(const fs::path& dir) {
#if defined(_WIN32)
  fs::create_directories(dir);
#else
  // Parents are made with ordinary permissions; only the last folder is private. mkdir makes a
  // single level, so they must exist first.
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path());
  // Passing the mode to mkdir leaves no moment at which the folder is wider. EEXIST is the normal
  // case from the second write on.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create the cache folder", dir,
                               std::error_code(errno, std::generic_category()));
  }
  // EEXIST is also what mkdir gives when a plain file has this name, so the kind is checked
  // separately.
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("the cache folder is not a folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  std::error_code ec;
  // A mode of 0755 has group and other bits set and is narrowed to 0700; 0700 has none and is left
  // alone. If the status cannot be read, the permissions come back as unknown, with all these bits
  // set, so narrowing is still tried.
  if ((fs::status(dir, ec).permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
      fs::perms::none) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
#endif
}

// The result points into the caller's text, which must outlive it; a text of blanks only gives an
// empty view.
std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A number written as 7.0 is floating point to the JSON library and gives nothing.
std::optional<std::int64_t> whole_number(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The keys must match those clean_config looks up: save_config sends every record through both, so
// a key changed on one side only would reset its field at each save.
ordered_json CloudConfig::to_json() const {
  return ordered_json{
      {"base_url", base_url}, {"token", token}, {"uid", uid}, {"username", username}, {"saved_at", saved_at}};
}

CloudFiles CloudFiles::in(const fs::path& dir) { return {dir / "cloud_config.json", dir / "cloud_cache"}; }

const CloudFiles& cloud_files() {
  // Built once even when several threads make the first call, and the returned reference stays
  // valid for the rest of the run.
  static const CloudFiles files = CloudFiles::in(app_paths::data_dir());
  return files;
}

bool acceptable_base_url(std::string_view url) {
  return (starts_with(url, "https://") || starts_with(url, "http://")) && web_address_allowed(url);
}

bool valid_token(std::string_view token) {
  if (token.size() != TOKEN_LENGTH) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each field is judged alone: a bad one keeps its default and the others survive. Unknown keys are
// dropped, so the next save removes them from the file.
CloudConfig clean_config(const ordered_json& data) {
  CloudConfig cfg;
  if (!data.is_object()) return cfg;
  if (auto it = data.find("base_url"); it != data.end() && it->is_string()) {
    const auto& raw = it->get_ref<const std::string&>();
    if (acceptable_base_url(raw)) {
      std::string_view url = trim_blanks(raw);
      while (!url.empty() && url.back() == '/') url.remove_suffix(1);
      cfg.base_url = std::string(utf8_prefix(url, BASE_URL_MAX_CHARS));
    }
  }
  if (auto it = data.find("token");
      it != data.end() && it->is_string() && valid_token(it->get_ref<const std::string&>()))
    cfg.token = it->get<std::string>();
  // A uid of 12 is kept; -3, 0 and the text "12" all leave it at 0.
  if (auto it = data.find("uid"); it != data.end())
    if (auto uid = whole_number(*it); uid && *uid > 0) cfg.uid = *uid;
  if (auto it = data.find("username"); it != data.end() && it->is_string())
    cfg.username = std::string(utf8_prefix(it->get_ref<const std::string&>(), USERNAME_MAX_CHARS));
  if (auto it = data.find("saved_at"); it != data.end() && it->is_number() && !it->is_boolean()) {
    const double v = it->get<double>();
    // The bounds keep the cast defined, as 9.2e18 lies just under the largest 64-bit value; NaN
    // fails both comparisons. A fraction is cut off.
    if (v > 0 && v < 9.2e18) cfg.saved_at = static_cast<std::int64_t>(v);
  }
  return cfg;
}

CloudConfig default_config() { return CloudConfig{}; }

CloudConfig load_config(const CloudFiles& files) {
  const std::optional<ordered_json> data = read_settings_json(files.config);
  if (!data) return default_config();
  return clean_config(*data);
}

std::optional<std::string> save_config(const CloudConfig& data, const CloudFiles& files) {
  CloudConfig cfg = clean_config(data.to_json());
  // Set after the cleaning, so the caller's saved_at is never written; the caller's own record is
  // not updated either.
  cfg.saved_at = now_seconds();
  try {
    std::error_code ec;
    // An error here is not returned by itself; only an exception from the write below produces the
    // error text.
    fs::create_directories(files.config.parent_path(), ec);
    write_file_atomically(files.config, write_json(cfg.to_json(), SETTINGS_TEXT_STYLE) + "\n",
                          CONFIG_FILE_MODE);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> clear_config(const CloudFiles& files) {
  // Starts from the stored settings to keep the base address. With no file yet, the defaults are
  // loaded and a file is written all the same.
  CloudConfig cfg = load_config(files);
  cfg.token.clear();
  cfg.username.clear();
  cfg.uid = 0;
  return save_config(cfg, files);
}

// Both parts are needed, since clean_config may keep a token while it drops a bad uid.
bool is_logged_in(const CloudConfig& cfg) { return !cfg.token.empty() && cfg.uid > 0; }

std::string device_name(const std::optional<std::string>& host_name) {
  std::string_view name = host_name ? trim_blanks(*host_name) : std::string_view{};
  // A host name that is empty or all blanks counts as not found.
  if (name.empty()) name = DEVICE_NAME_FALLBACK;
  return std::string(utf8_prefix(name, DEVICE_NAME_MAX_CHARS));
}

std::string device_name() {
#if defined(_WIN32)
  return device_name(std::nullopt);
#else
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so the name stays terminated even if a long
  // one is cut without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_name(std::nullopt);
  return device_name(std::string(buf));
#endif
}

// Id 42 gives "42.qvscene". The name is made from a number alone, so it cannot lead out of the
// cache folder.
fs::path cache_path(std::int64_t cloud_id, const CloudFiles& files) {
  return files.cache_dir / (std::to_string(cloud_id) + ".qvscene");
}

bool write_cache(std::int64_t cloud_id, std::string_view text, const CloudFiles& files) {
  try {
    make_private_folder(files.cache_dir);
    write_file_atomically(cache_path(cloud_id, files), text, CACHE_FILE_MODE);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> read_cache(std::int64_t cloud_id, const CloudFiles& files) {
  return read_file_bytes(cache_path(cloud_id, files));
}

void drop_cache(std::int64_t cloud_id, const CloudFiles& files) {
  std::error_code ec;
  // The overload with an error code keeps a failed delete from throwing.
  fs::remove(cache_path(cloud_id, files), ec);
}

int clear_cache(const CloudFiles& files) {
  std::error_code ec;
  fs::directory_iterator it(files.cache_dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // 8 is the length of ".qvscene". The size test must come first, as a shorter name would make
    // the start position wrap round and compare throw.
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".qvscene") != 0) continue;
    // A separate code, so that a file that cannot be deleted does not end the loop through ec; it
    // is just not counted.
    std::error_code rm;
    if (fs::remove(it->path(), rm) && !rm) ++removed;
  }
  return removed;
}

}  // namespace quorvel::cloud

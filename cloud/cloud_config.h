// cloud_config: the cloud link's settings file (the service's base address
// and the login) and the offline copies of cloud scenes.
//
// Files, in the data directory: "cloud_config.json" (one JSON object,
// UTF-8, indent 2) and the folder "cloud_cache" with one "<id>.qvscene" per
// cloud scene, holding the scene's text exactly as it was exchanged.
//
// The token is the login credential. The settings file is created readable
// and writable by its owner only (0600) before the token is written, and is
// replaced atomically; a file found with wider permissions is still read and
// is narrowed at the next write. The cache's files are created owner-only
// (0600) in a folder only the owner may enter (0700); a cache folder found
// wider, as earlier versions made it, is narrowed at the next cache write and
// its files stay readable by the owner. Nothing here ever logs.
//
// State: none; every call reads or writes its file anew. Threads: any, but
// two writers of one file at once leave one of their versions. Errors:
// nothing throws; reading falls back to defaults or nothing, writing reports
// false or an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace quorvel::cloud {

// Root address of the vendor's web service, over HTTPS, without a trailing
// "/" (a build setting).
extern const std::string_view DEFAULT_BASE_URL;

inline constexpr std::size_t BASE_URL_MAX_CHARS = 200;
inline constexpr std::size_t USERNAME_MAX_CHARS = 64;
inline constexpr std::size_t TOKEN_LENGTH = 64;
inline constexpr std::size_t DEVICE_NAME_MAX_CHARS = 40;
// The pairing name when the computer's host name cannot be found.
inline constexpr std::string_view DEVICE_NAME_FALLBACK = "Windows 上位机";

// The cleaned settings.
struct CloudConfig {
  std::string base_url{DEFAULT_BASE_URL};
  std::string token;     // "" or 64 lower-case hexadecimal digits
  std::int64_t uid = 0;  // 0 when none
  std::string username;
  std::int64_t saved_at = 0;  // seconds since the epoch of the last write

  // The settings object as stored.
  nlohmann::ordered_json to_json() const;
  bool operator==(const CloudConfig&) const = default;
};

// Where the files live.
struct CloudFiles {
  std::filesystem::path config;     // cloud_config.json
  std::filesystem::path cache_dir;  // cloud_cache

  static CloudFiles in(const std::filesystem::path& dir);
};
// The files in the data directory, fixed at the first call for the whole run.
const CloudFiles& cloud_files();

// The cleaning rules, applied on every load and before every write: a
// base address is taken only when it begins with "https://" or "http://"
// (exactly, in lower case) and passes the web-address rule
// (common/web_address.h: https with a host, or http to this machine), so
// the token never travels in the clear; it is then trimmed, loses its
// trailing "/" characters and is cut to 200 characters. Anything else gives
// the default (see CloudConfig).
CloudConfig clean_config(const nlohmann::ordered_json& data);
// True when base_url passes the rule above (before trimming).
bool acceptable_base_url(std::string_view base_url);
// True for "" never; for exactly 64 characters of "0123456789abcdef".
bool valid_token(std::string_view token);

CloudConfig default_config();
// The cleaned settings; the defaults when the file is missing, unreadable (a
// folder in its place included), not a JSON object or nested too deeply.
CloudConfig load_config(const CloudFiles& files = cloud_files());
// Cleans data, stamps saved_at with the current time and replaces the file
// (owner-only). Nothing, or the error text.
std::optional<std::string> save_config(const CloudConfig& data, const CloudFiles& files = cloud_files());
// Loads the settings, forgets the login (token, uid, username) and saves;
// the base address stays.
std::optional<std::string> clear_config(const CloudFiles& files = cloud_files());

bool is_logged_in(const CloudConfig& cfg);

// The name under which this computer pairs: the host name trimmed, else
// DEVICE_NAME_FALLBACK; cut to 40 characters. The overload takes the host
// name as found (nothing when it could not be found).
std::string device_name();
std::string device_name(const std::optional<std::string>& host_name);

std::filesystem::path cache_path(std::int64_t cloud_id, const CloudFiles& files = cloud_files());
// Creates the cache folder (0700) when missing, narrows one found wider, and
// replaces the file (0600); false on any error.
bool write_cache(std::int64_t cloud_id, std::string_view text, const CloudFiles& files = cloud_files());
std::optional<std::string> read_cache(std::int64_t cloud_id, const CloudFiles& files = cloud_files());
// Deletes the copy; a missing file or an error is ignored.
void drop_cache(std::int64_t cloud_id, const CloudFiles& files = cloud_files());
// Deletes every "*.qvscene" file of the cache folder (exact case); the number
// deleted (0 when the folder cannot be listed).
int clear_cache(const CloudFiles& files = cloud_files());

}  // namespace quorvel::cloud

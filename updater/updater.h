// The updater: the state it keeps between runs (update_state.json), the
// files of an update next to the program, the clean-up of an earlier
// update's leftovers, the check with the vendor's service, the download and
// verification of a package, and the installation (Windows and Linux: the
// new executable swapped in by two renames; macOS: a verified bundle staged
// and handed to a helper script that swaps the bundles after the program has
// quit).
//
// Boundaries: everything outside the process goes through the options of an
// Updater: the installation (platform, packaged or not, executable, data
// directory), the System (machine identifier, write probe, free space, tools,
// detached starts) and the HTTP function. Tests give a temporary install
// tree, a simulated system and a local stand-in of the service.
//
// Threads: every member may be called from any thread. The state file is
// changed under one process-wide lock and replaced atomically, so concurrent
// callers never lose each other's keys. At most one download runs in the
// whole process (a second one answers "busy" at once).
//
// Errors: nothing throws; operations answer an error record (UpdateError)
// whose codes the window turns into sentences (gui/update_dialog.h).
// File operations of the state and the clean-up are best effort.
//
// Units: sizes in bytes, times in seconds unless a name says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/app_paths.h"
#include "updater/http_seam.h"

namespace quorvel::updater {

namespace fs = std::filesystem;
using app_paths::Platform;

// ---------------------------------------------------------------------------
// Records

// An update offer from the check, or the pending record of a downloaded
// update (url "" then: the package is already here).
struct Offer {
  std::string latest = "";
  std::string url = "";
  std::string notes = "";
  std::string sha256 = "";  // lower-case hexadecimal
  std::int64_t size = 0;
  bool operator==(const Offer&) const = default;
};

// An error record: the code and, by code, its details.
struct UpdateError {
  std::string err;
  std::optional<long> status = std::nullopt;         // "http"
  std::optional<std::string> msg = std::nullopt;     // the service's own text
  std::optional<std::string> detail = std::nullopt;  // a tool's output tail or an error's text
  std::optional<std::string> got = std::nullopt;     // size_mismatch (bytes) and sha_mismatch (digest)
  std::optional<std::string> want = std::nullopt;
  std::optional<std::string> old_path = std::nullopt;  // rollback_failed: where the old program lies
  std::optional<std::string> expect = std::nullopt;    //   and the name it must get back
  bool operator==(const UpdateError&) const = default;
};

// The seven keys of update_state.json.
struct UpdateState {
  std::int64_t last_check = 0;
  std::string skip_version = "";
  std::string iid = "";
  std::string pending_version = "";
  std::string pending_sha256 = "";
  std::int64_t pending_size = 0;
  std::string pending_notes = "";
  bool operator==(const UpdateState&) const = default;
};

// Parsing and writing of the state file's text; an unreadable text (not JSON,
// nested too deeply, not an object, a number field that is not whole) gives
// the empty state.
UpdateState parse_state(std::string_view text);
std::string state_text(const UpdateState& state);

// ---------------------------------------------------------------------------
// Constants

inline constexpr int TIMEOUT_S = 10;
// Longest reply of the check taken (an offer is a few hundred bytes); the
// transfer stops there and the check answers "badresponse".
inline constexpr std::size_t MAX_CHECK_REPLY_BYTES = 1u << 20;
inline constexpr int DOWNLOAD_TIMEOUT_S = 60;
// A download slower than this for a whole time-out ends ("network"), and
// every download ends by DOWNLOAD_DEADLINE_TIMEOUTS time-outs (2 h at the
// default), whatever the server does.
inline constexpr long DOWNLOAD_LOW_SPEED_BYTES_S = 1024;
inline constexpr int DOWNLOAD_DEADLINE_TIMEOUTS = 120;
inline constexpr std::size_t DOWNLOAD_PIECE = 262144;
inline constexpr std::uint64_t MAC_MIN_FREE_BYTES = 1258291200;
inline constexpr int MAC_VERIFY_TIMEOUT_S = 180;
inline constexpr std::string_view STATE_FILE_NAME = "update_state.json";
inline constexpr std::string_view WRITE_PROBE_NAME = ".update_write_test";
inline constexpr std::string_view MAC_ZIP_NAME = "Quorvel1-update.zip";
// The fixed salt of the machine id.
inline constexpr std::string_view INSTALL_ID_SALT = "qv1-upd-salt-7c3";

// "Quorvel1-Controller/1.0 (+https://<site>)".
std::string user_agent();

// "win", "mac" or "linux".
std::string_view platform_key(Platform platform);
std::string_view platform_key();

// The executable's path with suffix inserted before a final ".exe" (any
// case), else appended: prog.exe -> prog.new.exe, prog -> prog.new.
fs::path side_file(const fs::path& exe, std::string_view suffix);

// The machine id from a raw machine identifier: "" when the trimmed
// identifier is shorter than 8 characters, else the first 16 hexadecimal
// digits of SHA-256(salt + ":" + identifier).
std::string machine_id_from(std::string_view raw_identifier);

// The identifier in `ioreg -rd1 -c IOPlatformExpertDevice` output: in the
// first line holding "IOPlatformUUID" and a double quote, the text between
// the last two double quotes.
std::string parse_ioreg_uuid(std::string_view output);

// CFBundleExecutable of an XML property list; nothing when absent or unreadable.
std::optional<std::string> plist_bundle_executable(std::string_view plist_xml);

// The requirement text of `codesign -d -r-` output (after "designated => ").
std::optional<std::string> parse_designated_requirement(std::string_view output);

// ---------------------------------------------------------------------------
// Platform layer

// Where and how the program runs.
struct Installation {
  Platform platform = Platform::posix;
  bool packaged = false;
  fs::path executable;  // absolute path of the running executable
  fs::path state_dir;   // the data directory
  // The running process.
  static Installation current();
};

// Result of a tool run: exit code (-1: could not start, -2: timed out) and
// its standard output and error together.
struct ToolResult {
  int code = -1;
  std::string output;
};

// A program started so that it outlives this one.
struct DetachedStart {
  std::vector<std::string> argv = {};
  fs::path working_dir = "/";
  // The whole environment of the child, "NAME=value" each; nothing: this
  // process's own.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  bool new_session = true;
};

// Absolute paths of the system tools the macOS steps run.
struct ToolPaths {
  std::string ditto = "/usr/bin/ditto";
  std::string codesign = "/usr/bin/codesign";
  std::string xattr = "/usr/bin/xattr";
  std::string open = "/usr/bin/open";
  std::string sh = "/bin/sh";
  std::string ioreg = "ioreg";
};

// Everything the updater asks of the operating system.
class System {
 public:
  virtual ~System() = default;
  // The raw machine identifier (registry, ioreg or the machine-id files);
  // "" when none can be read.
  virtual std::string machine_identifier() = 0;
  // Writes and deletes the one-byte probe file in dir; false on any failure.
  virtual bool write_probe(const fs::path& dir) = 0;
  // Free bytes for an unprivileged user on dir's file system; nothing when unknown.
  virtual std::optional<std::uint64_t> free_bytes(const fs::path& dir) = 0;
  // Runs a tool to its end or the time-out, output and error collected.
  virtual ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout) = 0;
  // Starts a program detached; the error's text on failure.
  virtual std::optional<std::string> start_detached(const DetachedStart& start) = 0;
  // Renames from to to, replacing a file at to; the error's text on failure.
  virtual std::optional<std::string> rename_path(const fs::path& from, const fs::path& to) = 0;
  // This process's id.
  virtual long process_id() = 0;
  // The tools' paths.
  virtual const ToolPaths& tools() const = 0;
};

// The real operating system. machine_id_files are read in order on Linux.
struct HostSystemOptions {
  ToolPaths tools = {};
  std::vector<fs::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
};
std::shared_ptr<System> host_system(HostSystemOptions options = {});

// ---------------------------------------------------------------------------
// The updater

using LogFn = std::function<void(std::string_view)>;
// (what, path) per clean-up step.
using CleanupReport = std::vector<std::pair<std::string, std::string>>;
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using StopFn = std::function<bool()>;

// Outcome of check: (offer, null), (null, null) or (null, error).
struct CheckResult {
  std::optional<Offer> offer;
  std::optional<UpdateError> error;
};

// The reader of the check's reply body, for a program of version current:
// read through the depth-capped JSON reader (common/json_read.h), so a
// reply that is not JSON or is nested deeper than its cap is "badresponse";
// a non-object or an ok that is false or missing is the service's error
// ("server" when it names none); a latest equal to current, empty or
// without digits offers nothing; a size that is not a whole number is
// "badresponse".
CheckResult read_check_reply(std::string_view body, std::string_view current);

// Outcome of the operations that succeed or fail with a record.
struct Outcome {
  bool ok = false;
  std::optional<UpdateError> error;
  static Outcome success() { return {true, std::nullopt}; }
  static Outcome failure(UpdateError e) { return {false, std::move(e)}; }
};

// (true, "") or (false, reason).
struct SelfUpdate {
  bool ok = false;
  std::string why;
};

struct UpdaterOptions {
  // Empty executable and state_dir: Installation::current().
  std::optional<Installation> installation = std::nullopt;
  std::shared_ptr<System> system = nullptr;           // null: host_system()
  HttpFn http = nullptr;                              // null: the cloud link's libcurl routine
  std::function<std::int64_t()> now_s = nullptr;      // null: the wall clock
  std::function<std::int64_t()> cloud_uid = nullptr;  // null: the cloud settings' uid
  std::string current_version = "";                   // empty: the program version
  // A certificate authority trusted besides the system's (tests' own
  // HTTPS stand-in); empty in the program.
  std::string ca_file = "";
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options = {});

  const Installation& installation() const { return inst_; }
  System& system() const { return *system_; }
  const std::string& current_version() const { return current_version_; }

  // Paths. Null when not a packaged build, except the state file and the
  // macOS update folders.
  fs::path state_file() const;
  std::optional<fs::path> exe_path() const;
  std::optional<fs::path> app_bundle_path() const;
  bool is_translocated() const;
  fs::path update_dir() const;
  fs::path staging_dir() const;
  fs::path staging_lock_dir() const;
  std::optional<fs::path> new_path() const;
  std::optional<fs::path> old_path() const;
  fs::path apply_log_path() const;

  // State file. Loading gives the empty state when the file cannot be used
  // (missing, a folder in its place, a read error, or parse_state's faults).
  UpdateState load_state() const;
  void save_state(const UpdateState& state) const;
  void mark_checked(std::optional<std::int64_t> now = std::nullopt) const;
  void skip_version(const std::string& version) const;
  bool is_skipped(const std::string& version) const;
  void save_pending(const Offer& offer) const;
  void clear_pending() const;
  bool discard_pending() const;
  std::optional<Offer> pending_info() const;
  std::optional<Offer> pending_ready(bool verify_hash = true) const;

  // Clean-ups (quick: before the application exists; slow: macOS only, on
  // the resume thread).
  CleanupReport cleanup(const LogFn& log = {}) const;
  CleanupReport cleanup_slow(const LogFn& log = {}) const;

  // Check.
  std::string machine_id() const;
  std::string install_id() const;
  CheckResult check(const std::string& base_url, std::optional<std::string> current = std::nullopt,
                    int timeout_s = TIMEOUT_S) const;

  // Download to dest (default new_path()).
  Outcome download(const std::string& url, const std::optional<fs::path>& dest, const std::string& sha256,
                   std::int64_t size, const ProgressFn& progress = {}, const StopFn& stop = {},
                   int timeout_s = DOWNLOAD_TIMEOUT_S) const;

  // Installation.
  SelfUpdate can_self_update() const;
  Outcome swap_in(std::optional<fs::path> new_file = std::nullopt) const;
  Outcome stage_bundle(std::optional<fs::path> zip = std::nullopt) const;
  std::optional<fs::path> staged_app_path() const;
  Outcome apply_staged_bundle() const;
  Outcome reveal_in_finder(const std::optional<fs::path>& path) const;

 private:
  // Runs change on the state file under the process-wide lock.
  void change_state(const std::function<void(UpdateState&)>& change) const;

  Installation inst_;
  std::shared_ptr<System> system_;
  HttpFn http_;
  std::string ca_file_;
  std::function<std::int64_t()> now_s_;
  std::function<std::int64_t()> cloud_uid_;
  std::string current_version_;
  // The machine id of this updater, computed once.
  struct MachineIdCache;
  std::shared_ptr<MachineIdCache> machine_id_cache_;
};

// True while a download runs anywhere in this process.
bool download_in_progress();

// Removes a path whole: a file or link is deleted, a folder emptied deepest
// first without following links, each error skipped. True when nothing is
// left at the path.
bool remove_tree(const fs::path& path);

// The text of the macOS helper script, with the tools' paths written in.
std::string apply_script_text(const ToolPaths& tools);

// The environment of the helper: env without the loader variables
// DYLD_LIBRARY_PATH, DYLD_FRAMEWORK_PATH, DYLD_INSERT_LIBRARIES and LD_LIBRARY_PATH.
std::vector<std::string> helper_environment(const std::vector<std::string>& env);

// The last n characters (code points) of text.
std::string tail_chars(std::string_view text, std::size_t n = 200);

// The quick clean-up for the start-up sequence (before the Qt application
// exists), on the running installation; reports nothing, never fails.
void startup_cleanup();

}  // namespace quorvel::updater

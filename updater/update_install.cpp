// Installation: can_self_update, the swap of the executable on Windows and
// Linux, and on macOS the staging of a verified bundle and the hand-over to
// the helper script.
#include <sys/types.h>

#include <tinyxml2.h>

#include "foundation/atomic_file.h"
#include "foundation/file_read.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

#if !defined(_WIN32)
// Decides whether the program can replace itself and carries the replacement out. On Windows and
// Linux two renames put the new executable in place, with a third to undo the first. On macOS the
// work has two stages: the archive is unpacked into the staging folder and checked against the
// running bundle's signing requirement, then a helper script is started with the paths it needs.
// The staging folder links the two stages, and the second accepts it when it holds exactly one
// bundle. System calls with side effects mostly go through the System object, and failures come
// back as error records.
extern char** environ;
#endif

namespace quorvel::updater {

namespace {

// Linux and Windows builds replace their executable in place; other Unix
// systems are not supported.
#if defined(__linux__) || defined(_WIN32) || defined(__APPLE__)
constexpr bool HOST_SUPPORTED = true;
#else
// Platform::posix also covers Unix systems other than Linux, so the build target, not the
// installation record, tells them apart.
constexpr bool HOST_SUPPORTED = false;
#endif

bool ends_with_app(const fs::path& p) {
  const std::string name = p.filename().string();
  // The name must be longer than the suffix, so a folder called just ".app" does not count. The
  // comparison is case-sensitive.
  return name.size() > 4 && name.substr(name.size() - 4) == ".app";
}

// The ".app" folders directly inside dir, links not counted.
std::vector<fs::path> app_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; the loop ends and the
  // list holds what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (it->symlink_status(st_ec).type() == fs::file_type::directory && ends_with_app(it->path())) {
      out.push_back(it->path());
    }
  }
  return out;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // status follows links, so a link to a regular executable file passes. One execute bit for
  // owner, group or others is enough.
  const auto st = fs::status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

std::optional<std::string> plist_bundle_executable(std::string_view plist_xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(plist_xml.data(), plist_xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  const auto* plist = doc.FirstChildElement("plist");
  const auto* dict = plist ? plist->FirstChildElement("dict") : nullptr;
  if (!dict) return std::nullopt;
  // Walks the direct children of the top dict, so a key of the same name inside a nested dict is
  // not taken.
  for (const auto* key = dict->FirstChildElement("key"); key; key = key->NextSiblingElement("key")) {
    if (!key->GetText() || std::string_view(key->GetText()) != "CFBundleExecutable") continue;
    // A property list puts each value right after its key, so the next element of whatever kind is
    // the value. If it is not a string the answer is nothing; the search does not go on to a later
    // key.
    const auto* value = key->NextSiblingElement();
    if (!value || std::string_view(value->Name()) != "string" || !value->GetText()) {
      return std::nullopt;
    }
    std::string name = value->GetText();
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> parse_designated_requirement(std::string_view output) {
  static constexpr std::string_view MARK = "designated => ";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The last line may lack a newline. Then end is the text's size and start moves one past it,
    // which ends the loop.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    // The mark must open the line, so other lines of the tool's combined output, such as the
    // executable's path, are passed over.
    if (line.substr(0, MARK.size()) == MARK) {
      std::string req = trimmed(line.substr(MARK.size()));
      if (!req.empty()) return req;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> helper_environment(const std::vector<std::string>& env) {
  static constexpr std::string_view DROPPED[] = {"DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH",
                                                 "DYLD_INSERT_LIBRARIES", "LD_LIBRARY_PATH"};
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // An entry without "=" is compared whole, because substr accepts npos as its length. Names
    // must match exactly: LD_LIBRARY_PATH=/x is dropped, LD_LIBRARY_PATH_OLD=/x stays.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool drop = false;
    for (auto d : DROPPED) drop = drop || name == d;
    if (!drop) out.push_back(entry);
  }
  return out;
}

SelfUpdate Updater::can_self_update() const {
  const auto exe = exe_path();
  // exe_path is empty for a build that is not packaged, which is reported as running from source.
  if (!exe) return {false, "source"};
  if (inst_.platform == Platform::macos) {
    // Tested before the bundle and write checks, so that a translocated program gets this reason
    // and not a vaguer one such as "readonly".
    if (is_translocated()) return {false, "translocated"};
    const auto app = app_bundle_path();
    if (!app) return {false, "notbundle"};
    if (!system_->write_probe(app->parent_path())) return {false, "readonly"};
    // The bundle's parent and the data folder may lie on different volumes, and the update needs
    // room in both. An unknown amount of free space does not refuse the update.
    for (const auto& dir : {app->parent_path(), inst_.state_dir}) {
      const auto free = system_->free_bytes(dir);
      if (free && *free < MAC_MIN_FREE_BYTES) return {false, "nospace"};
    }
    return {true, ""};
  }
  if (!HOST_SUPPORTED) return {false, "platform"};
  if (!system_->write_probe(exe->parent_path())) return {false, "readonly"};
  return {true, ""};
}

Outcome Updater::swap_in(std::optional<fs::path> new_file) const {
  const auto cur = exe_path();
  const auto fresh = new_file ? new_file : new_path();
  const auto old = old_path();
  std::error_code ec;
  // Everything is checked before the first rename, so "nonew" leaves the installed program
  // untouched.
  if (!cur || !fresh || !old || !fs::is_regular_file(*fresh, ec)) return Outcome::failure({.err = "nonew"});
  if (inst_.platform != Platform::windows) {
    // A downloaded file normally has no execute bit. It is set while the file still has its side
    // name, so a failure here needs no undoing.
    fs::permissions(*fresh, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return Outcome::failure({.err = "chmod", .detail = ec.message()});
  }
  // Windows lets a running executable be renamed but not overwritten, so the current one steps
  // aside first: prog.exe becomes prog.old.exe, then prog.new.exe becomes prog.exe.
  if (auto e = system_->rename_path(*cur, *old)) {
    return Outcome::failure({.err = "rename_self", .detail = *e});
  }
  if (auto e = system_->rename_path(*fresh, *cur)) {
    // rename_path answers an error text or nothing, so "not" means the old program is back under
    // its name. If that fails too, no program has the expected name, and the record carries both
    // paths so that the user can be told what to rename.
    if (!system_->rename_path(*old, *cur)) {
      return Outcome::failure({.err = "rename_new", .detail = *e});
    }
    return Outcome::failure(
        {.err = "rollback_failed", .detail = *e, .old_path = old->string(), .expect = cur->string()});
  }
  return Outcome::success();
}

std::optional<fs::path> Updater::staged_app_path() const {
  const auto apps = app_folders(staging_dir());
  // With none or several bundles there is no telling which to install, so neither case gives a
  // path.
  if (apps.size() != 1) return std::nullopt;
  return apps.front();
}

Outcome Updater::stage_bundle(std::optional<fs::path> zip_arg) const {
  const auto zip = zip_arg ? zip_arg : new_path();
  std::error_code ec;
  if (!zip || !fs::is_regular_file(*zip, ec)) return Outcome::failure({.err = "nonew"});
  const fs::path stage = staging_dir();
  // Leftovers of an earlier attempt would be counted with the new bundle and make the
  // single-bundle test below fail.
  remove_tree(stage);
  fs::create_directories(stage, ec);
  if (ec || !fs::is_directory(stage)) {
    return Outcome::failure({.err = "stagedir", .detail = ec ? ec.message() : "not a folder"});
  }
  // From here on a failure removes the staging folder again: only a
  // verified bundle is ever left there.
  const auto fail = [&](UpdateError e) {
    remove_tree(stage);
    return Outcome::failure(std::move(e));
  };
  const ToolPaths& tools = system_->tools();
  const ToolResult unzip =
      system_->run_tool({tools.ditto, "-x", "-k", zip->string(), stage.string()}, std::chrono::seconds(600));
  if (unzip.code != 0) return fail({.err = "unzip", .detail = tail_chars(unzip.output)});

  const auto apps = app_folders(stage);
  if (apps.size() != 1) return fail({.err = "noapp"});
  const fs::path bundle = apps.front();
  const auto plist = read_file_bytes(bundle / "Contents" / "Info.plist");
  const auto exe_name = plist ? plist_bundle_executable(*plist) : std::nullopt;
  if (!exe_name) return fail({.err = "noplist"});
  if (!is_executable_file(bundle / "Contents" / "MacOS" / *exe_name)) {
    return fail({.err = "noexec", .detail = *exe_name});
  }

  // The new bundle must carry a valid signature that also meets the running
  // application's own designated requirement (same signer), not merely any
  // valid signature.
  const auto running = app_bundle_path();
  // The running bundle supplies the requirement, so staging cannot go on without one.
  if (!running) return fail({.err = "badsig", .detail = "the running program is not a bundle"});
  const ToolResult own = system_->run_tool({tools.codesign, "-d", "-r-", running->string()},
                                           std::chrono::seconds(MAC_VERIFY_TIMEOUT_S));
  const auto requirement = own.code == 0 ? parse_designated_requirement(own.output) : std::nullopt;
  if (!requirement) {
    return fail({.err = "badsig",
                 .detail = "the running program has no designated requirement: " + tail_chars(own.output)});
  }
  const ToolResult verify = system_->run_tool(
      {tools.codesign, "--verify", "--deep", "--strict", "-R=" + *requirement, bundle.string()},
      std::chrono::seconds(MAC_VERIFY_TIMEOUT_S));
  if (verify.code != 0) return fail({.err = "badsig", .detail = tail_chars(verify.output)});

  // Runs after verification has passed; its exit code does not change the outcome.
  system_->run_tool({tools.xattr, "-dr", "com.apple.quarantine", bundle.string()}, std::chrono::seconds(120));
  return Outcome::success();
}

Outcome Updater::apply_staged_bundle() const {
  const auto app = app_bundle_path();
  const auto staged = staged_app_path();
  if (!app || !staged) return Outcome::failure({.err = "nonew"});
  const fs::path script = update_dir() / "apply.sh";
  std::error_code ec;
  fs::create_directories(update_dir(), ec);
  if (!ec) {
    try {
      write_file_atomically(script, apply_script_text(system_->tools()));
    } catch (const std::exception& e) {
      return Outcome::failure({.err = "stagedir", .detail = e.what()});
    }
    // Runs on each call because the script has just been written anew; the test below covers this
    // step and the folder's creation.
    fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  }
  if (ec) return Outcome::failure({.err = "stagedir", .detail = ec.message()});

  std::vector<std::string> env;
#if !defined(_WIN32)
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
#endif
  const auto zip = new_path();
  DetachedStart start;
  // The script receives these by position: process id, installed bundle, staged bundle, archive,
  // staging folder, log. An absent archive is passed as an empty string so that the later
  // arguments keep their places.
  start.argv = {system_->tools().sh,    script.string(),          std::to_string(system_->process_id()),
                app->string(),          staged->string(),         zip ? zip->string() : std::string(),
                staging_dir().string(), apply_log_path().string()};
  // The root folder as working directory keeps the helper from depending on the folder this
  // program was started in.
  start.working_dir = "/";
  start.environment = helper_environment(env);
  start.new_session = true;
  if (auto e = system_->start_detached(start)) return Outcome::failure({.err = "helper", .detail = *e});
  // Success means the helper was started, not that the bundles have been swapped.
  return Outcome::success();
}

Outcome Updater::reveal_in_finder(const std::optional<fs::path>& path) const {
  if (!path || path->empty()) return Outcome::failure({.err = "nonew"});
  const auto& open = system_->tools().open;
  const ToolResult shown = system_->run_tool({open, "-R", path->string()}, std::chrono::seconds(15));
  if (shown.code == 0) return Outcome::success();
  // Selecting the item fails when it is gone, for instance; opening its folder is the next best
  // thing, and an error reports this second attempt's output.
  const ToolResult folder = system_->run_tool({open, path->parent_path().string()}, std::chrono::seconds(15));
  if (folder.code == 0) return Outcome::success();
  return Outcome::failure({.err = "helper", .detail = tail_chars(folder.output)});
}

}  // namespace quorvel::updater

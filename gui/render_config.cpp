/*
 * Decides how OpenGL content is rendered and hands the decision to Qt and Chromium through
 * application attributes and environment variables. The mode comes from the environment, then the
 * settings file, then the default. The functions that record something read the whole JSON file,
 * change their own keys and write it back, so the other keys survive. apply_to_qt leaves the
 * result of the software OpenGL step in shared state that note_renderer later stores, so it
 * belongs before note_renderer, and before the application object and the web engine start.
 */
#include "gui/render_config.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include <QCoreApplication>

#include "common/json_text.h"
#include "common/utf8.h"
#include "foundation/app_paths.h"
#include "foundation/atomic_file.h"
#include "foundation/fd_io.h"
#include "foundation/file_read.h"

namespace quorvel::gui::render_config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Guards mesa_state alone; readers get a copy through last_mesa.
std::mutex mesa_mutex;
MesaState mesa_state;

void set_mesa(MesaState m) {
  std::lock_guard lock(mesa_mutex);
  mesa_state = std::move(m);
}

// The first `n` characters (code points) of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n) {
  // i is a byte offset that moves a whole code point at a time, so the cut never splits a
  // character: two characters of "é12" are the three bytes of "é1".
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

std::string trim_lower(std::string_view v) {
  const auto b = v.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = v.find_last_not_of(" \t\r\n\f\v");
  std::string out(v.substr(b, e - b + 1));
  // The unsigned char parameter matters: tolower is undefined for a negative char, which UTF-8
  // bytes can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_mode() {
  const auto v = env(ENV_OVERRIDE);
  if (!v) return std::nullopt;
  std::string m = trim_lower(*v);
  // An unknown mode counts as not set, so the settings file is asked next.
  if (!is_mode(m)) return std::nullopt;
  return m;
}

std::optional<std::string> file_mode(const Store& s) {
  const ordered_json cfg = read_file(s);
  const auto it = cfg.find("mode");
  if (it == cfg.end() || !it->is_string()) return std::nullopt;
  std::string m = it->get<std::string>();
  // Unlike the environment value, the stored one is neither trimmed nor lowercased: it must match
  // a mode exactly.
  if (!is_mode(m)) return std::nullopt;
  return m;
}

bool write(const Store& s, const ordered_json& cfg) {
  try {
    write_file_atomically(s.file, write_json(cfg, SETTINGS_TEXT_STYLE) + "\n");
    return true;
  } catch (const std::exception&) {
    // A failed write becomes a result, not an exception. save_render_mode passes it on; the
    // functions that note or clear something ignore it, so a settings file that cannot be written
    // does not stop them.
    return false;
  }
}

std::string today(const Store& s) {
  return s.today ? s.today() : local_time_text(std::time(nullptr), "%Y-%m-%d");
}
std::string now(const Store& s) {
  return s.now ? s.now() : local_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S");
}

}  // namespace

const fs::path& RENDER_CONFIG_FILE() {
  // Worked out at the first call and kept for the rest of the run.
  static const fs::path file = app_paths::data_dir() / "render_config.json";
  return file;
}

const Store& default_store() {
  static const Store store;
  return store;
}

bool is_mode(std::string_view mode) { return std::find(MODES.begin(), MODES.end(), mode) != MODES.end(); }

ordered_json read_file(const Store& s) {
  std::optional<ordered_json> j = read_settings_json(s.file);
  // Callers use find and operator[] with string keys, which need an object; an array at the top
  // level would make operator[] throw.
  if (!j || !j->is_object()) return ordered_json::object();
  // The value sits inside the optional, so without the move it would be copied.
  return std::move(*j);
}

std::string load_render_mode(const Store& s) {
  if (s.mac) return std::string(DEFAULT_MODE);
  if (auto m = env_mode()) return *m;
  if (auto m = file_mode(s)) return *m;
  return std::string(DEFAULT_MODE);
}

// Repeats the order of load_render_mode so that the source named is the one that supplied the
// mode; a change to one needs the same change in the other.
std::string mode_source(const Store& s) {
  if (s.mac) return "default";
  if (env_mode()) return "env";
  if (file_mode(s)) return "file";
  return "default";
}

bool save_render_mode(std::string_view mode, std::string_view reason, const Store& s) {
  if (!is_mode(mode)) return false;
  ordered_json cfg = read_file(s);
  const auto old = cfg.find("mode");
  // Worked out before the assignment below overwrites the old value. A missing or non-string mode
  // counts as changed.
  const bool changed = old == cfg.end() || !old->is_string() || old->get<std::string>() != mode;
  cfg["mode"] = std::string(mode);
  cfg["reason"] = cut_chars(reason, 200);
  cfg["when"] = today(s);
  // Failures belong to the mode they happened in. With "desktop" stored and fails at 2, saving
  // "desktop" again keeps 2, while saving "software" starts at 0.
  if (changed) cfg["fails"] = 0;
  return write(s, cfg);
}

int probe_fails(const Store& s) {
  const ordered_json cfg = read_file(s);
  const auto it = cfg.find("fails");
  if (it == cfg.end() || !it->is_number()) return 0;
  return it->get<int>();
}

int note_probe_fail(const Store& s) {
  ordered_json cfg = read_file(s);
  const auto it = cfg.find("fails");
  // A missing or non-numeric count starts at 1; a stored 2 becomes 3. The new count is returned
  // whether or not it could be written.
  const int n = (it != cfg.end() && it->is_number()) ? it->get<int>() + 1 : 1;
  cfg["fails"] = n;
  write(s, cfg);
  return n;
}

void clear_probe_fails(const Store& s) {
  ordered_json cfg = read_file(s);
  const auto it = cfg.find("fails");
  // A stored value that is not a number counts as 0, so nothing changes.
  if (it == cfg.end() || !it->is_number() || it->get<double>() == 0) return;
  cfg["fails"] = 0;
  write(s, cfg);
}

void note_renderer(std::string_view renderer, bool ok, const Store& s) {
  ordered_json cfg = read_file(s);
  cfg["renderer"] = cut_chars(renderer, 200);
  cfg["gl_ok"] = ok;
  cfg["gl_checked"] = today(s);
  // Stores what apply_to_qt left behind, as text such as "failed: opengl32sw.dll not found".
  cfg["mesa"] = mesa_text(last_mesa());
  cfg["chromium_flags"] = env(CHROMIUM_FLAGS_VARIABLE).value_or("");
  write(s, cfg);
}

void note_load_failure(std::string_view kind, std::string_view detail, const Store& s) {
  ordered_json cfg = read_file(s);
  // A braced list of pairs that each begin with a string becomes a JSON object, which replaces the
  // previous failure as a whole. Its mode is read afresh from the environment or file.
  cfg["load_fail"] = {{"kind", cut_chars(kind, 40)},
                      {"detail", cut_chars(detail, 400)},
                      {"when", now(s)},
                      {"mode", load_render_mode(s)}};
  write(s, cfg);
}

void clear_load_failure(const Store& s) {
  ordered_json cfg = read_file(s);
  // Leaves the file untouched when there is nothing to clear.
  if (!cfg.contains("load_fail")) return;
  cfg.erase("load_fail");
  write(s, cfg);
}

// The name is lowercased before the search, so the marks must be lowercase to match; a mark may
// stand anywhere in it.
bool is_software_renderer(std::string_view renderer) {
  const std::string low = trim_lower(renderer);
  return std::any_of(SOFTWARE_RENDERER_MARKS.begin(), SOFTWARE_RENDERER_MARKS.end(),
                     [&](std::string_view mark) { return low.find(mark) != std::string::npos; });
}

MesaState last_mesa() {
  std::lock_guard lock(mesa_mutex);
  return mesa_state;
}

std::string mesa_text(const MesaState& m) {
  // Three states: no value means the step did not apply, true that it worked, false that it
  // failed.
  const char* state = !m.state ? "n/a" : (*m.state ? "ok" : "failed");
  return std::string(state) + ": " + m.detail;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void append_chromium_flags(const std::vector<std::string>& flags) {
  const std::string current = env(CHROMIUM_FLAGS_VARIABLE).value_or("");
  std::vector<std::string> have = split_words(current);
  std::string added;
  for (const auto& f : flags) {
    // Whole words are compared, so the same switch with another value is added beside the old one.
    // With "--a --b" set, asking for --b, --c, --c adds a single --c, because have grows along
    // with added.
    if (f.empty() || std::find(have.begin(), have.end(), f) != have.end()) continue;
    have.push_back(f);
    added += (added.empty() ? "" : " ") + f;
  }
  if (added.empty()) return;
  std::string value = current + " " + added;
  // When the variable was empty, value begins with the joining blank, which is trimmed here.
  const auto b = value.find_first_not_of(" \t\r\n");
  const auto e = value.find_last_not_of(" \t\r\n");
  value = value.substr(b, e - b + 1);
  qputenv(CHROMIUM_FLAGS_VARIABLE, QByteArray::fromStdString(value));
}

// Finds the software OpenGL library under the roots, puts it as opengl32.dll beside each web
// engine process and beside the library itself, and loads the first copy. An empty string from
// load means success; an empty load skips that step.
MesaState place_software_gl(const std::vector<fs::path>& roots,
                            const std::function<std::string(const fs::path&)>& load) {
  auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  std::set<fs::path> seen;
  std::optional<fs::path> source;
  std::vector<fs::path> engine_dirs;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // The recursive iterator yields only what lies below the root, so the root is put in by hand.
    std::vector<fs::path> walk{root};
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (it->is_directory(ec)) walk.push_back(it->path());
    }
    for (const auto& dir : walk) {
      // Roots may overlap; the canonical path makes sure a directory reached twice is scanned
      // once.
      if (!seen.insert(fs::weakly_canonical(dir, ec)).second) continue;
      bool has_engine = false;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = lower(e.path().filename().string());
        has_engine |= name == "qtwebengineprocess.exe";
        // The first match wins, so earlier roots take precedence.
        if (name == "opengl32sw.dll" && !source) source = e.path();
      }
      if (has_engine) engine_dirs.push_back(dir);
    }
  }
  if (!source) return {false, "opengl32sw.dll not found"};
  // Engine directories come first, so the copy loaded at the end is an engine's own where one
  // could be placed.
  std::vector<fs::path> targets = engine_dirs;
  if (targets.empty()) targets.push_back(source->parent_path());
  if (std::find(targets.begin(), targets.end(), source->parent_path()) == targets.end())
    targets.push_back(source->parent_path());
  std::error_code ec;
  const auto size = fs::file_size(*source, ec);
  std::vector<fs::path> placed;
  for (const auto& dir : targets) {
    const fs::path target = dir / "opengl32.dll";
    std::error_code e2;
    // A file of the same size is taken as already placed. One of another size makes the hard link
    // fail, because the name exists, and the copy then overwrites it. The copy also serves where
    // links are impossible, as across volumes.
    if (!(fs::is_regular_file(target, e2) && fs::file_size(target, e2) == size)) {
      fs::create_hard_link(*source, target, e2);
      if (e2) fs::copy_file(*source, target, fs::copy_options::overwrite_existing, e2);
    }
    if (fs::is_regular_file(target, e2)) placed.push_back(target);
  }
  if (placed.empty()) return {false, "could not place opengl32.dll"};
  const std::string err = load ? load(placed.front()) : std::string();
  if (!err.empty()) return {false, "preload failed: " + err};
  return {true, placed.front().string()};
}

QtHooks default_qt_hooks() {
  QtHooks h;
  // Both attributes take effect only when set before the application object is constructed. An
  // unknown name gives false, which apply_to_qt turns into an empty result.
  h.set_attribute = [](std::string_view name) {
    if (name == "AA_UseDesktopOpenGL") {
      QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
      return true;
    }
    if (name == "AA_UseOpenGLES") {
      QCoreApplication::setAttribute(Qt::AA_UseOpenGLES);
      return true;
    }
    return false;
  };
  h.install_software_gl = []() -> MesaState {
#ifdef _WIN32
    std::vector<fs::path> roots;
    if (app_paths::is_packaged()) roots.push_back(app_paths::program_dir());
    // The parent of the first library path is searched: C:/qt/plugins gives C:/qt. Without library
    // paths the executable's own folder serves.
    roots.push_back(QCoreApplication::libraryPaths().isEmpty()
                        ? app_paths::executable_path().parent_path()
                        : fs::path(QCoreApplication::libraryPaths().front().toStdWString()).parent_path());
    return place_software_gl(roots, [](const fs::path& p) -> std::string {
      // The handle is not released, so the library stays loaded and a later load by the bare name
      // opengl32.dll finds it.
      if (::LoadLibraryW(p.c_str())) return {};
      return "error " + std::to_string(::GetLastError());
    });
#else
    // Mesa is the system's OpenGL here: ask it for its CPU rasteriser.
    if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v)
      return {true, std::string("LIBGL_ALWAYS_SOFTWARE=") + v + " (set before the start)"};
    // Mesa reads this when OpenGL is set up, so it must be in the environment before the first
    // context.
    if (!qputenv("LIBGL_ALWAYS_SOFTWARE", "1")) return {false, "could not set LIBGL_ALWAYS_SOFTWARE"};
    return {true, "LIBGL_ALWAYS_SOFTWARE=1 (system Mesa)"};
#endif
  };
  return h;
}

namespace {

// Whether the engine will run without its sandbox: QTWEBENGINE_DISABLE_SANDBOX
// holds a value other than "0", or --no-sandbox is among the flags.
bool sandbox_off() {
  const auto v = env(DISABLE_SANDBOX_VARIABLE);
  if (v && !v->empty() && *v != "0") return true;
  const auto flags = split_words(env(CHROMIUM_FLAGS_VARIABLE).value_or(""));
  return std::find(flags.begin(), flags.end(), "--no-sandbox") != flags.end();
}

}  // namespace

bool leave_out_sandbox_for_root(bool root) {
  // Chromium refuses to run as root with its sandbox on. True means the flag was added by this
  // call; with the sandbox already off nothing changes and the result is false.
  if (!root || sandbox_off()) return false;
  append_chromium_flags({"--no-sandbox"});
  return true;
}

std::string apply_to_qt(std::string_view mode, const QtHooks& hooks, bool mac, bool zygote) {
  const auto user_flags = [] {
    if (const auto v = env(ENV_FLAGS)) append_chromium_flags(split_words(*v));
  };
  if (mac) {
    // macOS takes its own flags and the user's, whatever the mode; no software library is placed
    // and no attribute is set.
    set_mesa({std::nullopt, "n/a on macOS"});
    append_chromium_flags({MAC_CHROMIUM_FLAGS.begin(), MAC_CHROMIUM_FLAGS.end()});
    user_flags();
    return "";
  }
  if (mode == "software") {
    set_mesa(hooks.install_software_gl ? hooks.install_software_gl() : MesaState{});
    append_chromium_flags({SOFTWARE_CHROMIUM_FLAGS.begin(), SOFTWARE_CHROMIUM_FLAGS.end()});
  }
  user_flags();
  // Comes after the user's flags because --no-sandbox may be among them; checked earlier, it would
  // be missed. A flag from leave_out_sandbox_for_root counts only if that ran before.
  if (zygote && sandbox_off()) append_chromium_flags({std::string(NO_ZYGOTE_CHROMIUM_FLAG)});
  std::string attribute;
  if (mode == "software" || mode == "desktop")
    attribute = "AA_UseDesktopOpenGL";
  else if (mode == "angle")
    attribute = "AA_UseOpenGLES";
  // A name is returned only when the hook accepted it. Empty covers a mode that needs no
  // attribute, a missing hook and a refusal.
  if (attribute.empty() || !hooks.set_attribute || !hooks.set_attribute(attribute)) return "";
  return attribute;
}

}  // namespace quorvel::gui::render_config

// How the web engine draws the 3-D page: the render mode chosen before the Qt
// application exists, and the settings file render_config.json that
// remembers the choice, the graphics probe's results and the last page load
// failure.
//
// Modes, and what each does on Linux (where the only OpenGL is usually
// Mesa, and Chromium's GPU block list refuses Mesa's software rasteriser
// unless told otherwise):
//   auto      nothing is changed; on a Mesa-only machine the page gets no WebGL.
//   software  LIBGL_ALWAYS_SOFTWARE=1 (Mesa's CPU rasteriser, also on machines
//             with a GPU), the block-list flags so Chromium accepts it, and
//             desktop OpenGL for Qt.
//   desktop   Qt's desktop OpenGL (AA_UseDesktopOpenGL).
//   angle     Qt's OpenGL ES (AA_UseOpenGLES; EGL where the Qt build has it).
// On Windows "software" places Mesa's opengl32sw.dll as opengl32.dll; on
// macOS the mode is always "auto".
//
// Threads: the settings calls may run on any thread but are not serialised
// against each other; apply_to_qt runs once, on the main thread, before the
// application object exists. Errors: reading never fails (a bad file reads
// as empty); save_render_mode reports a failed write by its result, the other
// writers ignore it.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quorvel::gui::render_config {

inline constexpr std::array<std::string_view, 4> MODES = {"auto", "software", "desktop", "angle"};
inline constexpr std::string_view DEFAULT_MODE = "auto";
#ifdef __APPLE__
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
inline constexpr std::array<std::string_view, 1> MAC_CHROMIUM_FLAGS = {"--ignore-gpu-blocklist"};
inline constexpr std::array<std::string_view, 3> SOFTWARE_CHROMIUM_FLAGS = {
    "--ignore-gpu-blacklist", "--ignore-gpu-blocklist", "--disable-gpu-driver-bug-workarounds"};
// With the sandbox off, Chromium may start its helper processes itself. Its
// zygote, the pre-started process that forks them, serves the sandbox, and
// waiting for it is most of the engine's start on the GUI thread (Linux only:
// elsewhere there is no zygote).
inline constexpr std::string_view NO_ZYGOTE_CHROMIUM_FLAG = "--no-zygote";
#ifdef __linux__
inline constexpr bool HAS_ZYGOTE = true;
#else
inline constexpr bool HAS_ZYGOTE = false;
#endif
inline constexpr const char* DISABLE_SANDBOX_VARIABLE = "QTWEBENGINE_DISABLE_SANDBOX";
inline constexpr int MAX_PROBE_FAILS = 2;
inline constexpr const char* ENV_OVERRIDE = "QUORVEL1_GL";
inline constexpr const char* ENV_FLAGS = "QUORVEL1_GL_FLAGS";
inline constexpr const char* CHROMIUM_FLAGS_VARIABLE = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr std::array<std::string_view, 7> SOFTWARE_RENDERER_MARKS = {
    "llvmpipe",        "swiftshader", "softpipe",        "basic render",
    "microsoft basic", "gdi generic", "software adapter"};

// render_config.json in the data directory, fixed at the first call.
const std::filesystem::path& RENDER_CONFIG_FILE();

bool is_mode(std::string_view mode);

// Where the settings live and which system the rules follow; tests point it
// at a temporary file and pick the system.
struct Store {
  std::filesystem::path file = RENDER_CONFIG_FILE();
  bool mac = IS_MAC;
  // Local date ("YYYY-MM-DD") and date-time ("YYYY-MM-DDTHH:MM:SS").
  std::function<std::string()> today;
  std::function<std::string()> now;
};
const Store& default_store();

// The whole file as an object; {} when missing, unreadable (a folder in its
// place included), not JSON, nested too deeply or not an object.
nlohmann::ordered_json read_file(const Store& s = default_store());

std::string load_render_mode(const Store& s = default_store());
// "env", "file" or "default".
std::string mode_source(const Store& s = default_store());
bool save_render_mode(std::string_view mode, std::string_view reason = "", const Store& s = default_store());
int probe_fails(const Store& s = default_store());
int note_probe_fail(const Store& s = default_store());
void clear_probe_fails(const Store& s = default_store());
void note_renderer(std::string_view renderer, bool ok, const Store& s = default_store());
void note_load_failure(std::string_view kind, std::string_view detail, const Store& s = default_store());
void clear_load_failure(const Store& s = default_store());
bool is_software_renderer(std::string_view renderer);

// The software GL state: unknown (nullopt), installed (true) or failed (false).
struct MesaState {
  std::optional<bool> state;
  std::string detail = "not attempted";
};
MesaState last_mesa();
// "n/a", "ok" or "failed", ": ", the detail.
std::string mesa_text(const MesaState& m);

// Appends each flag not yet among the white-space separated words of
// QTWEBENGINE_CHROMIUM_FLAGS, keeping what is there.
void append_chromium_flags(const std::vector<std::string>& flags);
// The words of a flag text.
std::vector<std::string> split_words(std::string_view text);

// What apply_to_qt does besides the environment: sets a Qt application
// attribute by name, and installs the software GL library.
struct QtHooks {
  std::function<bool(std::string_view attribute)> set_attribute;  // false: this Qt lacks it
  std::function<MesaState()> install_software_gl;
};
QtHooks default_qt_hooks();

// Applies a mode before the application exists; the name of the Qt
// attribute set ("AA_UseDesktopOpenGL", "AA_UseOpenGLES") or "". With the
// sandbox off on a system with a zygote, adds NO_ZYGOTE_CHROMIUM_FLAG
// whatever the mode.
std::string apply_to_qt(std::string_view mode, const QtHooks& hooks = default_qt_hooks(), bool mac = IS_MAC,
                        bool zygote = HAS_ZYGOTE);

// Chromium refuses to start its sandbox for the root user and ends the
// whole program instead. Run as root (`root` true, on Linux), the engine
// goes without it, as Chromium itself advises: adds --no-sandbox to
// QTWEBENGINE_CHROMIUM_FLAGS unless the sandbox is off already. True when
// it added the flag. Runs before apply_to_qt, which then also leaves out
// the zygote.
bool leave_out_sandbox_for_root(bool root);

// Windows' software GL placement over the given Qt binary folders (walked in
// order, duplicates skipped): opengl32sw.dll becomes opengl32.dll beside
// every QtWebEngineProcess.exe and beside itself. `load` loads the placed
// library into the process (an error text, or empty on success).
MesaState place_software_gl(const std::vector<std::filesystem::path>& roots,
                            const std::function<std::string(const std::filesystem::path&)>& load);

}  // namespace quorvel::gui::render_config

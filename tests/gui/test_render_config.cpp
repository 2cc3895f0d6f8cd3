// Render mode choice, the settings file and the Chromium flags.
#include "gui/render_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/atomic_file.h"
#include "gui/launch_environment.h"
#include "tests/foundation/settings_faults.h"

namespace quorvel::gui::render_config {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Sets (or clears) an environment variable for the scope of a test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable is changed, because the pointer from getenv may
    // not survive a setenv. A variable that was not set leaves old_ empty, and the destructor then
    // unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  // An empty string is set as an empty value, which is not the same as unset; the sandbox tests
  // need both.
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the names used here are
  // constants.
  const char* name_;
  std::optional<std::string> old_;
};

class RenderConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/quorvel-render-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    store.file = dir / "render_config.json";
    store.mac = false;
    // Fixed day and time, so that stored dates can be compared exactly.
    store.today = [] { return std::string("2026-05-01"); };
    store.now = [] { return std::string("2026-05-01T10:20:30"); };
  }
  void TearDown() override { fs::remove_all(dir); }
  void write_raw(const std::string& text) { write_file_atomically(store.file, text); }
  ordered_json file() const { return read_file(store); }

  fs::path dir;
  Store store;
  // These members clear the variables before SetUp and restore them after TearDown, so the
  // settings of the person running the tests have no influence. A test that needs a value puts
  // another EnvVar on top, which returns to "unset" when it goes.
  EnvVar no_override{ENV_OVERRIDE, std::nullopt};
  EnvVar no_flags{ENV_FLAGS, std::nullopt};
  EnvVar no_chromium{CHROMIUM_FLAGS_VARIABLE, std::nullopt};
  EnvVar sandbox_on{DISABLE_SANDBOX_VARIABLE, std::nullopt};
};

TEST_F(RenderConfigTest, ModeComesFromTheEnvironmentThenTheFileThenTheDefault) {
  // The environment's value is trimmed and lower-cased, so " Software " counts as software. An
  // unknown value does not stop the search: "vulkan" in the environment falls through to "angle"
  // in the file, and "fast" in the file to the default.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // raw file text
    bool mac;
    const char* mode;
    const char* source;
  } cases[] = {
      {"nothing", {}, {}, false, "auto", "default"},
      {"file", {}, R"({"mode": "desktop"})", false, "desktop", "file"},
      {"env beats file", " Software ", R"({"mode": "desktop"})", false, "software", "env"},
      {"unknown env ignored", "vulkan", R"({"mode": "angle"})", false, "angle", "file"},
      {"unknown file mode", {}, R"({"mode": "fast"})", false, "auto", "default"},
      {"file not an object", {}, "[1, 2]", false, "auto", "default"},
      {"broken file", {}, "{\"mode\": ", false, "auto", "default"},
      {"mode not a text", {}, R"({"mode": 3})", false, "auto", "default"},
      {"mac ignores env and file", "software", R"({"mode": "desktop"})", true, "auto", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env(ENV_OVERRIDE, c.env);
    // Without this, a case that has no file would read the one left by the case before.
    fs::remove(store.file);
    if (c.file) write_raw(*c.file);
    store.mac = c.mac;
    EXPECT_EQ(c.mode, load_render_mode(store));
    EXPECT_EQ(c.source, mode_source(store));
  }
}

TEST_F(RenderConfigTest, SavingKeepsUnknownKeysAndResetsFailsOnlyOnAModeChange) {
  // Saving the same mode keeps the count of failed probes at 2; a change to software starts it at
  // 0, since the old failures say nothing about the new mode.
  write_raw(R"({"mode": "auto", "fails": 2, "owner": {"note": "kept"}})");
  EXPECT_TRUE(save_render_mode("auto", "user", store));
  EXPECT_EQ(2, file()["fails"]) << "same mode keeps the count";
  EXPECT_EQ("kept", file()["owner"]["note"]);
  // The reason is 300 characters long and stored as its first 200.
  EXPECT_TRUE(save_render_mode("software", std::string(300, 'r'), store));
  EXPECT_EQ(0, file()["fails"]);
  EXPECT_EQ("software", file()["mode"]);
  EXPECT_EQ(std::string(200, 'r'), file()["reason"]);
  EXPECT_EQ("2026-05-01", file()["when"]);
  EXPECT_EQ("kept", file()["owner"]["note"]);
  EXPECT_FALSE(save_render_mode("vulkan", "", store));
  EXPECT_EQ("software", file()["mode"]) << "a bad mode writes nothing";
}

TEST_F(RenderConfigTest, AnUnusableFileReadsAsEmptyAndIsWrittenAnew) {
  for (const auto& fault :
       quorvel::testing::unusable_settings_files(R"("mode": "software", "fails": 3)", "owner")) {
    SCOPED_TRACE(fault.name);
    // remove_all, because a planted fault may be a directory and not a file.
    fs::remove_all(store.file);
    fault.plant(store.file);
    EXPECT_EQ(read_file(store), ordered_json::object());
    EXPECT_EQ("auto", load_render_mode(store));
    EXPECT_EQ("default", mode_source(store));
    EXPECT_EQ(0, probe_fails(store));
    if (fs::is_directory(store.file)) continue;  // cannot be replaced
    // Nothing of the old content is carried into the new file.
    EXPECT_TRUE(save_render_mode("desktop", "user", store));
    // The whole object is compared, so a leftover "owner" key would show as well as a wrong value.
    EXPECT_EQ(file(), ordered_json::parse(
                          R"({"mode": "desktop", "reason": "user", "when": "2026-05-01", "fails": 0})"));
  }
}

TEST_F(RenderConfigTest, ReasonIsCutByCharactersNotBytes) {
  std::string reason;
  // Each character takes 3 bytes in UTF-8: 250 of them are 750 bytes, and the 200 that are kept
  // are 600. A cut at 200 bytes would fall inside the 67th character and leave invalid text.
  for (int i = 0; i < 250; ++i) reason += "图";
  ASSERT_TRUE(save_render_mode("desktop", reason, store));
  const std::string stored = file()["reason"];
  EXPECT_EQ(200u * 3, stored.size());
}

TEST_F(RenderConfigTest, ProbeFailCountAndLoadFailure) {
  EXPECT_EQ(0, probe_fails(store));
  write_raw(R"({"fails": "many"})");
  EXPECT_EQ(0, probe_fails(store));
  EXPECT_EQ(1, note_probe_fail(store)) << "a non-number restarts at 1";
  EXPECT_EQ(2, note_probe_fail(store));
  clear_probe_fails(store);
  EXPECT_EQ(0, probe_fails(store));

  // The file holds no mode here, so the "desktop" recorded below is the mode in force, taken from
  // the environment.
  EnvVar mode(ENV_OVERRIDE, "desktop");
  // The kind is cut to 40 of its 50 characters.
  note_load_failure(std::string(50, 'k'), "renderer crashed", store);
  const ordered_json fail = file()["load_fail"];
  EXPECT_EQ(std::string(40, 'k'), fail["kind"]);
  EXPECT_EQ("renderer crashed", fail["detail"]);
  EXPECT_EQ("2026-05-01T10:20:30", fail["when"]);
  EXPECT_EQ("desktop", fail["mode"]);
  clear_load_failure(store);
  EXPECT_FALSE(file().contains("load_fail"));
  EXPECT_EQ(0, file()["fails"]) << "other keys stay";
}

TEST_F(RenderConfigTest, RendererNoteRecordsTheRun) {
  EnvVar flags(CHROMIUM_FLAGS_VARIABLE, "--a --b");
  note_renderer("llvmpipe (LLVM 15.0.6, 256 bits)", true, store);
  const ordered_json f = file();
  EXPECT_EQ("llvmpipe (LLVM 15.0.6, 256 bits)", f["renderer"]);
  EXPECT_EQ(true, f["gl_ok"]);
  EXPECT_EQ("2026-05-01", f["gl_checked"]);
  EXPECT_EQ("--a --b", f["chromium_flags"]);
  // The Mesa state depends on what ran earlier in the process, so only its form is checked: a
  // word, a colon and a detail.
  EXPECT_TRUE(f["mesa"].get<std::string>().find(": ") != std::string::npos);
}

TEST(RenderConfig, SoftwareRendererNames) {
  // "Mesa" alone does not mean software, as the Intel driver's name shows, and an unknown, empty
  // name is not counted as software either.
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true}, {"Google SwiftShader", true},
      {"Microsoft Basic Render Driver", true},    {"GDI Generic", true},
      {"Mesa Intel(R) UHD Graphics 620", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.software, is_software_renderer(c.renderer)) << c.renderer;
}

TEST_F(RenderConfigTest, FlagsAreAppendedOnceAndTheUsersOwnStay) {
  // The extra flags are split at blanks and only new ones are added: "  --y   --x " after "--x"
  // gives "--x --y". Angle sets an attribute but no flag. On a Mac the mode adds neither, while
  // the person's extra flags still count. A null `after` means that the variable must stay unset.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> extra;  // QUORVEL1_GL_FLAGS
    const char* mode;
    bool mac;
    const char* after;
    const char* attribute;
  } cases[] = {
      {"auto adds nothing", {}, {}, "auto", false, nullptr, ""},
      {"software",
       "--my-flag",
       {},
       "software",
       false,
       "--my-flag --ignore-gpu-blacklist --ignore-gpu-blocklist --disable-gpu-driver-bug-workarounds",
       "AA_UseDesktopOpenGL"},
      {"present flag not repeated",
       "--ignore-gpu-blocklist",
       {},
       "software",
       false,
       "--ignore-gpu-blocklist --ignore-gpu-blacklist --disable-gpu-driver-bug-workarounds",
       "AA_UseDesktopOpenGL"},
      {"extra flags", "--x", "  --y   --x ", "desktop", false, "--x --y", "AA_UseDesktopOpenGL"},
      {"angle", {}, {}, "angle", false, nullptr, "AA_UseOpenGLES"},
      {"mac", "--ignore-gpu-blocklist", "--z", "software", true, "--ignore-gpu-blocklist --z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar flags(CHROMIUM_FLAGS_VARIABLE, c.before);
    EnvVar extra(ENV_FLAGS, c.extra);
    std::string set;
    QtHooks hooks;
    // Notes the attribute and reports success. The name must arrive here and also be what
    // apply_to_qt returns, so both are compared.
    hooks.set_attribute = [&](std::string_view a) { return set = a, true; };
    // Stands in for the real installation, so that no graphics library is loaded by the test.
    hooks.install_software_gl = [] { return MesaState{true, "test"}; };
    EXPECT_EQ(c.attribute, apply_to_qt(c.mode, hooks, c.mac));
    EXPECT_EQ(c.attribute, set);
    const char* now = std::getenv(CHROMIUM_FLAGS_VARIABLE);
    if (c.after) {
      ASSERT_NE(nullptr, now);
      EXPECT_EQ(c.after, std::string(now));
    } else {
      EXPECT_EQ(nullptr, now);
    }
    // Applying again changes nothing.
    const std::string once = now ? now : "";
    apply_to_qt(c.mode, hooks, c.mac);
    const char* twice = std::getenv(CHROMIUM_FLAGS_VARIABLE);
    EXPECT_EQ(once, twice ? twice : "");
  }
}

TEST_F(RenderConfigTest, TheZygoteIsLeftOutOnlyWhenTheSandboxIsOff) {
  // Chromium accepts --no-zygote only together with a disabled sandbox, so the flag follows from
  // the sandbox's state. The variable disables it unless it is empty or "0". The flag counts only
  // as a whole word, so --no-sandboxing changes nothing.
  struct Case {
    const char* name;
    std::optional<std::string> disable_sandbox;
    std::optional<std::string> before;
    bool zygote;
    const char* after;
  } cases[] = {
      {"sandbox on", {}, {}, true, nullptr},
      {"disabled by the variable", "1", {}, true, "--no-zygote"},
      {"the variable empty", "", {}, true, nullptr},
      {"the variable 0", "0", {}, true, nullptr},
      {"disabled by a flag", {}, "--a --no-sandbox", true, "--a --no-sandbox --no-zygote"},
      {"a lookalike flag", {}, "--no-sandboxing", true, "--no-sandboxing"},
      {"already there", "1", "--no-zygote --b", true, "--no-zygote --b"},
      {"no zygote on this system", "1", {}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar sandbox(DISABLE_SANDBOX_VARIABLE, c.disable_sandbox);
    EnvVar flags(CHROMIUM_FLAGS_VARIABLE, c.before);
    QtHooks hooks;
    hooks.set_attribute = [](std::string_view) { return true; };
    apply_to_qt("auto", hooks, false, c.zygote);
    const char* now = std::getenv(CHROMIUM_FLAGS_VARIABLE);
    // Compared as optionals, so a variable set to an empty text is not taken for one that is
    // unset.
    EXPECT_EQ(c.after ? std::optional<std::string>(c.after) : std::nullopt,
              now ? std::optional<std::string>(now) : std::nullopt);
  }
}

TEST_F(RenderConfigTest, RunAsRootTheEngineGoesWithoutItsSandboxAndItsZygote) {
  // Chromium refuses to start as root with its sandbox on. `added` is true only when the call
  // itself had to write the flag: if the sandbox is already off by variable or flag, nothing is
  // added, while the variable at "0" leaves it on and the flag is needed.
  struct Case {
    const char* name;
    bool root;
    std::optional<std::string> disable_sandbox;
    std::optional<std::string> before;
    bool added;
    const char* after;  // the flags once apply_to_qt has run too
  } cases[] = {
      {"a user", false, {}, "--disable-gpu-vsync", false, "--disable-gpu-vsync"},
      {"root", true, {}, "--disable-gpu-vsync", true, "--disable-gpu-vsync --no-sandbox --no-zygote"},
      {"root without flags", true, {}, {}, true, "--no-sandbox --no-zygote"},
      {"root, sandbox off by the variable", true, "1", {}, false, "--no-zygote"},
      {"root, sandbox off by a flag", true, {}, "--no-sandbox", false, "--no-sandbox --no-zygote"},
      {"root, the variable 0", true, "0", {}, true, "--no-sandbox --no-zygote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar sandbox(DISABLE_SANDBOX_VARIABLE, c.disable_sandbox);
    EnvVar flags(CHROMIUM_FLAGS_VARIABLE, c.before);
    // This comes before apply_to_qt, which looks for --no-sandbox to decide about the zygote. For
    // root, "--disable-gpu-vsync" first gains --no-sandbox here and then --no-zygote below.
    EXPECT_EQ(c.added, leave_out_sandbox_for_root(c.root));
    QtHooks hooks;
    hooks.set_attribute = [](std::string_view) { return true; };
    apply_to_qt("auto", hooks, false, true);
    const char* now = std::getenv(CHROMIUM_FLAGS_VARIABLE);
    EXPECT_EQ(std::string(c.after), now ? now : "");
  }
}

TEST_F(RenderConfigTest, MesaStateFollowsTheSoftwareInstall) {
  QtHooks hooks;
  hooks.set_attribute = [](std::string_view) { return true; };
  hooks.install_software_gl = [] { return MesaState{false, "opengl32sw.dll not found"}; };
  apply_to_qt("software", hooks, false);
  EXPECT_EQ("failed: opengl32sw.dll not found", mesa_text(last_mesa()));
  // The state is that of the latest call: the Mac run replaces the failure, and the installing
  // hook's text no longer appears.
  apply_to_qt("auto", hooks, true);
  EXPECT_EQ("n/a: n/a on macOS", mesa_text(last_mesa()));
}

// The program's own restart (after a change of render mode) starts from the
// environment the program was launched with: not with the software mode's
// LIBGL_ALWAYS_SOFTWARE and Chromium flags that the start-up of the run that
// restarts set, which the new run would take for the person's own.
TEST_F(RenderConfigTest, ARestartRunsInTheLaunchEnvironment) {
  // Unset first, so that finding the variable later proves that the software mode set it.
  EnvVar no_libgl{"LIBGL_ALWAYS_SOFTWARE", std::nullopt};
  EnvVar user_flags{CHROMIUM_FLAGS_VARIABLE, "--user-flag"};
  // The record must be taken before apply_to_qt changes the environment, or the child would
  // inherit the changes too.
  record_launch_environment();
  // The real hooks are needed, since installing software GL is what sets LIBGL_ALWAYS_SOFTWARE;
  // only the attribute is replaced.
  QtHooks hooks = default_qt_hooks();
  hooks.set_attribute = [](std::string_view) { return true; };
  apply_to_qt("software", hooks, false, false);
  ASSERT_NE(nullptr, std::getenv("LIBGL_ALWAYS_SOFTWARE")) << "the software mode sets it for this run";
  ASSERT_NE(std::string("--user-flag"), std::getenv(CHROMIUM_FLAGS_VARIABLE));

  const fs::path seen = dir / "child_env.txt";
  // The child writes to a .part file and then renames it, so once the final name exists the file
  // is complete and can be read at once.
  ASSERT_TRUE(start_detached_as_launched(
      "/bin/sh", {"-c", QString::fromStdString("env > '" + seen.string() + ".part' && mv '" + seen.string() +
                                               ".part' '" + seen.string() + "'")}));
  // Waits at most 500 times 20 ms, ten seconds, for the detached child.
  for (int i = 0; i < 500 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << "the child wrote no environment";
  const auto has = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_FALSE(has("LIBGL_ALWAYS_SOFTWARE="));
  // The whole line must match, so flags added behind --user-flag would fail the test.
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), std::string(CHROMIUM_FLAGS_VARIABLE) + "=--user-flag") !=
              lines.end());
}

TEST_F(RenderConfigTest, SoftwareGlIsPlacedBesideEveryEngineProcess) {
  const fs::path qt = dir / "qt", bin = qt / "bin", engine = qt / "libexec";
  fs::create_directories(bin);
  fs::create_directories(engine);
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before the placing looks for it.
  std::ofstream(bin / "opengl32sw.dll") << "mesa";
  std::ofstream(engine / "QtWebEngineProcess.exe") << "exe";
  fs::path loaded;
  // The same root is given twice, and that must do no harm. The loader returns an error text,
  // empty for success, and is given the copy beside the engine's process.
  const MesaState m =
      place_software_gl({qt, qt}, [&](const fs::path& p) { return loaded = p, std::string(); });
  ASSERT_EQ(std::optional<bool>(true), m.state) << m.detail;
  EXPECT_TRUE(fs::exists(engine / "opengl32.dll"));
  EXPECT_TRUE(fs::exists(bin / "opengl32.dll"));
  EXPECT_EQ(engine / "opengl32.dll", loaded);

  const MesaState failed = place_software_gl({qt}, [](const fs::path&) { return std::string("bad image"); });
  EXPECT_EQ("preload failed: bad image", failed.detail);
  // The missing source file ends the work before the loader is needed, so an empty function can be
  // passed.
  EXPECT_EQ("opengl32sw.dll not found", place_software_gl({dir / "none"}, {}).detail);
}

}  // namespace
}  // namespace quorvel::gui::render_config

/*
 * Checks how a downloaded update is put in place: by renaming executables in swap_in, or on macOS
 * by staging a bundle and handing it to a detached shell script. Updater reaches the system
 * through a SimSystem whose renames, free space and tool answers the tests can set, while a few
 * tests use host_system() directly. On macOS stage_bundle has to succeed before
 * apply_staged_bundle, which writes the text of apply_script_text to disk and starts it. The last
 * fixture runs that same text under /bin/sh with small scripts in place of ditto, open and xattr,
 * and judges it by its exit code, its log and the folders it leaves.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/updater/updater_fixture.h"

namespace quorvel::updater {
namespace {

using namespace testing;

// The first line and the mode 0755 let the file be started by its path, as the real tools are.
void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, static_cast<fs::perms>(0755));
}

// Waits up to bound for the file to appear.
bool appears(const fs::path& p, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
  // The steady clock keeps the bound right even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a file that appeared during the final sleep.
  return fs::exists(p);
}

TEST(CanSelfUpdate, Reasons) {
  TempDir dir;
  const Installation linux_inst = packaged_install(dir / "linux");
  const Installation mac_inst = packaged_install(dir / "mac", Platform::macos);
  // The folder that holds the bundle is the key under which SimSystem keeps its free space, apart
  // from that of the state folder.
  const fs::path apps = dir / "mac" / "Applications";
  struct Case {
    const char* name;
    Installation inst;
    std::function<void(SimSystem&)> setup;
    SelfUpdate want;
  };
  Installation source = linux_inst;
  // Each variant changes a single field of a working installation, so the expected reason can come
  // only from that change.
  source.packaged = false;
  Installation translocated = mac_inst;
  translocated.executable =
      "/private/var/folders/x/AppTranslocation/ABC/d/Quorvel1.app/Contents/MacOS/Quorvel1";
  Installation loose = mac_inst;
  loose.executable = dir / "mac" / "loose" / "Quorvel1";
  // Exactly MAC_MIN_FREE_BYTES is enough and one byte less is not. Space is checked in two places:
  // the state folder alone being short also gives nospace.
  const Case cases[] = {
      {"source run", source, {}, {false, "source"}},
      {"linux writable", linux_inst, {}, {true, ""}},
      {"linux read-only", linux_inst, [](SimSystem& s) { s.writable = false; }, {false, "readonly"}},
      {"mac fine", mac_inst, [&](SimSystem& s) { s.free[apps] = MAC_MIN_FREE_BYTES; }, {true, ""}},
      {"mac translocated", translocated, {}, {false, "translocated"}},
      {"mac not a bundle", loose, {}, {false, "notbundle"}},
      {"mac read-only", mac_inst, [](SimSystem& s) { s.writable = false; }, {false, "readonly"}},
      {"mac little space for the bundle",
       mac_inst,
       [&](SimSystem& s) { s.free[apps] = MAC_MIN_FREE_BYTES - 1; },
       {false, "nospace"}},
      {"mac little space in the state folder",
       mac_inst,
       [&](SimSystem& s) { s.free[mac_inst.state_dir] = 1000; },
       {false, "nospace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each case keeps one case's settings out of the next. An empty setup has to
    // be skipped, because calling an empty std::function throws.
    auto sys = std::make_shared<SimSystem>();
    if (c.setup) c.setup(*sys);
    const SelfUpdate got = Updater({.installation = c.inst, .system = sys}).can_self_update();
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.why, c.want.why);
  }
  // The real write probe in a real folder.
  EXPECT_TRUE(host_system()->write_probe(dir.path()));
  // The probe has to remove the file it creates.
  EXPECT_FALSE(fs::exists(dir / std::string(WRITE_PROBE_NAME)));
  EXPECT_FALSE(host_system()->write_probe(dir / "no such folder"));
}

// sys is shared with up, so a test can make renames fail after the Updater has been built. inst
// has to come before up, which is built from it.
struct SwapIn : ::testing::Test {
  TempDir dir;
  std::shared_ptr<SimSystem> sys = std::make_shared<SimSystem>();
  Installation inst = packaged_install(dir.path());
  Updater up{{.installation = inst, .system = sys}};
  void SetUp() override { write_file(*up.new_path(), "new program"); }
};

TEST_F(SwapIn, ExchangesTheExecutables) {
  ASSERT_TRUE(up.swap_in().ok);
  EXPECT_EQ(read_file(inst.executable), "new program");
  EXPECT_EQ(read_file(*up.old_path()), "old program");
  EXPECT_FALSE(fs::exists(*up.new_path()));
  // SetUp gives the new program no mode of its own, so this checks that the installed file ends up
  // runnable.
  EXPECT_EQ(fs::status(inst.executable).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(SwapIn, FailingRenamesRollBack) {
  struct Case {
    const char* name;
    // Numbers of the rename calls that fail, counted from 1. Call 1 moves the running program
    // aside, call 2 moves the new one in, and call 3 happens only if 2 failed and takes the old
    // program back. So {2, 3} breaks the swap and its undoing.
    std::set<int> failing;
    std::string err;
    std::string exe_content;
  };
  const Case cases[] = {
      {"running program cannot be renamed", {1}, "rename_self", "old program"},
      {"new one cannot be moved in", {2}, "rename_new", "old program"},
      {"and the way back fails too", {2, 3}, "rollback_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are put back for each case, and the counter returns to 0 so that the numbers in
    // failing refer to this swap alone.
    write_file(inst.executable, "old program");
    fs::remove(*up.old_path());
    write_file(*up.new_path(), "new program");
    sys->renames = 0;
    sys->failing_renames = c.failing;
    const Outcome r = up.swap_in();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->err, c.err);
    // With both the swap and its undoing failed, nothing is at the executable's path. The error
    // therefore has to name where the old program is now and where it belongs. exe_content is not
    // used for this case.
    if (c.err == "rollback_failed") {
      EXPECT_EQ(r.error->old_path, up.old_path()->string());
      EXPECT_EQ(r.error->expect, inst.executable.string());
      EXPECT_EQ(read_file(*up.old_path()), "old program") << "the old program waits under its side name";
    } else {
      EXPECT_EQ(read_file(inst.executable), c.exe_content);
      EXPECT_EQ(read_file(*up.new_path()), "new program");
    }
  }
  // With renames working again, the missing new file is the only thing left that can cause the
  // refusal.
  sys->failing_renames.clear();
  fs::remove(*up.new_path());
  EXPECT_EQ(up.swap_in().error->err, "nonew");
}

TEST(DetachedStart, TheNewProgramRunsOnItsOwnWithTheGivenEnvironment) {
  TempDir dir;
  const fs::path prog = dir / "prog";
  // The script reports its arguments, folder and environment into the file named by its first
  // argument. ${NAME-unset} prints unset only if the variable does not exist at all, so an empty
  // LD_LIBRARY_PATH would be noticed too.
  write_script(prog,
               "sleep 0.2; { echo \"args:$*\"; echo \"cwd:$(pwd)\"; echo "
               "\"env:${KEEP-unset}:${LD_LIBRARY_PATH-unset}\"; "
               "ls /proc/self/fd | wc -l; } > \"$1\"");
  // Variables that steer the dynamic loader are dropped, since a started program would otherwise
  // load libraries from the places they name. The others stay in their order.
  const auto env = helper_environment(
      {"KEEP=yes", "LD_LIBRARY_PATH=/x", "DYLD_INSERT_LIBRARIES=/y", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(env, (std::vector<std::string>{"KEEP=yes", "PATH=/usr/bin:/bin"}));
  const auto err = host_system()->start_detached(
      {.argv = {prog.string(), (dir / "out").string()}, .working_dir = "/", .environment = env});
  ASSERT_FALSE(err) << *err;
  ASSERT_TRUE(appears(dir / "out"));
  // The shell creates the output file before the commands inside the braces write to it, so the
  // file can exist while still empty. The pause gives them time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string out = read_file(dir / "out");
  EXPECT_NE(out.find("args:" + (dir / "out").string()), std::string::npos) << out;
  EXPECT_NE(out.find("cwd:/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env:yes:unset"), std::string::npos) << out;
  // A program that cannot be started is reported to the caller as an error text, not lost in the
  // detached child.
  EXPECT_TRUE(host_system()->start_detached({.argv = {(dir / "missing").string()}}).has_value());
}

TEST(RunTool, OutputExitCodeTimeOutAndStartFailure) {
  auto sys = host_system();
  const ToolResult ok = sys->run_tool({"/bin/sh", "-c", "echo out; echo err >&2; printf '\\377'; exit 3"},
                                      std::chrono::seconds(10));
  EXPECT_EQ(ok.code, 3);
  // Both output streams end up in one text, in the order written. The byte 0xFF is not valid UTF-8
  // and is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ok.output, "out\nerr\n\xEF\xBF\xBD");
  const ToolResult slow = sys->run_tool({"/bin/sh", "-c", "sleep 30"}, std::chrono::seconds(1));
  // Negative codes cannot be confused with a tool's own exit code, which lies between 0 and 255:
  // -2 stands for the time limit and -1 for a tool that did not start.
  EXPECT_EQ(slow.code, -2);
  EXPECT_EQ(slow.output, "timeout");
  EXPECT_EQ(sys->run_tool({"/no/such/tool"}, std::chrono::seconds(1)).code, -1);
}

// ---------------------------------------------------------------------------
// macOS staging with stand-in tools: ditto unpacks a "zip" that names a
// folder to copy, codesign checks a team file in the bundle.

struct StageBundle : ::testing::Test {
  TempDir dir;
  ToolPaths tools;
  std::shared_ptr<SimSystem> sys;
  Installation inst = packaged_install(dir / "root", Platform::macos);
  // A pointer, because the Updater can be built only once SetUp has filled in the tool paths and
  // created sys from them.
  std::unique_ptr<Updater> up;

  void SetUp() override {
    const fs::path bin = dir / "tools";
    // The text of the zip is read as a folder name and that folder's contents are copied to the
    // target. Unexpected options end with 9, so a changed command line makes staging fail. A
    // payload folder that does not exist makes cp fail, which is how the unzip case is produced.
    write_script(bin / "ditto",
                 "[ \"$1\" = -x ] && [ \"$2\" = -k ] || exit 9\n"
                 "src=$(cat \"$3\") || exit 1\ncp -R \"$src\"/. \"$4\"/");
    // With -d it prints a requirement naming TEAMA. With --verify it insists that this text comes
    // back in the fourth argument, so the requirement has to be read before the check and handed
    // on. The bundle in the fifth argument passes only if its Contents/team says TEAMA.
    write_script(
        bin / "codesign",
        "if [ \"$1\" = -d ]; then echo 'Executable=x' >&2; "
        "echo 'designated => anchor apple generic and certificate leaf[subject.OU] = TEAMA'; exit 0; fi\n"
        "[ \"$1 $2 $3\" = '--verify --deep --strict' ] || exit 9\n"
        "case \"$4\" in *TEAMA*) ;; *) exit 9;; esac\n"
        "[ \"$(cat \"$5/Contents/team\" 2>/dev/null)\" = TEAMA ] || { echo \"$5: invalid signature\"; exit "
        "1; }");
    // The log lies beside the script itself, found through $0, so tests can read it from the tools
    // folder.
    write_script(bin / "xattr", "echo \"$@\" >> \"$(dirname \"$0\")/xattr.log\"");
    tools.ditto = (bin / "ditto").string();
    tools.codesign = (bin / "codesign").string();
    tools.xattr = (bin / "xattr").string();
    sys = std::make_shared<SimSystem>(tools);
    up = std::make_unique<Updater>(UpdaterOptions{.installation = inst, .system = sys});
  }

  // A package whose content is the folder payload.
  fs::path package(const std::string& name) {
    // The zip holds only the path of its payload folder. The payload may therefore be filled
    // before or after this call, as long as that happens before stage_bundle.
    const fs::path zip = dir / (name + ".zip");
    write_file(zip, (dir / name).string());
    fs::create_directories(dir / name);
    return zip;
  }
  void bundle(const std::string& payload, const std::string& app, const std::string& team = "TEAMA",
              bool executable = true) {
    const fs::path c = dir / payload / app / "Contents";
    // The name key comes before the executable key, so the reader has to pick the value by its key
    // and not take the first string.
    write_file(c / "Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>Q</string>"
               "<key>CFBundleExecutable</key><string>Quorvel1</string></dict></plist>");
    write_file(c / "MacOS" / "Quorvel1", "binary");
    if (executable) fs::permissions(c / "MacOS" / "Quorvel1", static_cast<fs::perms>(0755));
    // With an empty team no file is written, which the codesign script treats as an invalid
    // signature.
    if (!team.empty()) write_file(c / "team", team);
  }
};

TEST_F(StageBundle, AVerifiedBundleIsStagedAndUnquarantined) {
  const fs::path zip = package("good");
  bundle("good", "Quorvel1.app");
  const Outcome r = up->stage_bundle(zip);
  ASSERT_TRUE(r.ok) << r.error->err << " " << r.error->detail.value_or("");
  EXPECT_EQ(up->staged_app_path(), up->staging_dir() / "Quorvel1.app");
  // The whole log is compared: the mark is removed in a single call, and only from the staged
  // bundle.
  EXPECT_EQ(read_file(dir / "tools" / "xattr.log"),
            "-dr com.apple.quarantine " + (up->staging_dir() / "Quorvel1.app").string() + "\n");
}

TEST_F(StageBundle, RefusalsLeaveNothingStaged) {
  struct Case {
    const char* name;
    // A function, so that each package is built just before it is staged.
    std::function<fs::path()> make;
    std::string err;
  };
  // Two apps are refused like none at all, since nothing would say which one to install.
  const Case cases[] = {
      {"missing package", [&] { return dir / "none.zip"; }, "nonew"},
      {"unpack fails",
       [&] {
         write_file(dir / "bad.zip", (dir / "no such payload").string());
         return dir / "bad.zip";
       },
       "unzip"},
      {"two apps",
       [&] {
         auto z = package("two");
         bundle("two", "A.app");
         bundle("two", "B.app");
         return z;
       },
       "noapp"},
      {"no app",
       [&] {
         auto z = package("empty");
         write_file(dir / "empty" / "readme", "x");
         return z;
       },
       "noapp"},
      {"no plist",
       [&] {
         auto z = package("noplist");
         bundle("noplist", "Q.app");
         fs::remove(dir / "noplist/Q.app/Contents/Info.plist");
         return z;
       },
       "noplist"},
      {"not executable",
       [&] {
         auto z = package("noexec");
         bundle("noexec", "Q.app", "TEAMA", false);
         return z;
       },
       "noexec"},
      {"another signer",
       [&] {
         auto z = package("other");
         bundle("other", "Q.app", "TEAMB");
         return z;
       },
       "badsig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = c.make();
    const Outcome r = up->stage_bundle(zip);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->err, c.err);
    EXPECT_FALSE(up->staged_app_path());
    // The remaining refusals come after a package was found, and whatever was unpacked by then has
    // to be removed again.
    if (c.err != "nonew") {
      EXPECT_FALSE(fs::exists(up->staging_dir()));
    }
  }
  // The log is shared by all the cases, so its absence shows that the mark is not touched before
  // the signature check, the last refusal in the table, has passed.
  EXPECT_FALSE(fs::exists(dir / "tools" / "xattr.log")) << "a refused bundle keeps its quarantine mark";
}

TEST_F(StageBundle, ASignatureCheckThatTimesOutIsRefused) {
  const fs::path zip = package("good");
  bundle("good", "Quorvel1.app");
  // Only the verification gets a made-up answer. For other calls nullopt lets the scripts in the
  // tools folder run, so unpacking still works and the refusal comes from the time-out.
  sys->tool_answer = [](const std::vector<std::string>& argv) -> std::optional<ToolResult> {
    if (argv.size() > 1 && argv[1] == "--verify") return ToolResult{-2, "timeout"};
    return std::nullopt;
  };
  const Outcome r = up->stage_bundle(zip);
  EXPECT_EQ(r.error, (UpdateError{.err = "badsig", .detail = "timeout"}));
  EXPECT_FALSE(up->staged_app_path());
}

TEST_F(StageBundle, TheHelperIsWrittenAndStartedDetached) {
  EXPECT_EQ(up->apply_staged_bundle().error->err, "nonew") << "nothing staged";
  bundle("good", "Quorvel1.app");
  const fs::path zip = package("good");
  ASSERT_TRUE(up->stage_bundle(zip).ok);
  ASSERT_TRUE(up->apply_staged_bundle().ok);
  const fs::path script = up->update_dir() / "apply.sh";
  EXPECT_EQ(read_file(script), apply_script_text(tools));
  EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));
  ASSERT_EQ(sys->starts.size(), 1u);
  const DetachedStart& s = sys->starts[0];
  // The script reads its arguments by position, and ApplyScript::argv passes them in the same
  // order: process id to wait for, installed bundle, staged bundle, package, staging folder, log.
  // A change to the order has to be made in both places and in the script.
  EXPECT_EQ(s.argv, (std::vector<std::string>{tools.sh, script.string(), std::to_string(::getpid()),
                                              up->app_bundle_path()->string(),
                                              up->staged_app_path()->string(), up->new_path()->string(),
                                              up->staging_dir().string(), up->apply_log_path().string()}));
  EXPECT_EQ(s.working_dir, fs::path("/"));
  // The helper has to outlive the program that starts it, because it replaces the bundle only
  // after that program has ended.
  EXPECT_TRUE(s.new_session);
  ASSERT_TRUE(s.environment);
  // rfind with position 0 tests for a prefix: it returns 0 only if the entry begins with the name.
  for (const auto& e : *s.environment) EXPECT_NE(e.rfind("LD_LIBRARY_PATH=", 0), 0u);
}

TEST(RevealInFinder, SelectsElseOpensTheFolder) {
  auto sys = std::make_shared<SimSystem>();
  TempDir dir;
  const Updater up({.installation = packaged_install(dir.path(), Platform::macos), .system = sys});
  // Selecting with -R fails here while a plain open succeeds, so the last recorded call has to be
  // the fallback that opens the parent folder /a of /a/b.app.
  sys->tool_answer = [](const std::vector<std::string>& argv) -> std::optional<ToolResult> {
    return ToolResult{argv[1] == "-R" ? 1 : 0, ""};
  };
  EXPECT_TRUE(up.reveal_in_finder(fs::path("/a/b.app")).ok);
  EXPECT_EQ(sys->tool_calls.back(), (std::vector<std::string>{"/usr/bin/open", "/a"}));
  EXPECT_EQ(up.reveal_in_finder(std::nullopt).error->err, "nonew");
  // Now both ways fail, and only then is an error returned.
  sys->tool_answer = [](const std::vector<std::string>&) -> std::optional<ToolResult> {
    return ToolResult{1, "no"};
  };
  EXPECT_EQ(up.reveal_in_finder(fs::path("/a/b.app")).error->err, "helper");
}

TEST(BundleTexts, PlistAndRequirement) {
  // The value has to belong to the right key: a plist with only CFBundleName gives nothing, and
  // neither does the binary format, which starts with bplist00. For the requirement, the rest of
  // the line after "designated => " is returned and the line before it is skipped.
  EXPECT_EQ(
      plist_bundle_executable("<plist><dict><key>CFBundleExecutable</key><string>Q1</string></dict></plist>"),
      "Q1");
  EXPECT_FALSE(
      plist_bundle_executable("<plist><dict><key>CFBundleName</key><string>Q1</string></dict></plist>"));
  EXPECT_FALSE(plist_bundle_executable("bplist00\x01\x02"));
  EXPECT_EQ(
      parse_designated_requirement("Executable=/A\ndesignated => identifier q and anchor apple generic\n"),
      "identifier q and anchor apple generic");
  EXPECT_FALSE(parse_designated_requirement("code object is not signed at all"));
}

// ---------------------------------------------------------------------------
// The helper script, run for real under /bin/sh.

struct ApplyScript : ::testing::Test {
  TempDir dir;
  fs::path app = dir / "Applications" / "Quorvel1.app";
  fs::path stage = dir / "update" / "staging";
  fs::path fresh = stage / "Quorvel1.app";
  fs::path zip = dir / "update" / "Quorvel1-update.zip";
  fs::path log = dir / "update" / "apply.log";
  fs::path script = dir / "update" / "apply.sh";
  fs::path calls = dir / "calls.log";
  ToolPaths tools;
  // Shell text that the ditto and open scripts run after logging their call. Tests change it
  // before run(), because write_tools() puts it into the files.
  std::string ditto_body = "cp -R \"$1\" \"$2\"";
  std::string open_body = "exit 0";
  // This is the whole environment of the script. Five tries keep the wait for a living process
  // short.
  std::vector<std::string> env = {"QUORVEL1_UPDATE_WAIT_TRIES=5", "PATH=/usr/bin:/bin"};

  void SetUp() override {
    make_app(app, "old");
    make_app(fresh, "new");
    write_file(zip, "zip");
  }
  // The executable is itself a script that logs started-old or started-new when run. version_at
  // reads its text, so a test can tell which version is in place without starting it.
  void make_app(const fs::path& p, const std::string& version, bool with_exe = true) {
    write_file(p / "Contents" / "Info.plist", "plist");
    fs::create_directories(p / "Contents" / "MacOS");
    if (with_exe)
      write_script(p / "Contents" / "MacOS" / "Quorvel1",
                   "echo started-" + version + " >> \"" + calls.string() + "\"");
  }
  void write_tools() {
    const fs::path bin = dir / "bin";
    // The call is logged before the body runs, so a tool that fails or hangs still leaves its
    // trace.
    write_script(bin / "ditto", "echo ditto \"$@\" >> \"" + calls.string() + "\"\n" + ditto_body);
    write_script(bin / "open", "echo open \"$@\" >> \"" + calls.string() + "\"\n" + open_body);
    write_script(bin / "xattr", "echo xattr \"$@\" >> \"" + calls.string() + "\"");
    tools.ditto = (bin / "ditto").string();
    tools.open = (bin / "open").string();
    tools.xattr = (bin / "xattr").string();
    // Written last, because the script text contains the tool paths set just above.
    write_file(script, apply_script_text(tools));
  }
  // A process id that no longer exists.
  static long gone_pid() {
    // The child ends at once and is then reaped. Without the wait it would remain as a zombie,
    // whose id still counts as existing.
    const pid_t p = ::fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
  }
  std::vector<std::string> argv(long parent, const fs::path& app_arg) const {
    return {"/bin/sh",      script.string(), std::to_string(parent), app_arg.string(),
            fresh.string(), zip.string(),    stage.string(),         log.string()};
  }
  // Runs the script to its end; its exit code.
  int run(long parent, std::optional<fs::path> app_arg = std::nullopt) {
    write_tools();
    std::string cmd;
    // env -i clears the inherited environment, so only these entries reach the script. They are
    // not quoted and must not contain spaces or shell characters. The arguments below are in
    // single quotes, so a path may contain spaces but no single quote.
    for (const auto& e : env) cmd += e + " ";
    cmd = "env -i " + cmd;
    for (const auto& a : argv(parent, app_arg.value_or(app))) cmd += "'" + a + "' ";
    const int status = std::system(cmd.c_str());
    // -1 means that the shell was ended by a signal and there is no exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log_text() const { return fs::exists(log) ? read_file(log) : ""; }
  std::string version_at(const fs::path& p) const {
    const fs::path exe = p / "Contents" / "MacOS" / "Quorvel1";
    return fs::exists(exe) ? read_file(exe) : "";
  }
};

TEST_F(ApplyScript, SwapsCommitsAndOpensTheNewVersion) {
  EXPECT_EQ(run(gone_pid()), 0);
  EXPECT_NE(version_at(app).find("started-new"), std::string::npos);
  // Success removes everything the update needed: the old bundle kept aside, the staging folder,
  // the package and the lock. The lock lies beside the staging folder and not in it, so it has to
  // be removed separately.
  EXPECT_FALSE(fs::exists(app.string() + ".old"));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(stage.string() + ".lock"));
  EXPECT_NE(log_text().find("ok: " + app.string() + " 已换成新版"), std::string::npos);
  const std::string c = read_file(calls);
  EXPECT_NE(c.find("ditto " + fresh.string() + " " + app.string()), std::string::npos) << c;
  EXPECT_NE(c.find("xattr -dr com.apple.quarantine " + app.string()), std::string::npos) << c;
  EXPECT_NE(c.find("open -n " + app.string()), std::string::npos) << c;
  // Log lines carry the local time.
  EXPECT_TRUE(quorvel::testing::shaped_like(log_text().substr(0, 19), "9999-99-99 99:99:99"));
}

TEST_F(ApplyScript, NoLaunchAndOpenFallback) {
  env.push_back("QUORVEL1_UPDATE_NO_LAUNCH=1");
  EXPECT_EQ(run(gone_pid()), 0);
  EXPECT_NE(log_text().find("ok: 按要求不拉起新进程（探针）"), std::string::npos);
  // The other tools still log their calls, so the file exists; only the open call has to be
  // missing.
  EXPECT_EQ(read_file(calls).find("open"), std::string::npos);
}

TEST_F(ApplyScript, OpenFailingStartsTheExecutableDirectly) {
  open_body = "exit 1";
  EXPECT_EQ(run(gone_pid()), 0);
  EXPECT_NE(log_text().find("warn: open 没成功，直接 exec 兜底"), std::string::npos);
  EXPECT_NE(read_file(calls).find("started-new"), std::string::npos);
  // A shell replaced through exec runs no exit trap any more, so the lock has to be released
  // before the program is started.
  EXPECT_FALSE(fs::exists(stage.string() + ".lock"));
}

TEST_F(ApplyScript, RefusalsAndFailuresKeepTheOldBundle) {
  struct Case {
    const char* name;
    std::function<void(ApplyScript&)> setup;
    // Without a value, the script gets the path of the fixture's own bundle.
    std::optional<fs::path> app_arg;
    bool parent_alive;
    int code;
    std::string line;
  };
  // The exit code tells how far the script came: 4 for unsuitable paths, 5 for a lock already
  // held, 3 for a program that did not end, 6 for a failed move aside, 7 for a failed copy and 8
  // for a copy without its executable. Only 7 and 8 happen after the old bundle was moved.
  const Case cases[] = {
      {"relative app path",
       {},
       fs::path("Quorvel1.app"),
       false,
       4,
       "refuse: APP 不像个 .app 路径: Quorvel1.app"},
      {"app is no bundle", [](ApplyScript& t) { fs::remove_all(t.app / "Contents" / "MacOS"); }, std::nullopt,
       false, 4, " 不是 bundle"},
      {"new is no bundle", [](ApplyScript& t) { fs::remove_all(t.fresh / "Contents" / "MacOS"); },
       std::nullopt, false, 4, "refuse: 待装的 "},
      {"another helper", [](ApplyScript& t) { fs::create_directories(t.stage.string() + ".lock"); },
       std::nullopt, false, 5, "refuse: 已有另一个帮手在跑"},
      {"program still running", {}, std::nullopt, true, 3, "等满了还活着，什么都没动"},
      {"old bundle cannot be moved aside",
       [](ApplyScript& t) {
         // A mv first on PATH that refuses only to move the bundle itself.
         const fs::path stubs = t.dir / "stubs";
         write_script(stubs / "mv",
                      "if [ \"$1\" = '" + t.app.string() +
                          "' ]; then\n"
                          "  echo \"mv: cannot move '$1'\" >&2; exit 1\nfi\nexec /bin/mv \"$@\"");
         // Replaces the PATH entry instead of adding a second one. The change is undone from
         // plain_env before the next case.
         for (auto& e : t.env) {
           if (e.rfind("PATH=", 0) == 0) e = "PATH=" + stubs.string() + ":/usr/bin:/bin";
         }
       },
       std::nullopt, false, 6, "fail: mv " + app.string() + " -> " + app.string() + ".old 失败，原样退出"},
      {"copy fails", [](ApplyScript& t) { t.ditto_body = "mkdir -p \"$2/Contents\"; exit 1"; }, std::nullopt,
       false, 7, "fail: ditto 没成功，回滚"},
      {"no executable in the copy",
       [](ApplyScript& t) { fs::remove(t.fresh / "Contents" / "MacOS" / "Quorvel1"); }, std::nullopt, false,
       8, "里没有能执行的主程序，回滚"},
  };
  const std::vector<std::string> plain_env = env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = plain_env;
    // Log and lock lie in the update folder, so removing it also clears what the previous case
    // left, and log_text() shows this run alone.
    fs::remove_all(dir / "Applications");
    fs::remove_all(dir / "update");
    make_app(app, "old");
    make_app(fresh, "new");
    write_file(zip, "zip");
    ditto_body = "cp -R \"$1\" \"$2\"";
    if (c.setup) c.setup(*this);
    // Noted before the run, because a lock made by the setup belongs to the other helper and is
    // not expected to disappear.
    const bool lock_given = fs::exists(stage.string() + ".lock");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.parent_alive ? ::getpid() : gone_pid(), c.app_arg), c.code);
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    // The condition skips the case whose setup removed this folder and so has no version to read.
    if (fs::exists(app / "Contents" / "MacOS")) {
      EXPECT_NE(version_at(app).find("started-old"), std::string::npos) << "the old bundle stays in place";
    }
    EXPECT_FALSE(fs::exists(app.string() + ".old"));
    // Only a successful run removes the package, so after a failure it can be used again.
    EXPECT_TRUE(fs::exists(zip));
    if (!lock_given) {
      EXPECT_FALSE(fs::exists(stage.string() + ".lock"));
    }
    // If the first move fails, the old bundle never left its place, so there is nothing to roll
    // back and the log must not claim it.
    if (c.code == 6) {
      EXPECT_TRUE(fs::exists(app / "Contents" / "MacOS")) << "nothing was moved";
      EXPECT_EQ(log_text().find("rollback: "), std::string::npos);
    }
    if (c.code == 7 || c.code == 8) {
      EXPECT_NE(log_text().find("rollback: "), std::string::npos);
    }
    if (c.code == 3) {
      // The process waited for is the test itself, which stays alive. Five tries have to take at
      // least 900 ms, so the script must pause between them and not use them up at once.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    }
  }
}

TEST_F(ApplyScript, TermDuringTheCopyPutsTheOldBundleBack) {
  // Leaves half a bundle, then creates the marker and sleeps. Once the marker exists, the old
  // bundle has been moved aside and the copy is unfinished, which is the moment the signal has to
  // hit.
  ditto_body = "mkdir -p \"$2/Contents\"; echo partial > \"$2/Contents/half\"; touch \"" +
               (dir / "copying").string() + "\"; sleep 20";
  write_tools();
  std::vector<std::string> args = argv(gone_pid(), app);
  // execve wants arrays of pointers ending in null. They point into args and envs, so those
  // strings must not change before the call. Both are built before the fork, which leaves the
  // child only the execve.
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs = env;
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // run() returns only after the script has ended, so the script is started by hand here to have a
  // process id to signal.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/bin/sh", cargs.data(), cenv.data());
    ::_exit(127);
  }
  ASSERT_TRUE(appears(dir / "copying"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The script has to end through its own exit. Being killed by the signal would mean that nothing
  // was cleaned up.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(version_at(app).find("started-old"), std::string::npos);
  // The half copy has to go before the old bundle returns: mv to an existing folder would put the
  // bundle inside it instead of in its place.
  EXPECT_FALSE(fs::exists(app / "Contents" / "half"));
  EXPECT_FALSE(fs::exists(app.string() + ".old"));
  EXPECT_NE(log_text().find("rollback: 已把 " + app.string() + ".old 搬回 " + app.string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(stage.string() + ".lock"));
  EXPECT_TRUE(fs::exists(fresh)) << "the staged bundle stays for the next try";
}

}  // namespace
}  // namespace quorvel::updater

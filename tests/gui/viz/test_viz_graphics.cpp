// The window's graphics actions in a real window: what a failed or working
// graphics probe does per system and start-up render mode, the failures
// before the probe, the Render mode menu, the diagnostics report with its two
// writes, and the 3-D library that does not open. The tab is a recording
// stand-in here; the same actions on the real tab run in test_viz_tab.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "gui/render_config.h"
#include "gui/viz/viz_graphics.h"
#include "gui/viz/viz_loader.h"
#include "tests/foundation/settings_faults.h"
#include "tests/gui/viz/report_rows.h"
#include "tests/gui/window_fixture.h"
#include "workspace/http_server.h"

namespace quorvel::viz {
namespace {
namespace fs = std::filesystem;
namespace rc = gui::render_config;
using nlohmann::ordered_json;

// Runs the graphics actions in a real main window against this recording tab. make() sets the
// start-up mode, the settings file and its fixed clock, builds the window and creates VizGraphics
// over the shared link. A test then reports a probe or a load failure directly, or picks a menu
// action, and compares overlays, panels, boxes, log text and the settings file read back from
// disk. make() comes before a test writes store.file, since it chooses that path. The tab only
// keeps the GPU report's callback, so the test decides when the report arrives.
struct FakeTab : GraphicsTab {
  std::string origin_text = "http://127.0.0.1:9";
  std::vector<std::string> console;
  std::vector<std::pair<std::string, std::string>> overlays;
  std::vector<std::string> panels;
  std::function<void(const std::string&)> gpu_done;
  std::string origin() const override { return origin_text; }
  std::string user_agent() const override { return "Mozilla/5.0 QtWebEngine/5.15 Chrome/87"; }
  std::vector<std::string> console_lines() const override { return console; }
  void capture_gpu_report(std::function<void(const std::string&)> done) override {
    gpu_done = std::move(done);
  }
  void show_gl_error(const std::string& t, const std::string& b) override { overlays.emplace_back(t, b); }
  void show_fail_panel(const std::string& text) override { panels.push_back(text); }
};

// A file that is missing or cannot be opened gives an empty string, not an error. Binary mode
// keeps the bytes as they are for exact comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GraphicsTest : public testing::WindowTest {
 protected:
  // The environment variable is removed so that a value from the developer's shell cannot override
  // the modes under test. The start-up mode is one value for the whole process, so it is saved
  // here and put back in TearDown.
  void SetUp() override {
    WindowTest::SetUp();
    ::unsetenv("QUORVEL1_GL");
    saved_gl = gui::startup_gl();
  }
  void TearDown() override {
    graphics.reset();
    gui::startup_gl() = saved_gl;
    ::unsetenv("QUORVEL1_GL");
    WindowTest::TearDown();
  }

  // A window whose graphics actions keep their settings in `data` and follow
  // the rules of macOS or of the other systems.
  void make(bool mac, const std::string& startup_mode, fs::path data = {}) {
    // The second member tells where the mode came from; the diagnostics print it beside the mode,
    // as in "software / 来源 file".
    gui::startup_gl() = {startup_mode, "file"};
    restarts = 0;
    store.file = (data.empty() ? dir.path() : data) / "render_config.json";
    store.mac = mac;
    // Fixed date and time, so whatever is written with them is the same in each run.
    store.today = [] { return std::string("2026-01-02"); };
    store.now = [] { return std::string("2026-01-02T03:04:05"); };
    auto o = options();
    // Nothing is launched: the comma expression counts the attempt and then returns true, so the
    // window believes that the new process has started.
    o.start_detached = [this](const QString&, const QStringList&) { return ++restarts, true; };
    make_window(std::move(o));
    link->tab = tab;
    graphics = std::make_unique<VizGraphics>(*window, link, store);
  }
  // Reads the file from disk on each call, so the tests see what was really saved and not a value
  // held in memory.
  ordered_json file() const { return rc::read_file(store); }
  std::string t(const std::string& key, const ordered_json& named = nullptr) const {
    return window->_(key, nullptr, named);
  }
  // The kinds of the boxes asked so far: "warning", "information" or "question".
  std::vector<std::string> box_kinds() const {
    std::vector<std::string> out;
    // Any icon other than warning and information is listed as a question.
    for (const auto& a : prompter->asked) {
      const auto icon = a.question.icon;
      out.push_back(icon == gui::Question::Icon::warning       ? "warning"
                    : icon == gui::Question::Icon::information ? "information"
                                                               : "question");
    }
    return out;
  }

  rc::Store store;
  std::shared_ptr<GraphicsLink> link = std::make_shared<GraphicsLink>();
  std::shared_ptr<FakeTab> tab = std::make_shared<FakeTab>();
  std::unique_ptr<VizGraphics> graphics;
  gui::StartupGl saved_gl;
  int restarts = 0;
};

// --- a failed probe, per system and start-up mode

TEST_F(GraphicsTest, FailedProbeDecisionTable) {
  using V = std::vector<std::string>;
  // On Linux, auto switches to software, sets the failure count back to 0 and offers a restart.
  // Where there is no other mode to try, the count goes up instead: 0 becomes 1 and 1 becomes 2
  // with a box, while 2 becomes 3 with the overlay alone, so a user is not stopped by a box at
  // every start.
  struct Case {
    const char* name;
    bool mac;
    const char* startup;
    int fails_before;
    bool writable;
    int answer;  // the question's button: 0 Yes, -1 closed
    const char* body_key;
    V boxes;
    const char* mode_after;  // "" when the file holds no mode
    int fails_after;
    int restarts;
  } cases[] = {
      {"linux auto: switch to software and offer the restart",
       false,
       "auto",
       0,
       true,
       0,
       "gl_err_body_switch",
       {"question"},
       "software",
       0,
       1},
      {"linux auto, restart declined",
       false,
       "auto",
       1,
       true,
       -1,
       "gl_err_body_switch",
       {"question"},
       "software",
       0,
       0},
      {"linux auto, read-only data directory",
       false,
       "auto",
       0,
       false,
       0,
       "gl_err_body_switch_nosave",
       {"warning"},
       "",
       0,
       0},
      {"linux software: stuck, first failure boxed",
       false,
       "software",
       0,
       true,
       0,
       "gl_err_body_stuck",
       {"warning"},
       "",
       1,
       0},
      {"linux desktop: second failure still boxed",
       false,
       "desktop",
       1,
       true,
       0,
       "gl_err_body_stuck",
       {"warning"},
       "",
       2,
       0},
      {"linux software: third failure only overlaid",
       false,
       "software",
       2,
       true,
       0,
       "gl_err_body_stuck",
       {},
       "",
       3,
       0},
      {"mac: first failure boxed", true, "auto", 0, true, 0, "gl_err_body_mac", {"warning"}, "", 1, 0},
      {"mac: third failure only overlaid", true, "auto", 2, true, 0, "gl_err_body_mac", {}, "", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unwritable data directory is played by one whose parent was never created. This also
    // works for a user whom permission bits would not stop, such as root.
    const fs::path data = c.writable ? dir.path() / c.name : dir.path() / "missing" / c.name;
    if (c.writable) fs::create_directories(data);
    make(c.mac, c.startup, data);
    // Written after make(), which sets the path. With a count of 0 the file is left out, so those
    // rows also cover a first start.
    if (c.fails_before) std::ofstream(store.file) << ordered_json{{"fails", c.fails_before}}.dump();
    // The fixture is shared by all rows, so the records of the row before are emptied here.
    prompter->asked.clear();
    prompter->buttons = {c.answer};
    tab->overlays.clear();
    out.clear();

    graphics->on_viz_gl_probe({{"ok", false}, {"why", "no-webgl"}, {"renderer", ""}});

    const std::string body = t(c.body_key, {{"mode", t(std::string("gl_mode_") + c.startup)}});
    ASSERT_EQ(1u, tab->overlays.size());
    EXPECT_EQ(t("gl_err_title"), tab->overlays[0].first);
    EXPECT_EQ(body, tab->overlays[0].second);
    EXPECT_EQ(c.boxes, box_kinds());
    if (!c.boxes.empty()) {
      // Only the beginning is compared, since the box may add text of its own after the body that
      // the overlay shows.
      EXPECT_TRUE(prompter->asked[0].text.startsWith(QString::fromStdString(body)));
    }
    const ordered_json f = file();
    // A missing mode reads as an empty string, so an empty mode_after demands that the file names
    // no mode at all.
    EXPECT_EQ(c.mode_after, f.value("mode", std::string()));
    if (*c.mode_after) {
      EXPECT_EQ("no-webgl", f.value("reason", std::string()));
    }
    // Without a writable directory there is no file to hold a count.
    if (c.writable) {
      EXPECT_EQ(c.fails_after, f.value("fails", 0));
    }
    if (c.writable) {
      EXPECT_EQ(false, f.value("gl_ok", true));
    }
    EXPECT_EQ(c.restarts, restarts);
    EXPECT_TRUE(window->act_gl_diag->isVisible());
    EXPECT_TRUE(out.contains(t("log_gl_unavailable", {{"why", "no-webgl"}})));
    ASSERT_TRUE(tab->gpu_done) << "the GPU report is asked for";
    // The report arrives later through the callback and is cut to GPU_REPORT_KEEP characters; 5000
    // is more than is kept.
    tab->gpu_done(std::string(5000, 'g'));
    EXPECT_EQ(GPU_REPORT_KEEP, graphics->_gpu_report.size());
    // Cleared so that the next row's assertion can be met only by a fresh request for the report.
    tab->gpu_done = nullptr;

    // One report per run: a later probe or failure changes nothing.
    const std::string before = slurp(store.file);
    graphics->on_viz_gl_probe({{"ok", false}, {"why", "again"}});
    graphics->on_viz_load_failed("load", "x");
    EXPECT_EQ(1u, tab->overlays.size());
    EXPECT_TRUE(tab->panels.empty());
    // Identical bytes also rule out a second increase of the failure count.
    EXPECT_EQ(before, slurp(store.file));
  }
}

TEST_F(GraphicsTest, WorkingProbeResetsTheCountsAndNamesASoftwareRenderer) {
  struct Case {
    const char* renderer;
    bool software_line;
  } cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renderer);
    make(false, "auto");
    // Starts with two counted failures and a stored load failure, so both have something to be
    // cleared.
    std::ofstream(store.file) << R"({"mode": "auto", "fails": 2, "load_fail": {"kind": "load"}})";
    out.clear();
    graphics->on_viz_gl_probe({{"ok", true}, {"why", ""}, {"renderer", c.renderer}});
    const ordered_json f = file();
    // The default of -1 makes a missing key fail: the count must be present as 0, while load_fail
    // must be gone altogether.
    EXPECT_EQ(0, f.value("fails", -1));
    EXPECT_FALSE(f.contains("load_fail"));
    EXPECT_EQ(c.renderer, f.value("renderer", std::string()));
    EXPECT_TRUE(f.value("gl_ok", false));
    // Compared both ways: the software renderer must be named in the log, and a hardware one must
    // not cause that line.
    EXPECT_EQ(c.software_line, out.contains(t("log_gl_software_active")));
    EXPECT_TRUE(tab->overlays.empty());
    EXPECT_TRUE(prompter->asked.empty());
    EXPECT_FALSE(window->act_gl_diag->isVisible());
  }
}

// --- failures before the probe

TEST_F(GraphicsTest, LoadFailureKindsShowTheirPanelAndKeepTheMode) {
  // An unknown kind is shown with the timeout's texts, so the panel is never empty, but the file
  // stores the kind as it was given.
  struct Case {
    const char* kind;
    const char* detail;
    const char *log, *title, *body;
  } cases[] = {
      {"load", "http://127.0.0.1:5/index.html", "log_viz_page_load_failed", "viz_fail_title_load",
       "viz_fail_body_load"},
      {"render-process", "崩溃 (status=2, exit_code=11)", "log_viz_render_process_gone", "viz_fail_title_rp",
       "viz_fail_body_rp"},
      {"timeout", "20s", "log_viz_probe_timeout", "viz_fail_title_timeout", "viz_fail_body_timeout"},
      {"something-else", "20s", "log_viz_probe_timeout", "viz_fail_title_timeout", "viz_fail_body_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // One object handles only its first report, so each row needs a new VizGraphics.
    make(false, "auto");
    std::ofstream(store.file) << R"({"mode": "auto"})";
    tab->panels.clear();
    out.clear();
    graphics->on_viz_load_failed(c.kind, c.detail);
    ASSERT_EQ(1u, tab->panels.size());
    // The panel is one text of four parts in a fixed order with blank lines between them, ending
    // with the technical detail.
    EXPECT_EQ(t(c.title) + "\n\n" + t(c.body) + "\n\n" + t("viz_fail_next") + "\n\n" +
                  t("viz_fail_detail", {{"detail", c.detail}}),
              tab->panels[0]);
    EXPECT_TRUE(out.contains(t(c.log, {{"detail", c.detail}})));
    const ordered_json f = file();
    // A failure before the probe is recorded beside the mode and leaves it alone, in contrast to a
    // failed probe under auto.
    EXPECT_EQ("auto", f.value("mode", std::string()));
    EXPECT_EQ(c.kind, f["load_fail"].value("kind", std::string()));
    EXPECT_EQ(c.detail, f["load_fail"].value("detail", std::string()));
    EXPECT_TRUE(window->act_gl_diag->isVisible());
    EXPECT_TRUE(prompter->asked.empty());
    graphics->on_viz_gl_probe({{"ok", false}, {"why", "late"}});
    EXPECT_TRUE(tab->overlays.empty()) << "a probe after a failure changes nothing";
  }
}

// --- the Render mode menu

TEST_F(GraphicsTest, SetRenderModeTable) {
  using V = std::vector<std::string>;
  // stored is what the settings file says and startup is what this run uses; the two can differ.
  // Choosing the mode in force asks nothing. Another choice is saved before the restart is
  // offered, so declining keeps it for the next start. If it cannot be saved, the tick goes back
  // to auto.
  struct Case {
    const char* name;
    const char* startup;
    const char* stored;  // "" for no file
    const char* env;     // QUORVEL1_GL, "" unset
    const char* chosen;
    bool writable;
    int answer;
    V boxes;
    const char* stored_after;
    bool auto_checked, software_checked;
    int restarts;
  } cases[] = {
      {"the mode in force again: nothing asked",
       "auto",
       "auto",
       "",
       "auto",
       true,
       0,
       {},
       "auto",
       true,
       false,
       0},
      {"another mode, restart accepted",
       "auto",
       "",
       "",
       "software",
       true,
       0,
       {"question"},
       "software",
       false,
       true,
       1},
      {"back to auto, restart declined",
       "software",
       "software",
       "",
       "auto",
       true,
       -1,
       {"question"},
       "auto",
       true,
       false,
       0},
      {"read-only data directory", "auto", "", "", "software", false, 0, {"warning"}, "", true, false, 0},
      {"the environment wins",
       "software",
       "software",
       "software",
       "auto",
       true,
       0,
       {"information"},
       "auto",
       false,
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = c.writable ? dir.path() / c.name : dir.path() / "missing" / c.name;
    if (c.writable) fs::create_directories(data);
    // The variable is set or removed for every row, so a value from one row cannot reach the next.
    if (*c.env)
      ::setenv("QUORVEL1_GL", c.env, 1);
    else
      ::unsetenv("QUORVEL1_GL");
    make(false, c.startup, data);
    if (*c.stored) std::ofstream(store.file) << ordered_json{{"mode", c.stored}}.dump();
    prompter->asked.clear();
    prompter->buttons = {c.answer};
    graphics->set_render_mode(c.chosen);
    EXPECT_EQ(c.boxes, box_kinds());
    if (c.boxes == V{"question"}) {
      // The question names the newly chosen mode, not the one still in force.
      EXPECT_TRUE(prompter->asked[0].text.startsWith(
          window->q_("gl_mode_changed", nullptr, {{"mode", t(std::string("gl_mode_") + c.chosen)}})));
    }
    if (c.boxes == V{"information"}) {
      EXPECT_EQ(window->q_("gl_mode_env_wins", nullptr, {{"var", "QUORVEL1_GL"}}), prompter->asked[0].text);
    }
    if (c.boxes == V{"warning"}) {
      EXPECT_EQ(window->q_("gl_mode_save_failed"), prompter->asked[0].text);
    }
    EXPECT_EQ(c.stored_after, file().value("mode", std::string()));
    // The ticks follow the stored mode, except where the environment decides: there the file says
    // auto while software stays ticked, because that is what the next start will use.
    EXPECT_EQ(c.auto_checked, window->act_gl_auto->isChecked());
    EXPECT_EQ(c.software_checked, window->act_gl_software->isChecked());
    EXPECT_EQ(c.restarts, restarts);
  }
}

TEST_F(GraphicsTest, MenuTitleNamesAModeWithoutAnEntry) {
  make(false, "auto");
  // The file changes behind the window's back, so the menu must be brought up to date by hand.
  std::ofstream(store.file) << R"({"mode": "desktop"})";
  graphics->sync_gl_menu();
  EXPECT_EQ(window->q_("menu_gl") + window->q_("menu_gl_other", nullptr, {{"mode", t("gl_mode_desktop")}}),
            window->menu_gl->title());
  EXPECT_FALSE(window->act_gl_auto->isChecked());
  EXPECT_FALSE(window->act_gl_software->isChecked());
}

// --- the diagnostics

using testing::row_value;

TEST_F(GraphicsTest, DiagnosticsReportRowsAndBothWrites) {
  make(false, "software");
  const fs::path web = dir.path() / "web";
  fs::create_directories(web);
  // The size is known, so the self-test row can be compared in full: it has to report status 200
  // and 1234 bytes.
  std::ofstream(web / "index.html") << std::string(1234, 'x');
  // A real local server, because the report's self-test fetches the page over HTTP from the origin
  // that the tab names.
  workspace::AssetHttpServer server(web);
  server.start();
  tab->origin_text = server.origin();
  tab->console = {"[3D-console] [10:00:00] one (app.js:1)", "[3D-console] [10:00:01] two (app.js:2)"};
  // The same token is put into the cloud settings and into the log panel. The report has to mask
  // it in the log, which it can do only by knowing it from the settings.
  const std::string token(64, 'a');
  std::ofstream(dir.path() / "cloud_config.json")
      << ordered_json{{"base_url", "https://cloud.example"}, {"token", token}, {"username", "ann"}}.dump();
  // The report quotes this file as it stands, so the spacing used here appears again in the
  // expected text below.
  std::ofstream(store.file) << R"({"mode": "software", "fails": 1})";
  for (int i = 1; i <= 50; ++i) window->log_area->appendPlainText(QString("log line %1").arg(i));
  window->log_area->appendPlainText(QString::fromStdString("sent token " + token));
  // Set directly, since no probe fails in this test and so nothing asks the tab for the report.
  graphics->_gpu_report = "Graphics Feature Status\nWebGL: Hardware accelerated";
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  graphics->copy_gl_diagnostics();

  const std::string file_text = slurp(graphics->diagnostics_file());
  ASSERT_EQ(1u, prompter->clipboard.size());
  EXPECT_EQ(file_text, prompter->clipboard[0].toStdString()) << "the file and the clipboard carry one text";
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(window->q_("gl_diag_done", nullptr, {{"path", graphics->diagnostics_file().string()}}),
            prompter->asked[0].text);

  // Rows with a value that the test controls or can predict; each value is compared in full.
  struct Row {
    const char* label;
    std::string value;
  } rows[] = {
      {"打包运行", "False"},
      {"解包目录", "(源码运行)"},
      {"数据目录", dir.path().string()},
      {"回零参数", "[0, 0, 0, 0, 0, 0]"},
      {"默认位置角度", "[180, 90, 83, 30, 110, 30]"},
      {"渲染模式(本次启动)", "software / 来源 file"},
      {"渲染模式(配置里)", "software"},
      {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
      {"QUORVEL1_GL", "(未设置)"},
      {"回环地址", server.origin()},
      {"回环自测", "HTTP 200，1234 字节"},
      {"UA(含 Chromium 版本)", "Mozilla/5.0 QtWebEngine/5.15 Chrome/87"},
      {"远程会话", "(取不到)"},
  };
  // The fallback text makes a missing row show up in the failure message as such, distinct from a
  // row with an empty value.
  for (const Row& r : rows) EXPECT_EQ(r.value, row_value(file_text, r.label).value_or("(no row)")) << r.label;
  // Presence is all that is checked, because the value depends on where Qt is installed.
  EXPECT_TRUE(row_value(file_text, "QtWebEngineProcess")) << file_text;
  EXPECT_NE(std::string::npos,
            file_text.find("---- render_config.json ----\n{\"mode\": \"software\", \"fails\": 1}\n"));
  EXPECT_NE(std::string::npos,
            file_text.find("---- chrome://gpu（Chromium 自己的说法）----\nGraphics Feature Status"));
  EXPECT_NE(std::string::npos, file_text.find("---- 3D 页 console（最近 2 条，最多留 200）----\n"
                                              "[3D-console] [10:00:00] one (app.js:1)\n"));
  // The log panel's last 40 lines: 12 to 50 and the token line.
  EXPECT_EQ(std::string::npos, file_text.find("log line 11\n"));
  EXPECT_NE(std::string::npos, file_text.find("---- 日志面板最后 40 行 ----\nlog line 12\n"));
  EXPECT_NE(std::string::npos, file_text.find("---- Qt 侧的 GL 上下文（绕开 Chromium 直接问驱动）----\n"));
  EXPECT_NE(std::string::npos, file_text.find("Qt GL 模块"));
  // Neither the cloud token nor the cloud settings' contents.
  EXPECT_EQ(std::string::npos, file_text.find(token));
  EXPECT_EQ(std::string::npos, file_text.find("cloud.example"));
  EXPECT_NE(std::string::npos, file_text.find("sent token ***"));
  server.stop();
}

TEST_F(GraphicsTest, DiagnosticsWithoutATabOrAWritableFolderOrALiveOrigin) {
  // No tab: the rows say so and the self-test is left out.
  make(false, "auto");
  // An empty link stands for a tab that has not been built yet.
  link->tab.reset();
  graphics->copy_gl_diagnostics();
  const std::string no_tab = slurp(graphics->diagnostics_file());
  EXPECT_EQ("(3D 页还没建)", row_value(no_tab, "回环地址").value_or(""));
  // The row is absent altogether: without an origin there is nothing to fetch, and a failure line
  // would mislead.
  EXPECT_FALSE(row_value(no_tab, "回环自测"));
  EXPECT_EQ("(3D 页还没建，取不到)", row_value(no_tab, "UA(含 Chromium 版本)").value_or(""));
  EXPECT_NE(std::string::npos, no_tab.find("（最近 0 条，最多留 200）----\n(一条都没有)\n"));
  EXPECT_NE(std::string::npos, no_tab.find("---- render_config.json ----\n(读不到："));

  // A read-only data directory: the clipboard still gets the report, the box
  // says no file was written.
  window.reset();
  graphics.reset();
  prompter->asked.clear();
  prompter->clipboard.clear();
  make(false, "auto", dir.path() / "missing");
  link->tab = tab;
  // A free port has no listener, so the connection is refused and the self-test has to report a
  // failure.
  tab->origin_text = "http://127.0.0.1:" + std::to_string(testing::free_port());
  graphics->copy_gl_diagnostics();
  EXPECT_FALSE(fs::exists(graphics->diagnostics_file()));
  ASSERT_EQ(1u, prompter->clipboard.size());
  // In place of a path the box carries the text saying that no file was written.
  EXPECT_EQ(window->q_("gl_diag_done", nullptr, {{"path", t("gl_diag_nofile")}}), prompter->asked.at(0).text);
  // A dead origin: the failure's kind, then its text, each once.
  const auto self_test = row_value(prompter->clipboard[0].toStdString(), "回环自测").value_or("");
  EXPECT_EQ("★ 失败：Connection: could not connect to the address", self_test);
}

TEST_F(GraphicsTest, DiagnosticsSurviveUnusableSettingsFiles) {
  make(false, "auto");
  // A folder in place of the render settings, and cloud settings nested too
  // deeply to be walked for their secrets: the report is still made.
  const std::string token(64, 'b');
  // A folder of that name exists but cannot be read as a file, so the read fails with EISDIR and
  // not with a plain "not found".
  fs::create_directory(store.file);
  std::ofstream(dir.path() / "cloud_config.json")
      << "{\"token\": \"" << token << "\", \"x\": " << testing::nested_lists() << "}";
  graphics->copy_gl_diagnostics();
  ASSERT_EQ(1u, prompter->clipboard.size());
  const std::string report = prompter->clipboard[0].toStdString();
  // The reason is taken from strerror, since its wording differs between systems.
  EXPECT_NE(std::string::npos, report.find("---- render_config.json ----\n(读不到：" +
                                           std::string(std::strerror(EISDIR)) + ")"));
}

TEST(WebEngineProcessRow, FoundMissingAndUnsearchable) {
  testing::TempDir dir;
  const fs::path with = dir / "libexec", without = dir / "bin";
  fs::create_directories(with);
  fs::create_directories(without);
#ifdef _WIN32
  const char* name = "QtWebEngineProcess.exe";
#else
  const char* name = "QtWebEngineProcess";
#endif
  std::ofstream(with / name) << "x";
  // The first row has the program in its second folder, so the search must go on after a miss. An
  // empty list counts as not found. A folder name of 5000 characters exceeds what file systems
  // accept, so the lookup itself fails, and that must read differently from a search that found
  // nothing.
  struct Case {
    std::vector<fs::path> folders;
    std::string expected_prefix;
  } cases[] = {
      {{without, with}, (with / name).string()},
      {{without}, "★ 没找到"},
      {{}, "★ 没找到"},
      {{dir / std::string(5000, 'n')}, "查不了："},
  };
  for (const Case& c : cases)
    EXPECT_EQ(0u, webengine_process_row(c.folders).rfind(c.expected_prefix, 0)) << c.expected_prefix;
}

// --- the 3-D library that does not open

TEST_F(GraphicsTest, ALibraryThatDoesNotOpenIsTheTabsFailure) {
  auto o = options();
  // This link never gets the fixture's fake tab, so a tab in it could come only from the library.
  auto missing_link = std::make_shared<GraphicsLink>();
  const std::string missing = (dir.path() / "lib" / "libquorvel_viz_tab.so").string();
  o.viz = std::make_shared<VizModuleProvider>(missing_link, std::vector<std::string>{missing});
  store.file = dir.path() / "render_config.json";
  // Here the window creates its graphics actions itself through this callback, as make() is not
  // used.
  o.graphics = [this, missing_link](gui::MotorControlGUI& mw) {
    return std::make_unique<VizGraphics>(mw, missing_link, store);
  };
  o.viz_build_fallback_ms = 0;
  make_window(std::move(o));
  window->show();
  // The library is tried from the event loop, so the test keeps it running until the error is set
  // or 10 s have passed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->_viz_error.has_value(); }, 10000));
  EXPECT_NE(std::string::npos, window->_viz_error->find(missing)) << *window->_viz_error;
  // Qt takes a single & in a tab label as the mark of a shortcut key, so a literal one has to be
  // doubled.
  EXPECT_EQ(window->q_("tab_viz_failed").replace('&', QStringLiteral("&&")), window->tabs->tabText(1));
  EXPECT_EQ(nullptr, missing_link->tab);
  EXPECT_FALSE(static_cast<bool>(window->viz_tab()));
  // The Render mode menu still works without the library.
  prompter->buttons = {-1};
  // The restart question is answered with -1, closed, so the choice is saved and ticked while
  // nothing is started.
  window->act_gl_software->trigger();
  EXPECT_EQ("software", rc::read_file(store).value("mode", std::string()));
  EXPECT_TRUE(window->act_gl_software->isChecked());
}

}  // namespace
}  // namespace quorvel::viz

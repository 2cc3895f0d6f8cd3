// The 3-D tab in a real web engine (run under Xvfb by run_webengine_test.sh):
// the probe's answer, load failures and the time-out, the navigation lock,
// popups to the browser opener, the console ring, Ctrl+S, scene drops and
// pinch gestures. QUORVEL_EXPECT_WEBGL=1 says the display has WebGL.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "gui/viz/viz_tab.h"

namespace quorvel::viz {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each test builds a Fixture, which writes a page into a fresh temporary directory, opens a tab on
// it and turns the tab's host callbacks into plain fields. A test then drives the tab with Qt
// events, page script or a killed process and polls those fields, since the answers arrive while
// the event loop runs. settle() ends on the first probe answer or failure, and most tests call it
// before they touch the page. The callbacks hold the fixture's address, so it must stay in place
// and outlive the tab.
struct Fixture {
  fs::path dir;
  std::optional<ordered_json> probe;
  std::optional<std::pair<std::string, std::string>> failure;
  std::vector<std::string> opened;
  int saves = 0;
  std::vector<std::string> scenes;
  bool closing = false;
  std::unique_ptr<VizTab> tab;

  // An empty index_html writes no file, which is how a test gets a page that cannot load.
  explicit Fixture(const std::string& index_html, int timeout_ms = 20000) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/viztab-XXXXXX";
    dir = mkdtemp(tmpl);
    // The stream is a temporary that closes at the end of the statement, so the page is fully on
    // disk before the tab asks for it.
    if (!index_html.empty()) std::ofstream(dir / "index.html") << index_html;
    VizTabOptions o;
    o.root = dir;
    o.probe_timeout_ms = timeout_ms;
    o.host.on_gl_probe = [this](const ordered_json& i) { probe = i; };
    o.host.on_load_failed = [this](const std::string& k, const std::string& d) { failure = {{k, d}}; };
    o.host.save_scene = [this] { ++saves; };
    o.host.open_scene = [this](const std::string& p) { scenes.push_back(p); };
    o.host.closing = [this] { return closing; };
    // Only records the address, so a test run starts no browser.
    o.host.open_url = [this](const QUrl& u) {
      opened.push_back(u.toString().toStdString());
      return true;
    };
    tab = std::make_unique<VizTab>(std::move(o));
    tab->resize(400, 300);
    tab->show();
  }
  ~Fixture() {
    // The tab goes before its directory is removed. Member destruction would come too late,
    // because it runs after this body.
    tab.reset();
    fs::remove_all(dir);
  }
  // The default wait of 15 s is shorter than the default probe time-out of 20 s, so a page that
  // never answers makes this return false unless the test passes a smaller time-out.
  bool settle(int ms = 15000) {
    return QTest::qWaitFor([&] { return probe || failure; }, ms);
  }
  // runJavaScript answers through a callback, so this spins the event loop until the value is
  // there. With no answer in 5 s the result is an invalid QVariant, which reads as 0, false or an
  // empty string.
  QVariant eval(const QString& js) {
    std::optional<QVariant> out;
    tab->page->runJavaScript(js, [&](const QVariant& v) { out = v; });
    (void)QTest::qWaitFor([&] { return out.has_value(); }, 5000);
    return out.value_or(QVariant());
  }
  // Keys and gestures go to the view's focus proxy, the child widget that takes the input. It is
  // looked up on each call because it can change with the renderer.
  QObject* input() {
    return tab->view->focusProxy() ? static_cast<QObject*>(tab->view->focusProxy()) : tab->view;
  }
  // Ends the page's renderer process as the system would; false when it has none.
  bool kill_renderer() {
    // The pid must be above 0 before it is used: kill() with pid 0 would signal the whole process
    // group, this test included.
    if (!QTest::qWaitFor([&] { return tab->page->renderProcessPid() > 0; }, 10000)) return false;
    const qint64 pid = tab->page->renderProcessPid();
    // True means the signal was sent, not that the tab has noticed the loss; callers wait for that
    // themselves.
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }
};

// The console.log call must stay on the second line of this text, because the console test looks
// for "index.html:2".
const char* PROBE_PAGE = R"(<html><body><canvas id=c></canvas><script>
  console.log("hello ring");
  var gl = null; try { gl = document.getElementById('c').getContext('webgl'); } catch (e) {}
  var dbg = gl && gl.getExtension('WEBGL_debug_renderer_info');
  window.__vizGL = gl ? {ok: true, why: '', renderer: dbg ? gl.getParameter(dbg.UNMASKED_RENDERER_WEBGL) : 'webgl'}
                      : {ok: false, why: 'no-webgl', renderer: ''};
  window.__vizPinch = function (s) { window.__pinched = s; };
</script></body></html>)";

TEST(VizTab, ProbeAnswerReachesTheWindow) {
  Fixture f(PROBE_PAGE);
  ASSERT_TRUE(f.settle());
  // The message is evaluated only when there is no probe, and after a successful settle() that
  // means failure is set.
  ASSERT_TRUE(f.probe) << f.failure->first;
  // An unset variable, or one with a value other than "1", means that no WebGL is expected.
  const bool expect =
      std::getenv("QUORVEL_EXPECT_WEBGL") && std::string(std::getenv("QUORVEL_EXPECT_WEBGL")) == "1";
  EXPECT_EQ((*f.probe)["ok"], expect) << f.probe->dump();
  if (!expect) {
    EXPECT_EQ((*f.probe)["why"], "no-webgl");
  }
  EXPECT_TRUE(f.tab->settled());
  EXPECT_FALSE(f.failure);
}

TEST(VizTab, PageWithoutProbeAnswersNoProbe) {
  Fixture f("<html><body>plain</body></html>");
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.probe);
  // The whole object is compared, so an extra key such as renderer would fail too.
  EXPECT_EQ(*f.probe, (ordered_json{{"ok", false}, {"why", "no-probe"}}));
}

TEST(VizTab, MissingPageIsALoadFailure) {
  Fixture f("");
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.failure);
  EXPECT_EQ(f.failure->first, "load");
  EXPECT_EQ(f.failure->second, f.tab->origin() + "/index.html");
  f.tab->show_fail_panel("failed");
  EXPECT_TRUE(f.tab->fail_panel->isVisible());
  EXPECT_FALSE(f.tab->view->isVisible());
}

// The view comes up in a turn of the event loop after the build; a failure
// panel shown before then keeps it hidden.
TEST(VizTab, ViewComesUpAfterTheBuildUnlessTheFailurePanelIsUp) {
  for (const bool panel_first : {false, true}) {
    SCOPED_TRACE(panel_first ? "panel first" : "view alone");
    Fixture f("<html><body>plain</body></html>");
    if (panel_first) f.tab->show_fail_panel("failed");
    // Gives the view time to come up, so that its absence in the panel-first case means something.
    QTest::qWait(100);
    EXPECT_EQ(f.tab->view->isVisible(), !panel_first);
    EXPECT_EQ(f.tab->fail_panel->isVisible(), panel_first);
  }
}

TEST(VizTab, PageThatNeverAnswersTimesOut) {
  // The page's script holds the load for 4 s; the time-out is 1 s.
  Fixture f("<html><body><script>var t=Date.now(); while (Date.now()-t < 4000) {}</script></body></html>",
            1000);
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.failure);
  EXPECT_EQ(*f.failure, (std::pair<std::string, std::string>{"timeout", "1s"}));
  // The load that ends afterwards still probes (the window ignores it).
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.probe.has_value(); }, 10000));
}

TEST(VizTab, NavigationLockPopupsAndConsole) {
  Fixture f(PROBE_PAGE);
  ASSERT_TRUE(f.settle());
  const QString o = QString::fromStdString(f.tab->origin());
  struct Case {
    QString url;
    bool allowed;
  };
  // The refused cases include addresses that begin with the origin's own text: after an origin
  // ending in port 4000, an added "0" gives port 40000. Comparing the prefix alone would let them
  // through.
  for (const Case& c : {Case{o, true}, Case{o + "/", true}, Case{o + "/js/app.js?x=1", true},
                        Case{o + "0/index.html", false}, Case{o + ".evil/x", false},
                        Case{"http://127.0.0.1:1/index.html", false}, Case{"https://example.com/", false}})
    EXPECT_EQ(VizPage::allowed(c.url, o), c.allowed) << c.url.toStdString();
  // An in-page navigation elsewhere is refused: the page stays.
  f.eval("location.href = 'http://example.invalid/x'; 1");
  QTest::qWait(300);
  EXPECT_TRUE(f.tab->page->url().toString().startsWith(o));
  // Popups go to the browser, web addresses only (https, or http to this
  // machine): neither a file nor plain http elsewhere.
  f.eval(
      "window.open('https://example.com/help?a=1'); window.open('file:///etc/passwd');"
      "window.open('http://example.invalid/plain'); 1");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.opened.empty(); }, 5000));
  // The first address ends the wait above; this pause lets a wrongly passed second or third one
  // arrive before the count is checked.
  QTest::qWait(300);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], "https://example.com/help?a=1");
  EXPECT_TRUE(f.tab->page->url().toString().startsWith(o));
  // The console line of the page's own script.
  bool found = false;
  // The lines come from a free function and not from this tab, so others may be among them and one
  // match is enough. The second bracket's content is left open.
  for (const auto& l : console_lines())
    found |= l.rfind("[3D-console] [", 0) == 0 && l.find("] hello ring (index.html:2)") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(VizTab, EventFilterSaveDropAndPinch) {
  Fixture f(PROBE_PAGE);
  ASSERT_TRUE(f.settle());
  QTest::qWait(50);
  QObject* in = f.input();
  QKeyEvent ctrl_s(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "s");
  QApplication::sendEvent(in, &ctrl_s);
  EXPECT_EQ(f.saves, 1);
  // Shift makes this a different shortcut, so the count has to stay at 1.
  QKeyEvent ctrl_shift_s(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, "S");
  QApplication::sendEvent(in, &ctrl_shift_s);
  EXPECT_EQ(f.saves, 1);

  // The upper-case extension checks that case is ignored.
  const fs::path scene = f.dir / "Cell.QVSCENE", picture = f.dir / "p.png";
  std::ofstream(scene) << "{}";
  std::ofstream(picture) << "x";
  QMimeData data;
  // The picture comes first, so the scene must be searched for in the list and not taken from its
  // front.
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(picture.string())),
                QUrl::fromLocalFile(QString::fromStdString(scene.string()))});
  // A drop reaches the widget that took the drag's enter.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.tab->view, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.tab->view, &drop);
  ASSERT_EQ(f.scenes.size(), 1u);
  EXPECT_EQ(f.scenes[0], scene.string());
  // The name has the right extension but no such file was written, so the drag is refused on
  // entry.
  QMimeData missing;
  missing.setUrls({QUrl::fromLocalFile(QString::fromStdString((f.dir / "gone.qvscene").string()))});
  QDragEnterEvent enter2(QPoint(10, 10), Qt::CopyAction, &missing, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.tab->view, &enter2);
  EXPECT_FALSE(enter2.isAccepted());
  EXPECT_FALSE(
      scene_path_of({QUrl::fromLocalFile(QString::fromStdString((f.dir / "gone.qvscene").string()))}));
  EXPECT_FALSE(scene_path_of({}));
  EXPECT_EQ(f.scenes.size(), 1u);

  // 0.25 has an exact binary form, so it can be compared with == after its trip through the page.
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, nullptr, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), 0.25,
                            0, 0);
  QApplication::sendEvent(in, &pinch);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.eval("window.__pinched || 0").toDouble() == 0.25; }, 5000));
}

TEST(VizTab, RenderProcessLossIsReportedOnlyBeforeTheProbeAndNotWhileClosing) {
  // The page's script holds the load, so the renderer dies before the probe.
  const std::string slow =
      "<html><body><script>var t=Date.now(); while (Date.now()-t < 5000) {}</script></body></html>";
  struct Case {
    const char* name;
    bool probe_first;
    bool closing;
    bool reported;
  } cases[] = {
      {"before the probe", false, false, true},
      {"after the probe", true, false, false},
      {"while the window closes", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.probe_first ? std::string(PROBE_PAGE) : slow);
    f.closing = c.closing;
    if (c.probe_first) {
      ASSERT_TRUE(f.settle());
    }
    ASSERT_TRUE(f.kill_renderer());
    // An unwanted report gets 1.5 s to show up. With at most 10 s spent finding the process, that
    // stays below the 20 s probe time-out, which would otherwise set a failure of its own.
    QTest::qWait(c.reported ? 0 : 1500);
    if (c.reported) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return f.failure.has_value(); }, 10000));
    }
    EXPECT_EQ(c.reported, f.failure.has_value());
    if (!f.failure) continue;
    EXPECT_EQ("render-process", f.failure->first);
    const std::string& d = f.failure->second;
    EXPECT_NE(std::string::npos, d.find(" (status=")) << d;
    EXPECT_NE(std::string::npos, d.find(", exit_code=")) << d;
    // Skips the 7 characters of "status=", and atoi stops at the comma: "(status=3, exit_code=9)"
    // gives 3. Zero is Qt's normal termination, which a killed process must not report.
    const int status = std::atoi(d.substr(d.find("status=") + 7).c_str());
    EXPECT_NE(0, status);
    EXPECT_EQ(0u, d.rfind(render_process_status_text(status), 0)) << d;
  }
}

TEST(VizTab, EventFilterIsBackOnTheNewRendererAfterARestart) {
  Fixture f(PROBE_PAGE);
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.kill_renderer());
  // Waits until the engine has registered the loss, so that the reload needs a new renderer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.tab->page->renderProcessPid() == 0; }, 10000));
  // The first page's answer is still stored and would end the wait below at once.
  f.probe.reset();
  f.tab->view->reload();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.probe.has_value(); }, 15000));
  QTest::qWait(100);
  QKeyEvent ctrl_s(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "s");
  QApplication::sendEvent(f.input(), &ctrl_s);
  EXPECT_EQ(1, f.saves);
}

TEST(VizTab, OverlayScriptAndGpuReport) {
  Fixture f(R"(<html><body><script>
    window.__vizGLOverlay = function (t, b) { window.__overlay = JSON.stringify([t, b]); };
    window.__vizGL = {ok: true, why: '', renderer: 'x'};
  </script></body></html>)");
  ASSERT_TRUE(f.settle());
  // Quotes, a newline, a backslash, a closing script tag and non-ASCII text must all survive being
  // passed into page script.
  const std::string title = "3D 视图无法启动", body = "行一\n\"引号\" \\ 反斜杠 </script>";
  f.tab->show_gl_error(title, body);
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.eval("window.__overlay || ''").toString().size() > 0; }, 5000));
  // Two plain strings in braces make a JSON array, the same form the page stored.
  EXPECT_EQ(ordered_json::parse(f.eval("window.__overlay").toString().toStdString()),
            (ordered_json{title, body}));

  std::optional<std::string> report;
  f.tab->capture_gpu_report([&](const std::string& text) { report = text; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return report.has_value(); }, 15000));
  EXPECT_NE(std::string::npos, report->find("Graphics Feature Status")) << report->substr(0, 300);
  // Collecting the report must not navigate the tab away from its own page.
  EXPECT_EQ(f.tab->page->url().toString().toStdString(), f.tab->origin() + "/index.html")
      << "the report page is not the tab's page";
}

}  // namespace
}  // namespace quorvel::viz

int main(int argc, char** argv) {
  // Qt needs this attribute set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

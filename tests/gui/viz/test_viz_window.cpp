// The window's graphics actions on the real tab in a real web engine (run
// under Xvfb by run_webengine_test.sh, with and without WebGL): this
// machine's row of the probe's decisions carried out for real, from the
// page's probe through the settings file, the overlay in the page and the
// restart question, and the diagnostics report of a live tab.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QAction>
#include <QMenu>

#include "gui/render_config.h"
#include "gui/viz/viz_graphics.h"
#include "gui/viz/viz_provider.h"
#include "tests/gui/viz/report_rows.h"
#include "tests/gui/window_fixture.h"

namespace quorvel::viz {
namespace {
namespace fs = std::filesystem;
namespace rc = gui::render_config;
using nlohmann::ordered_json;

const char* PAGE = R"(<html><body><canvas id=c></canvas><script>
  console.log("page up");
  var gl = null; try { gl = document.getElementById('c').getContext('webgl'); } catch (e) {}
  window.__vizGL = gl ? {ok: true, why: '', renderer: 'webgl'} : {ok: false, why: 'no-webgl', renderer: ''};
  window.__vizGLOverlay = function (t, b) { window.__overlay = JSON.stringify([t, b]); };
</script></body></html>)";

bool expect_webgl() {
  const char* v = std::getenv("QUORVEL_EXPECT_WEBGL");
  return v && std::string(v) == "1";
}

class RealTabTest : public testing::WindowTest {
 protected:
  void TearDown() override {
    gui::startup_gl() = {};
    WindowTest::TearDown();
  }
};

TEST_F(RealTabTest, ThisMachinesProbeRowAndTheLiveDiagnostics) {
  gui::startup_gl() = {"auto", "default"};
  const fs::path page = dir / "web";
  fs::create_directories(page);
  std::ofstream(page / "index.html") << PAGE;
  rc::Store store = rc::default_store();  // this system's rules
  store.file = dir / "render_config.json";
  auto parts = std::make_shared<VizParts>();
  parts->root = page;
  VizGraphics* graphics = nullptr;
  auto o = options();
  o.viz = std::make_shared<VizHostProvider>(parts);
  o.graphics = [&](gui::MotorControlGUI& mw) {
    auto g = std::make_unique<VizGraphics>(mw, parts->link, store);
    graphics = g.get();
    return g;
  };
  o.viz_build_fallback_ms = 0;
  prompter->buttons = {-1};  // "restart now?" answered No
  make_window(std::move(o));
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return graphics && graphics->_gl_reported; }, 30000));
  ASSERT_TRUE(parts->tab);
  const ordered_json f = rc::read_file(store);
  const bool webgl = expect_webgl();
  EXPECT_EQ(webgl, f.value("gl_ok", !webgl)) << f.dump();
  if (webgl) {
    EXPECT_EQ("webgl", f.value("renderer", std::string()));
    EXPECT_FALSE(f.contains("mode"));
    EXPECT_TRUE(prompter->asked.empty());
  } else {
    // Not macOS, start-up mode "auto": "software" is stored with the reason,
    // the page shows the overlay and the restart is offered.
    EXPECT_EQ("software", f.value("mode", std::string()));
    EXPECT_EQ("no-webgl", f.value("reason", std::string()));
    ASSERT_EQ(1u, prompter->asked.size());
    EXPECT_EQ(gui::Question::Icon::question, prompter->asked[0].question.icon);
    const std::string body = window->_("gl_err_body_switch");
    auto overlay = [&] {
      std::optional<QVariant> v;
      parts->tab->page->runJavaScript("window.__overlay || ''", [&](const QVariant& r) { v = r; });
      (void)QTest::qWaitFor([&] { return v.has_value(); }, 5000);
      return v.value_or(QVariant()).toString().toStdString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !overlay().empty(); }, 5000));
    EXPECT_EQ((ordered_json{window->_("gl_err_title"), body}), ordered_json::parse(overlay()));
    EXPECT_TRUE(window->act_gl_diag->isVisible());
    // The GPU report asked for on the failure arrives.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !graphics->_gpu_report.empty(); }, 15000));
  }

  graphics->copy_gl_diagnostics();
  ASSERT_EQ(1u, prompter->clipboard.size());
  const std::string report = prompter->clipboard[0].toStdString();
  const auto has = [&](const std::string& text) { return report.find(text) != std::string::npos; };
  using testing::row_value;
  EXPECT_EQ(parts->tab->origin(), row_value(report, "回环地址").value_or("")) << report;
  std::ifstream in(page / "index.html");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ("HTTP 200，" + std::to_string(s.str().size()) + " 字节",
            row_value(report, "回环自测").value_or(""));
  EXPECT_TRUE(has("QtWebEngine/")) << "the user agent row";
  EXPECT_TRUE(has("] page up (index.html:2)")) << "the page console";
  const std::string process = webengine_process_row(qt_binary_folders());
  EXPECT_EQ(process.find("QtWebEngineProcess"), process.size() - std::string("QtWebEngineProcess").size())
      << "the helper program is found on this machine: " << process;
  EXPECT_EQ(process, row_value(report, "QtWebEngineProcess").value_or(""));
  if (!webgl) {
    EXPECT_TRUE(has("---- chrome://gpu（Chromium 自己的说法）----\n"));
  }
}

}  // namespace
}  // namespace quorvel::viz

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return quorvel::testing::run_cases_and_end_app(argc, argv);
}

// From the tab's construction to the page's graphics probe reaching the
// window, for a small page that asks for WebGL (run under Xvfb through
// tests/gui/viz/run_webengine_test.sh webgl). Prints each run and the median.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <QApplication>
#include <QTest>

#include "gui/viz/viz_tab.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  char tmpl[] = "/tmp/vizprobe-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "index.html")
      << "<html><body><canvas id=c></canvas><script>var g=document.getElementById('c').getContext('webgl');"
         "window.__vizGL={ok:!!g,why:g?'':'no-webgl',renderer:''};</script></body></html>";
  std::vector<double> ms;
  for (int run = 0; run < 7; ++run) {
    bool done = false, ok = false;
    quorvel::viz::VizTabOptions o;
    o.root = dir;
    o.host.on_gl_probe = [&](const nlohmann::ordered_json& info) { done = true, ok = info.value("ok", false); };
    o.host.on_load_failed = [&](const std::string&, const std::string&) { done = true; };
    const auto t0 = std::chrono::steady_clock::now();
    auto tab = std::make_unique<quorvel::viz::VizTab>(std::move(o));
    tab->show();
    if (!QTest::qWaitFor([&] { return done; }, 20000)) std::printf("run %d: no answer\n", run);
    const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: %.0f ms (webgl %s)\n", run, t, ok ? "ok" : "not ok");
    ms.push_back(t);
    tab.reset();
  }
  fs::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  std::printf("tab build to probe answer: median %.0f ms, first run counted in the list\n", ms[ms.size() / 2]);
}

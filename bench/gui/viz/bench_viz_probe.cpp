// From the tab's construction to the page's graphics probe reaching the
// window, for a small page that asks for WebGL, or for the page in the asset
// folder given as the argument (the program's page: web/). Run under Xvfb
// through tests/gui/viz/run_webengine_test.sh webgl. Prints each run with
// its steps (constructed, page loaded, probe answered) and the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QWebEngineView>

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
  const fs::path root = argc > 1 ? fs::path(argv[1]) : dir;
  std::printf("page: %s\n", (root / "index.html").c_str());
  std::vector<double> ms, built_ms, loaded_ms;
  for (int run = 0; run < 7; ++run) {
    bool done = false, ok = false;
    quorvel::viz::VizTabOptions o;
    o.root = root;
    o.host.on_gl_probe = [&](const nlohmann::ordered_json& info) {
      done = true, ok = info.value("ok", false);
    };
    o.host.on_load_failed = [&](const std::string&, const std::string&) { done = true; };
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    auto tab = std::make_unique<quorvel::viz::VizTab>(std::move(o));
    const double built = since();
    double loaded = 0;
    QObject::connect(tab->view, &QWebEngineView::loadFinished, tab.get(), [&](bool) { loaded = since(); });
    tab->resize(1200, 760);
    tab->show();
    if (!QTest::qWaitFor([&] { return done; }, 20000)) std::printf("run %d: no answer\n", run);
    const double t = since();
    std::printf("run %d: %.0f ms (constructed %.0f, loaded %.0f; webgl %s)\n", run, t, built, loaded,
                ok ? "ok" : "not ok");
    ms.push_back(t);
    built_ms.push_back(built);
    loaded_ms.push_back(loaded);
    tab.reset();
  }
  fs::remove_all(dir);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "tab build to probe answer: median %.0f ms (constructed %.0f, loaded %.0f), first run counted\n",
      median(ms), median(built_ms), median(loaded_ms));
}

// The time from a page's solve_ik call to its sig_ik_result in the real web
// engine: a page on a web channel with the real page bridge (on a main
// window, with the real kinematics worker and IK library, collision check
// on) calls solve_ik, waits for its answer and calls again; the page times
// each round trip with performance.now(). Counters: p50_ms, p99_ms, max_ms
// over the measured calls after a warm-up. The GUI thread runs its own event
// loop meanwhile, as in the program. Without a display the program runs
// itself again under xvfb-run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "bench/gui/viz/engine_display.h"
#include "gui/controller_link.h"
#include "gui/main_window.h"
#include "gui/viz/bridge.h"
#include "gui/viz/bridge_assembly.h"
#include "robot_model/kinematics_service.h"
#include "robot_model/self_collision.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/scripted_prompter.h"

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR names the source tree"
#endif

namespace {

using namespace quorvel;
using viz::Json;
namespace fs = std::filesystem;

// Warm-up calls go through the same page code as the measured ones, but their times are dropped
// because each run() in the page starts with a new window.lat.
constexpr int WARMUP = 30;
constexpr int MEASURED = 1000;

// Makes the asynchronous runJavaScript look synchronous: it keeps processing events until the
// callback has delivered the value. After 10 s without an answer the result is an invalid
// QVariant, which callers read as false, 0 or an empty list.
QVariant js(QWebEnginePage& page, const QString& code) {
  bool done = false;
  QVariant out;
  page.runJavaScript(code, [&](const QVariant& v) {
    out = v;
    done = true;
  });
  (void)QTest::qWaitFor([&] { return done; }, 10000);
  return out;
}

// Runs the GUI thread's own event loop (as the program does, with no sleeps
// between deliveries) until the page says it is done.
bool run_until_done(QWebEnginePage& page, int timeout_ms) {
  QEventLoop loop;
  // A script answer can arrive after this function has timed out and returned. The flag is
  // therefore shared with the callback, and the loop is reached through a QPointer that turns null
  // once the loop is gone.
  auto done = std::make_shared<bool>(false);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&page, &loop, done] {
    QPointer<QEventLoop> l(&loop);
    page.runJavaScript(QStringLiteral("window.done === true"), [l, done](const QVariant& v) {
      if (!v.toBool()) return;
      *done = true;
      if (l) l->quit();
    });
  });
  // The poll only notices the end of a run. Latencies are taken inside the page, so the 100 ms
  // step does not round them.
  poll.start(100);
  // On timeout the loop quits with the flag still false, which tells the caller that the run did
  // not finish.
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  loop.exec();
  return *done;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_PageSolveIkRoundTrip(benchmark::State& state) {
  // Declared first so that it is destroyed last: settings, preferences and autosave all have their
  // paths in this directory. The model and service follow for the same reason, as the bridge
  // options keep plain pointers to them.
  testing::TempDir dir;
  robot_model::SelfCollisionModel model{robot_model::SelfCollisionOptions{
      [] { return fs::path(QUORVEL_SOURCE_DIR) / "web"; }, [](std::string_view) {}}};
  robot_model::KinematicsService service{robot_model::KinematicsServiceOptions{{}, {}, &model}};
  if (!service.available()) {
    state.SkipWithError("the IK library is not available");
    return;
  }
  const arm::Joints home = {180, 90, 83, 30, 110, 30};
  // The target pose is computed from known joints, so a solution exists for every request the page
  // sends.
  const auto fk = service.fk(home);
  if (!fk) {
    state.SkipWithError("no forward kinematics");
    return;
  }
  model.check(home);  // the collision model is built before the clock runs

  gui::WindowOptions o;
  o.prompter = std::make_shared<testing::ScriptedPrompter>();
  o.make_link = [] { return std::make_unique<gui::ControllerServerLink>(); };  // never started
  o.settings = config::SettingsFiles::in(dir.path());
  o.install_stdout = false;
  o.show = false;
  auto window = std::make_unique<gui::MotorControlGUI>(std::move(o));

  viz::RealBridgeOptions bo;
  bo.models.asset_root = fs::path(QUORVEL_SOURCE_DIR) / "web";
  bo.models.service = &service;
  bo.models.collision = &model;
  bo.models.ui_prefs = dir.path() / "viz_ui_prefs.json";
  bo.worker.context = {&service, [home] { return home; }, {}};
  bo.autosave = dir.path() / "viz_autosave.qvscene";
  bo.recent_scenes = false;
  bo.make_cloud = [](viz::VizBridge&, gui::MotorControlGUI&,
                     QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
    throw std::runtime_error("no cloud in this benchmark");
  };
  auto host = std::make_unique<QWidget>();
  std::string cloud_error;
  const viz::AssembledBridges built = viz::assemble_bridges(*window, host.get(), cloud_error, bo);

  QWebEngineView view;
  QWebChannel channel;
  channel.registerObject(QStringLiteral("bridge"), built.bridge);
  // The channel has to be on the page before the HTML loads, because the script uses
  // qt.webChannelTransport at once. The registered name must match ch.objects.bridge there.
  view.page()->setWebChannel(&channel);
  view.resize(400, 300);
  view.show();
  const Json tcp = {{"xyz_mm", {fk->xyz_mm.x(), fk->xyz_mm.y(), fk->xyz_mm.z()}},
                    {"euler_xyz_deg", {fk->euler_xyz_deg.x(), fk->euler_xyz_deg.y(), fk->euler_xyz_deg.z()}}};
  // One request is in flight at a time; a result whose req_id is not the current n is ignored.
  // Each time includes writing the request's JSON and parsing the reply's. The seeds alternate
  // around the home joints (joint 1 at 178, then 182), so consecutive calls differ.
  const QString html =
      QStringLiteral(
          "<!doctype html><html><head><meta charset='utf-8'>"
          "<script src='qrc:///qtwebchannel/qwebchannel.js'></script></head><body><script>"
          "var tcp = %1; var seeds = [[178,91,82,31,109,31],[182,89,84,29,111,29]];"
          "window.lat = []; window.done = false;"
          "new QWebChannel(qt.webChannelTransport, function (ch) {"
          "  var b = ch.objects.bridge, n = 0, total = 0, t0 = 0, failed = 0;"
          "  function send() { t0 = performance.now();"
          "    b.solve_ik(JSON.stringify({req_id: n, xyz_mm: tcp.xyz_mm, euler_xyz_deg: tcp.euler_xyz_deg,"
          "      seed_joints_deg: seeds[n % 2]})); }"
          "  b.sig_ik_result.connect(function (text) { var r = JSON.parse(text); if (r.req_id !== n) return;"
          "    window.lat.push(performance.now() - t0); if (!r.ok) window.failed = ++failed;"
          "    n++; if (n < total) send(); else window.done = true; });"
          "  window.run = function (count) { total = count; n = 0; window.lat = []; window.done = false; "
          "send(); };"
          "  window.ready = true; });"
          "</script></body></html>")
          .arg(QString::fromStdString(tcp.dump()));
  view.setHtml(html, QUrl(QStringLiteral("qrc:///")));
  // The page sets window.ready last, after connecting the result signal and defining run(), so
  // run() can be called from here on.
  if (!QTest::qWaitFor([&] { return js(*view.page(), "window.ready === true").toBool(); }, 30000)) {
    state.SkipWithError("the page did not connect to the bridge");
    return;
  }

  std::vector<double> lat;
  for (auto _ : state) {
    // Returns once the first request is sent, not when the run ends. By then run() has cleared
    // window.done, so the wait below cannot see the previous run's true.
    js(*view.page(), QStringLiteral("run(%1)").arg(WARMUP));
    if (!run_until_done(*view.page(), 60000)) break;
    js(*view.page(), QStringLiteral("run(%1)").arg(MEASURED));
    if (!run_until_done(*view.page(), 600000)) break;
    for (const QVariant& v : js(*view.page(), "window.lat").toList()) lat.push_back(v.toDouble());
  }
  // A run that timed out left the loop before collecting anything and ends up here. The check also
  // guards percentile() and max_element below, which need at least one value.
  if (lat.empty()) {
    state.SkipWithError("no answers");
    return;
  }
  state.counters["calls"] = static_cast<double>(lat.size());
  // The page counts failures from its load onwards, so this covers the warm-up calls too.
  state.counters["failed"] = js(*view.page(), "window.failed || 0").toDouble();
  state.counters["p50_ms"] = percentile(lat, 0.50);
  state.counters["p99_ms"] = percentile(lat, 0.99);
  state.counters["max_ms"] = *std::max_element(lat.begin(), lat.end());
  // The host goes before the window its bridges were assembled on, and both go while the service
  // and collision model still exist.
  host.reset();
  window.reset();
}
// One iteration is a whole session of 30 + 1000 calls. The benchmark's own time spans all of it;
// the per-call figures are in the counters.
BENCHMARK(BM_PageSolveIkRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::engine_benchmarks_main(argc, argv); }

// The workspace page in the real web engine: time to the first frame with
// the arm drawn (from building the view), frames per second while a
// simulation animates the arm (played by the model, and started from the
// motions panel), and the CPU the page's processes use while the page is
// idle; and a large scene (BM_LargeScene/N: N targets, one motion of 100
// entries) opened and edited through the panels, with the host's side of
// every edit (reading the page's scene, the unsaved-changes check, the
// scene key) and the autosave timed on the same scene. Run pinned to two
// cores with `taskset -c 0,1` to see the small machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/process_cpu.h"
#include "documents/scene_store.h"
#include "tests/web/page_rig.h"

namespace {

using nlohmann::json;
using quorvel::web_test::PageRig;

void init_page(PageRig& rig) {
  rig.emit_signal("sig_init", rig.init_message());
  if (!rig.wait_js("window.__vizTest.app.meshesReady === true"))
    throw std::runtime_error("the arm was never drawn");
}

// From building the view to the first frame that shows the arm; the
// counters split it: the page's script running, the init message arriving
// (the test sends it as soon as the page called ready), the meshes in, the
// first frame with them (ms after the script started).
void BM_FirstFrameWithArm(benchmark::State& state) {
  double init_ms = 0, meshes_ms = 0, frame_ms = 0, load_ms = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    PageRig rig;
    rig.load();
    load_ms += timer.nsecsElapsed() * 1e-6;
    init_page(rig);
    rig.wait_js("window.__vizTest.app.timing.firstArmFrame > 0", std::chrono::seconds(10));
    state.SetIterationTime(timer.nsecsElapsed() * 1e-9);
    const json t = rig.js("window.__vizTest.app.timing");
    init_ms += t["init"].get<double>() - t["script"].get<double>();
    meshes_ms += t["meshes"].get<double>() - t["script"].get<double>();
    frame_ms += t["firstArmFrame"].get<double>() - t["script"].get<double>();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["to_ready_ms"] = load_ms / n;
  state.counters["page_init_ms"] = init_ms / n;
  state.counters["page_meshes_ms"] = meshes_ms / n;
  state.counters["page_frame_ms"] = frame_ms / n;
}
BENCHMARK(BM_FirstFrameWithArm)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Six seconds of joint moves: from the default position through three legs
// of two seconds each.
const json START = {180, 90, 83, 30, 110, 30};
const json LEGS = {{250, 60, 120, 30, 60, 120}, {120, 120, 40, 90, 150, 200}, {180, 90, 83, 30, 110, 30}};

// The moves played by the page's model.
void BM_SimulationFrameRate(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  double fps_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    rig.js(
        "(function(){ const m = window.__vizTest.app.model; const tl = {items: [], total: 0, start: " +
        START.dump() + "}; const legs = " + LEGS.dump() +
        ";"
        " let from = tl.start; for (const to of legs) { const seg = {type: 'joint', index: tl.items.length, "
        "from, to, duration_s: 2, ramp_s: [0.4,0.4,0.4,0.4,0.4,0.4]};"
        "   tl.items.push({seg, index: seg.index, start: tl.total, duration: 2, from, to}); tl.total += 2; "
        "from = to; }"
        " window.__benchDone = false; window.__benchT0 = window.__vizTest.app.viewer.stats.frames;"
        " window.__benchStart = performance.now();"
        " m.play(tl, {onDone: () => { window.__benchDone = true; window.__benchEnd = performance.now(); "
        "window.__benchT1 = window.__vizTest.app.viewer.stats.frames; }});"
        " return true; })()");
    rig.wait_js("window.__benchDone === true", std::chrono::seconds(30));
    const double frames = rig.js("window.__benchT1 - window.__benchT0").get<double>();
    const double ms = rig.js("window.__benchEnd - window.__benchStart").get<double>();
    fps_sum += frames / (ms / 1000.0);
    ++runs;
  }
  state.counters["fps"] = fps_sum / runs;
  // What one frame of the scene costs the page itself, apart from the
  // engine's compositing: ten draws, waited out.
  state.counters["draw_ms"] =
      rig.js("(function(){ const v = window.__vizTest.app.viewer; const gl = v.renderer.getContext();"
             " const t0 = performance.now(); for (let i = 0; i < 10; i++) v.renderer.render(v.scene, "
             "v.camera);"
             " gl.finish(); return (performance.now() - t0) / 10; })()")
          .get<double>();
}
BENCHMARK(BM_SimulationFrameRate)->Iterations(2)->Unit(benchmark::kMillisecond);

// The same moves as a person simulates them: a motion of the scene through
// its three targets, simulated from the motions panel on the host's answer;
// the panel marks the entry played and shows the progress meanwhile.
void BM_MotionSimulationFrameRate(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  rig.js("(function(){ const a = window.__vizTest.app; const legs = " + LEGS.dump() +
         ";"
         " legs.forEach((j, i) => a.doc.targets.push({name: 'T' + i, joints_deg: j,"
         " tcp: {xyz_mm: [200, 0, 400], euler_xyz_deg: [180, 0, 0]}}));"
         " a.doc.motions.push({name: 'M1', sync_real: false,"
         " entries: legs.map((j, target) => ({type: 'move', target, motion: 'joint', speed: 1}))});"
         " a.changed(); return true; })()");
  if (!rig.wait_js("document.querySelectorAll('.motion .entry').length === 3"))
    throw std::runtime_error("the motion is not shown");
  json segments = json::array();
  json from = START;
  for (const json& to : LEGS) {
    segments.push_back({{"type", "joint"},
                        {"index", segments.size()},
                        {"from", from},
                        {"to", to},
                        {"duration_s", 2.0},
                        {"ramp_s", {0.4, 0.4, 0.4, 0.4, 0.4, 0.4}}});
    from = to;
  }
  double fps_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::size_t mark = rig.call_count();
    rig.js("document.querySelector('.motion .row button:nth-of-type(2)').click() || true");
    const quorvel::web_test::SlotCall* sim = rig.wait_call("request_sim_motion", mark);
    if (!sim) throw std::runtime_error("the panel did not ask for the simulation");
    const json answer = {{"req_id", sim->request["req_id"]},
                         {"ok", true},
                         {"segments", segments},
                         {"error", nullptr},
                         {"from_joints_deg", START}};
    rig.js(
        "(function(){ window.__benchT0 = window.__vizTest.app.viewer.stats.frames;"
        " window.__benchStart = performance.now(); return true; })()");
    rig.emit_signal("sig_sim_program", answer);
    if (!rig.wait_js("document.querySelector('.motion .progress').classList.contains('good')",
                     std::chrono::seconds(30)))
      throw std::runtime_error("the simulation did not end");
    const double frames = rig.js("window.__vizTest.app.viewer.stats.frames - window.__benchT0").get<double>();
    const double ms = rig.js("window.__vizTest.app.viewer.stats.last - window.__benchStart").get<double>();
    fps_sum += frames / (ms / 1000.0);
    ++runs;
  }
  state.counters["fps"] = fps_sum / runs;
}
BENCHMARK(BM_MotionSimulationFrameRate)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  PageRig rig;
  rig.load();
  init_page(rig);
  QTest::qWait(1000);
  double percent = 0;
  for (auto _ : state) {
    const auto before = quorvel::bench::tree_snapshot();
    QElapsedTimer timer;
    timer.start();
    QTest::qWait(3000);
    const double seconds = timer.nsecsElapsed() * 1e-9;
    percent = 100.0 *
              static_cast<double>(quorvel::bench::ticks_between(before, quorvel::bench::tree_snapshot())) /
              sysconf(_SC_CLK_TCK) / seconds;
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- large scenes

// A scene of n targets (each with its tool pose, spread over the table in
// front of the arm) and one motion of `entries` entries: moves to targets
// spread over the whole list, joint and straight-line, with a wait, a
// gripper or a vacuum action after every fourth move. Entry 0 moves to
// target 0, entry 1 to another one.
json bench_scene(int n, int entries) {
  json targets = json::array();
  for (int i = 0; i < n; ++i) {
    const double x = 150 + (i % 100) * 2.5, y = -200 + ((i / 100) % 100) * 4.0, z = 250 + (i % 7) * 20.0;
    targets.push_back({{"name", "P" + std::to_string(i + 1)},
                       {"joints_deg", {150 + i % 60, 60 + i % 50, 83, 30, 110, (i * 7) % 335}},
                       {"tcp", {{"xyz_mm", {x, y, z}}, {"euler_xyz_deg", {180.0, 0.0, (i * 13) % 360}}}}});
  }
  json list = json::array();
  const char* actions[] = {"wait", "gripper", "vacuum"};
  for (int k = 0; k < entries; ++k) {
    if (k % 5 == 4) {
      const std::string type = actions[(k / 5) % 3];
      json a = {{"type", type}};
      if (type == "wait") a["seconds"] = 0.5;
      if (type == "gripper") a["angle_deg"] = 40.0;
      if (type == "vacuum") a["state"] = "on";
      list.push_back(a);
      continue;
    }
    list.push_back({{"type", "move"},
                    {"target", static_cast<int>((static_cast<long long>(k) * 7919) % n)},
                    {"motion", k % 3 == 2 ? "linear" : "joint"},
                    {"speed", 0.5}});
  }
  return {{"format", "quorvel1-robot"},
          {"version", 1},
          {"name", "bench"},
          {"created", "2026-01-01T00:00:00"},
          {"targets", targets},
          {"motions", {{{"name", "M1"}, {"sync_real", false}, {"entries", list}}}}};
}

const std::chrono::minutes LONG_WAIT{10};

// Bounded waits for the edits, so that a panel that never shows an edit
// ends the run instead of holding it.
std::chrono::milliseconds edit_wait() {
  const char* s = std::getenv("QUORVEL_BENCH_EDIT_WAIT_S");
  return std::chrono::seconds(s ? std::atoi(s) : 600);
}

// Runs `action` (a script) and times it in the page: from its start to the
// end of the first frame that shows the edit (`done` holds), with the page's
// style, layout and paint of that frame; the host's reading of what the page
// sent meanwhile does not count. Throws when the edit never shows.
// `between` runs on the host after the action (answers the page).
double timed_edit(PageRig& rig, const std::string& action, const std::string& done,
                  const std::function<void()>& between = {}) {
  // The edit starts on a page at rest: the frames of the edit before (the
  // view's, which a software rasteriser draws for a while after the page's
  // part of the frame) are done, so that they do not count as this edit's.
  rig.js(
      "(function(){ window.__benchRest = false;"
      " requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => { window.__benchRest = "
      "true; })));"
      " return true; })()",
      LONG_WAIT);
  if (!rig.wait_js("window.__benchRest === true", edit_wait()))
    throw std::runtime_error("the page never came to rest");
  rig.js("(function(){ window.__benchT0 = performance.now(); window.__benchFrame = 0; " + action +
             "; const probe = () => requestAnimationFrame(() => setTimeout(() => {"
             " if (" +
             done +
             ") window.__benchFrame = performance.now(); else probe(); }));"
             " probe(); return true; })()",
         LONG_WAIT);
  if (between) between();
  const auto give_up = std::chrono::steady_clock::now() + edit_wait();
  while (std::chrono::steady_clock::now() < give_up) {
    const json v = rig.js("window.__benchFrame ? window.__benchFrame - window.__benchT0 : false", LONG_WAIT);
    if (v.is_number()) {
      std::fprintf(stderr, "  %.0f ms: %s\n", v.get<double>(), action.substr(0, 80).c_str());
      return v.get<double>();
    }
    QTest::qWait(2);
  }
  throw std::runtime_error("the edit never showed: " + done);
}

// Milliseconds from now until the web engine's processes use less than 5 %
// of a core over a quarter of a second (-1: not within 30 s), and their use (percent of a core) over
// the second that starts one second from now.
std::pair<double, double> settle_cpu() {
  const long tick = sysconf(_SC_CLK_TCK);
  QElapsedTimer timer;
  timer.start();
  std::vector<std::pair<double, quorvel::bench::TreeTicks>> samples;
  double quiet_at = -1, second_after = -1;
  // The engine's processes only: this one spends its time reading /proc.
  const auto engine = [] {
    quorvel::bench::TreeTicks t = quorvel::bench::tree_snapshot();
    std::erase_if(t, [](const auto& item) { return item.first.first == getpid(); });
    return t;
  };
  while (timer.elapsed() < 30000 && (quiet_at < 0 || second_after < 0)) {
    samples.emplace_back(timer.nsecsElapsed() * 1e-6, engine());
    const auto& [now, last] = samples.back();
    for (const auto& [then, snap] : samples) {
      if (now - then < 250) break;
      if (now - then > 350) continue;
      const double pct = 100.0 * quorvel::bench::ticks_between(snap, last) / tick / ((now - then) / 1000.0);
      if (quiet_at < 0 && pct < 5.0) quiet_at = then;
    }
    if (second_after < 0 && now >= 2000) {
      for (const auto& [then, snap] : samples) {
        if (then < 1000) continue;
        second_after = 100.0 * quorvel::bench::ticks_between(snap, last) / tick / ((now - then) / 1000.0);
        break;
      }
    }
    QTest::qWait(100);
  }
  return {quiet_at, second_after};
}

template <typename F>
double host_ms(F&& f, int repeats = 3) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    QElapsedTimer t;
    t.start();
    f();
    best = std::min(best, t.nsecsElapsed() * 1e-6);
  }
  return best;
}

// The figures of the last size, for the ratios of the next.
std::map<std::string, double>& previous_size() {
  static std::map<std::string, double> figures;
  return figures;
}

void BM_LargeScene(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int entries = 100;
  const json doc = bench_scene(n, entries);
  const std::string N = std::to_string(n);
  std::map<std::string, double> f;
  for (auto _ : state) {
    PageRig rig;
    rig.load();
    init_page(rig);
    // Open: the host's answer to a file opened, until a click on the first
    // target has selected it.
    rig.js("(function(){ window.__benchT0 = performance.now(); return true; })()");
    rig.emit_signal("sig_scene_file", {{"ok", true}, {"doc", doc}, {"name", "bench"}});
    const auto give_up = std::chrono::steady_clock::now() + LONG_WAIT;
    for (;;) {
      const json v = rig.js(
          "(function(){ const rows = document.querySelectorAll('#side .target');"
          " if (document.querySelector('[data-section=targets] .list').dataset.count !== '" +
              N +
              "' || !rows.length) return false;"
              " if (!document.querySelector('.target.selected')) "
              "rows[0].querySelector('button.pick').click();"
              " if (!document.querySelector('.target.selected[data-index=\"0\"]')) return false;"
              " document.body.offsetHeight; return performance.now() - window.__benchT0; })()",
          LONG_WAIT);
      if (v.is_number()) {
        f["open_ms"] = v.get<double>();
        std::fprintf(stderr, "  %.0f ms: open %d targets\n", f["open_ms"], n);
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the scene never showed");
      QTest::qWait(2);
    }
    f["elements"] = rig.js("document.getElementsByTagName('*').length").get<double>();
    // The targets panel stands for that many targets (it builds the rows in
    // view).
    const auto shown_targets = [](int count) {
      return "document.querySelector('[data-section=targets] .list').dataset.count === '" +
             std::to_string(count) +
             "' && window.__vizTest.app.doc.targets.length === " + std::to_string(count);
    };
    const auto entry_sel = [](int k, const std::string& rest) {
      return "document.querySelector('.motion .entry[data-entry=\"" + std::to_string(k) + "\"] " + rest +
             "')";
    };
    // Add a target: the button, the host's pose of the model's joints.
    const std::size_t mark = rig.call_count();
    f["add_target_ms"] = timed_edit(
        rig, "document.querySelector('[data-section=targets] .section-tools button:last-child').click()",
        shown_targets(n + 1), [&] {
          const quorvel::web_test::SlotCall* fk = rig.wait_call("compute_fk", mark, std::chrono::seconds(60));
          if (!fk) throw std::runtime_error("no compute_fk");
          rig.emit_signal("sig_fk_result",
                          {{"req_id", fk->request["req_id"]},
                           {"ok", true},
                           {"tcp", {{"xyz_mm", {200, 0, 400}}, {"euler_xyz_deg", {180, 0, 0}}}}});
        });
    // Rename target 0: entry 0 moves to it and shows the new name.
    f["rename_target_ms"] = timed_edit(
        rig,
        "const i = document.querySelector('.target[data-index=\"0\"] input.name'); i.value = 'Renamed';"
        " i.dispatchEvent(new Event('change'))",
        entry_sel(0, "select") + ".selectedOptions[0].textContent === 'Renamed'");
    // Entry 1 moves to target 2 instead: chosen in its select (the list of
    // every target comes as the pointer enters it).
    f["retarget_entry_ms"] =
        timed_edit(rig,
                   entry_sel(1, "select") +
                       ".dispatchEvent(new MouseEvent('mouseenter')); const s = " + entry_sel(1, "select") +
                       "; s.dispatchEvent(new MouseEvent('mousedown')); s.value = '2';"
                       " s.dispatchEvent(new Event('change'))",
                   "window.__vizTest.app.doc.motions[0].entries[1].target === 2 && " +
                       entry_sel(1, "select") + ".value === '2'");
    // Entry 0 one down: entry 0 is now the move to target 2.
    f["reorder_entry_ms"] =
        timed_edit(rig, entry_sel(0, ".entry-tools button:nth-child(2)") + ".click()",
                   entry_sel(0, "select") + ".value === '2' && " + entry_sel(1, "select") +
                       ".selectedOptions[0].textContent === 'Renamed'");
    // A move appended, then removed again.
    f["add_entry_ms"] =
        timed_edit(rig, "document.querySelector('.motion .row.add button').click()",
                   "document.querySelectorAll('.motion .entry').length === " + std::to_string(entries + 1));
    f["delete_entry_ms"] =
        timed_edit(rig, entry_sel(entries, ".entry-tools button:last-child") + ".click()",
                   "document.querySelectorAll('.motion .entry').length === " + std::to_string(entries));
    // Delete target 3 (entry 2 moves to it), through the page's question:
    // timed from its "Yes" (the question shows first, and is not the edit).
    f["delete_question_ms"] =
        timed_edit(rig, "document.querySelector('.target[data-index=\"3\"] button.danger').click()",
                   "document.querySelector('.modal button.primary')");
    f["delete_target_ms"] = timed_edit(rig, "document.querySelector('.modal button.primary').click()",
                                       "!document.querySelector('.modal') && " + shown_targets(n));
    const auto [quiet, after] = settle_cpu();
    f["idle_after_ms"] = quiet;
    f["cpu_second_after_percent"] = after;

    // The host's side of an edit on the page's scene as it now stands: the
    // request read, the unsaved-changes check (its key against the saved
    // key), and an autosave tick that writes.
    const std::string request = json{{"doc", rig.js("window.__vizTest.app.sceneDoc()", LONG_WAIT)}}.dump();
    f["scene_mb"] = request.size() / 1e6;
    nlohmann::ordered_json scene;
    f["host_read_request_ms"] = host_ms([&] { scene = nlohmann::ordered_json::parse(request)["doc"]; });
    const std::string saved =
        quorvel::documents::scene_store::scene_key(nlohmann::ordered_json::parse(doc.dump()));
    std::string key;
    f["scene_key_ms"] = host_ms([&] { key = quorvel::documents::scene_store::scene_key(scene); });
    f["unsaved_check_ms"] = host_ms(
        [&] { benchmark::DoNotOptimize(quorvel::documents::scene_store::scene_key(scene) != saved); });
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-bench-autosave-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const quorvel::documents::scene_store::AutosaveStore store(dir / "viz_autosave.qvscene");
    f["autosave_ms"] = host_ms([&] {
      if (!quorvel::documents::scene_store::is_empty(scene) &&
          quorvel::documents::scene_store::scene_key(scene) != saved && !store.write_atomic(scene).ok)
        throw std::runtime_error("autosave failed");
    });
    std::filesystem::remove_all(dir);
  }
  auto& prev = previous_size();
  for (const auto& [name, value] : f) {
    state.counters[name] = value;
    const auto it = prev.find(name);
    if (it != prev.end() && it->second > 0 && name != "scene_mb")
      state.counters[name + "_x"] = value / it->second;
  }
  prev = f;
}
// Sizes in order, so that each ratio (`_x`) is against the size before.
BENCHMARK(BM_LargeScene)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quorvel::bench::engine_benchmarks_main(argc, argv); }

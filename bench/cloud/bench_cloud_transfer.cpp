// Upload and download of a 5 MiB scene to the cloud stand-in on loopback:
// through the API client (throughput, raw progress calls) and through the
// page's cloud bridge (throughput, progress reports that reach the page and
// their rate after thinning), each with the memory the process holds after
// its transfers (rss_mib) and at most (peak_rss_mib). The allocator keeps
// large blocks for reuse, as the program sets it at its start
// (common/heap_reuse.h); QUORVEL_BENCH_LIBC_HEAP=1 leaves the C library's
// own settings, for the comparison.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "bench/memory_status.h"
#include "cloud/cloud_client.h"
#include "common/heap_reuse.h"
#include "common/json_read.h"
#include "tests/cloud/cloud_standin.h"
#include "tests/gui/cloud/cloud_bridge_fixture.h"

namespace {

using namespace quorvel;
using cloud::testing::CloudStandin;

std::string five_mib_scene() {
  std::string text = "{\"format\": \"quorvel1-robot\", \"pad\": \"";
  text.append(cloud::MAX_UPLOAD_BYTES - text.size() - 2, 'p');
  text += "\"}";
  return text;
}

void report_memory(benchmark::State& state) {
  state.counters["rss_mib"] = quorvel::bench::rss_mib();
  state.counters["peak_rss_mib"] = quorvel::bench::peak_rss_mib();
}

struct ClientRig {
  CloudStandin standin;
  std::string token;
  std::string text = five_mib_scene();
  std::int64_t id = 0;
  ClientRig() {
    standin.start();
    standin.set_quota(std::int64_t{1} << 40);
    token = standin.add_account(1, "bench");
    id = standin.add_scene(1, "big", text);
  }
};

ClientRig& client_rig() {
  static ClientRig rig;
  return rig;
}

void BM_ClientUpload5MiB(benchmark::State& state) {
  auto& rig = client_rig();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    rig.standin.clear_log();  // it would hold every body sent
    auto r = cloud::put_scene(rig.standin.base(), rig.token, "big", rig.text, rig.id, 0, cloud::TIMEOUT_S,
                              [&](std::uint64_t, std::uint64_t) { ++calls; });
    if (!r.ok()) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.text.size()));
  state.counters["progress_calls_per_transfer"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
  report_memory(state);
}
BENCHMARK(BM_ClientUpload5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientDownload5MiB(benchmark::State& state) {
  auto& rig = client_rig();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    rig.standin.clear_log();
    auto r = cloud::get_scene(rig.standin.base(), rig.token, rig.id,
                              [&](std::uint64_t, std::uint64_t) { ++calls; });
    if (!r.ok()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.text.size()));
  state.counters["progress_calls_per_transfer"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
  report_memory(state);
}
BENCHMARK(BM_ClientDownload5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Through the bridge, on the real clock: the page's progress messages per
// second of transfer (the thinning allows at most about ten).
struct BridgeRig {
  int argc = 1;
  char name[8] = "bench";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  cloud_ui::testing::CloudBridgeFixture f{true};
  cloud_ui::Json doc;
  std::int64_t id = 0;
  BridgeRig() {
    f.standin.set_quota(std::int64_t{1} << 40);
    f.bridge.reset();
    f.make_bridge();
    doc = cloud_ui::testing::scene_doc("big");
    doc["pad"] = std::string(cloud::MAX_UPLOAD_BYTES - 400, 'p');
    id = f.standin.add_scene(7, "big", write_json(doc, SCENE_TEXT_STYLE));
  }
};

BridgeRig& bridge_rig() {
  static BridgeRig rig;
  return rig;
}

void report(benchmark::State& state, std::size_t reports, double seconds, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_reports_per_transfer"] =
      benchmark::Counter(static_cast<double>(reports) / static_cast<double>(state.iterations()));
  state.counters["page_reports_per_s"] = benchmark::Counter(seconds > 0 ? reports / seconds : 0);
  report_memory(state);
}

void BM_BridgeDownload5MiB(benchmark::State& state) {
  auto& rig = bridge_rig();
  auto& f = rig.f;
  const std::size_t bytes = f.standin.scene(rig.id)->text.size();
  std::size_t reports = 0;
  double seconds = 0;
  for (auto _ : state) {
    f.got.progress.clear();
    f.standin.clear_log();
    f.host.marked.clear();  // the recording page would hold every scene it was sent
    f.host.scene_files.clear();
    const auto before = f.host.scene_files.size();
    const auto start = std::chrono::steady_clock::now();
    f.bridge->open_file(
        QString::fromStdString(cloud_ui::Json{{"req_id", 1}, {"id", rig.id}, {"name", "big"}}.dump()));
    f.pump_until([&] { return f.host.scene_files.size() > before; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& p : f.got.progress) reports += p["phase"] != "done";
  }
  report(state, reports, seconds, bytes);
}
BENCHMARK(BM_BridgeDownload5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeUpload5MiB(benchmark::State& state) {
  auto& rig = bridge_rig();
  auto& f = rig.f;
  std::size_t reports = 0, bytes = 0;
  double seconds = 0;
  static int n = 0;  // across repetitions too
  for (auto _ : state) {
    f.got.progress.clear();
    f.standin.clear_log();
    f.host.uploaded.clear();
    const auto before = f.got.saved.size();
    const auto start = std::chrono::steady_clock::now();
    f.bridge->save_doc(rig.doc, "big-" + std::to_string(++n));  // never an unchanged skip
    f.pump_until([&] { return f.got.saved.size() > before; });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (f.got.saved.back()["ok"] != true) state.SkipWithError("save failed");
    for (const auto& p : f.got.progress) reports += p["phase"] != "done";
    bytes = f.got.progress.front()["total"].get<std::size_t>();
  }
  report(state, reports, seconds, bytes);
}
BENCHMARK(BM_BridgeUpload5MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reply of the largest size taken, in the shape that costs the reader the
// most: lists nested to the depth cap, side by side, in an object that says
// ok. Counters: the reader's verdict (1 taken, 0 refused) and the memory
// the read adds at its peak, beyond the text itself (read_peak_mib).
void BM_ReadDeepAndWideReply16MiB(benchmark::State& state) {
  // Within the depth cap, with the object and its list around them.
  const std::string deep = std::string(MAX_JSON_DEPTH - 2, '[') + std::string(MAX_JSON_DEPTH - 2, ']');
  std::string text = "{\"ok\": true, \"files\": [";
  while (text.size() + deep.size() + 3 < cloud::MAX_REPLY_BYTES) text += deep + ",";
  text += deep + "]}";
  double added = 0;
  bool taken = false;
  for (auto _ : state) {
    const double base = bench::rss_mib();
    bench::reset_peak_rss();
    {
      const cloud::CloudReply reply = cloud::read_reply(text);
      taken = reply.ok();
    }
    added = std::max(added, bench::peak_rss_mib() - base);
  }
  state.counters["taken"] = taken;
  state.counters["read_peak_mib"] = added;
}
BENCHMARK(BM_ReadDeepAndWideReply16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("QUORVEL_BENCH_LIBC_HEAP"); !v || std::string_view(v) != "1")
    quorvel::keep_large_blocks_for_reuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

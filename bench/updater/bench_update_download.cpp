// Download and verification of a 100 MiB package from the local stand-in of
// the update service: the streaming GET, the writes in 256 KiB pieces and
// the SHA-256 computed as the bytes arrive. Target: at least 200 MB/s.
#include <benchmark/benchmark.h>

#include "tests/updater/updater_fixture.h"

namespace {

using namespace quorvel::updater;
using namespace quorvel::updater::testing;

void BM_DownloadAndVerify100MiB(benchmark::State& state) {
  UpdateService service(100u << 20);
  TempDir dir;
  const Updater up({.installation = packaged_install(dir.path()), .system = std::make_shared<SimSystem>()});
  const Offer offer = service.offer("/pkg/good");
  for (auto _ : state) {
    const Outcome r = up.download(offer.url, up.new_path(), offer.sha256, offer.size);
    if (!r.ok) {
      state.SkipWithError(("download failed: " + r.error->err).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * offer.size);
}
BENCHMARK(BM_DownloadAndVerify100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The parts on their own: the loopback transfer into a sink that drops the
// bytes, and the streaming digest of the same amount in 256 KiB pieces.
void BM_TransferOnly100MiB(benchmark::State& state) {
  UpdateService service(100u << 20);
  const std::string url = service.url("/pkg/good");
  for (auto _ : state) {
    HttpRequest req;
    req.url = url;
    req.total_timeout_ms = 0;
    req.on_body = [](std::string_view) { return true; };
    const HttpResponse r = quorvel::cloud::http_request(req);
    if (r.status != 200) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_TransferOnly100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Sha256Streaming100MiB(benchmark::State& state) {
  const std::string piece(DOWNLOAD_PIECE, 'x');
  for (auto _ : state) {
    Sha256 h;
    for (int i = 0; i < 400; ++i) h.update(piece);
    benchmark::DoNotOptimize(h.hex_digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 400 * DOWNLOAD_PIECE);
}
BENCHMARK(BM_Sha256Streaming100MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

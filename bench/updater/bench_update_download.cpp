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

}  // namespace

BENCHMARK_MAIN();

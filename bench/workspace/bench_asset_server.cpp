// The asset server on loopback: a 1 MB mesh and small page files fetched by
// 8 concurrent keep-alive clients (bytes per second, and the p99 latency of
// the small files as a counter in microseconds).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "workspace/http_server.h"

namespace {
namespace fs = std::filesystem;

struct Site {
  fs::path dir;
  std::unique_ptr<quorvel::workspace::AssetHttpServer> server;
  Site() {
    char tmpl[] = "/tmp/vizbench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "mesh.STL", std::ios::binary) << std::string(1 << 20, 'm');
    std::ofstream(dir / "index.html") << std::string(2000, 'h');
    std::ofstream(dir / "app.js") << std::string(8000, 'j');
    server = std::make_unique<quorvel::workspace::AssetHttpServer>(dir);
    server->start();
  }
  ~Site() {
    server->stop();
    fs::remove_all(dir);
  }
};
Site& site() {
  static Site s;
  return s;
}

void BM_Mesh1MB(benchmark::State& state) {
  httplib::Client c("127.0.0.1", site().server->port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get("/mesh.STL");
    if (!r || r->status != 200) state.SkipWithError("request failed");
    bytes += r ? r->body.size() : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Mesh1MB)->Threads(8)->UseRealTime();

std::mutex latencies_mutex;
std::vector<double> latencies;

void BM_SmallFiles(benchmark::State& state) {
  httplib::Client c("127.0.0.1", site().server->port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> mine;
  int k = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(++k % 2 ? "/index.html" : "/app.js");
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  std::lock_guard lock(latencies_mutex);
  latencies.insert(latencies.end(), mine.begin(), mine.end());
}
BENCHMARK(BM_SmallFiles)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    std::printf("small files over all runs: %zu requests, p50 %.1f us, p99 %.1f us\n", latencies.size(),
                at(0.5), at(0.99));
  }
  benchmark::Shutdown();
}

// The asset server on loopback: a 1 MB mesh and small page files fetched by
// 8 concurrent keep-alive clients (bytes per second, and the p99 latency of
// the small files as a counter in microseconds); 8 clients at once asking
// for a 640 KiB script 256 times over in one multi-range request (the bytes
// of each reply and the peak memory); and the page's fresh requests from 6
// parallel connections while other local clients hold 200 idle connections
// and 8 that send one byte a second (each reopened as soon as the server
// closes it) and 8 more send those multi-range requests one after another.
// Target: no page request over 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/process_memory.h"
#include "workspace/http_server.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BUNDLE_BYTES = 640 << 10;

struct Site {
  fs::path dir;
  std::unique_ptr<quorvel::workspace::AssetHttpServer> server;
  Site() {
    char tmpl[] = "/tmp/vizbench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "mesh.STL", std::ios::binary) << std::string(1 << 20, 'm');
    std::ofstream(dir / "index.html") << std::string(2000, 'h');
    std::ofstream(dir / "app.js") << std::string(8000, 'j');
    fs::create_directories(dir / "dist");
    std::ofstream(dir / "dist" / "app.js") << std::string(BUNDLE_BYTES, 'b');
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

// Request latencies of one benchmark over all its runs and threads, in µs.
struct Latencies {
  explicit Latencies(const char* n) : name(n) {}
  const char* name;
  std::mutex mutex;
  std::vector<double> all;
  void add(const std::vector<double>& mine) {
    std::lock_guard lock(mutex);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  void print() {
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    const auto over_100ms = all.end() - std::upper_bound(all.begin(), all.end(), 100e3);
    std::printf(
        "%s over all runs: %zu requests, p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us, %td over 100 "
        "ms\n",
        name, all.size(), at(0.5), at(0.99), at(0.999), all.back(), over_100ms);
  }
};
Latencies small_files("small files");
Latencies page_under_siege("page under siege");

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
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

void BM_SmallFiles(benchmark::State& state) {
  httplib::Client c("127.0.0.1", site().server->port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> mine;
  int k = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = c.Get(++k % 2 ? "/index.html" : "/app.js");
    mine.push_back(micros_since(t0));
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  small_files.add(mine);
}
BENCHMARK(BM_SmallFiles)->Threads(8)->UseRealTime();

// "bytes=0-,0-,…": the whole file 256 times over.
const httplib::Headers& many_ranges() {
  static const httplib::Headers h = [] {
    std::string value = "bytes=0-";
    for (int i = 1; i < 256; ++i) value += ",0-";
    return httplib::Headers{{"Range", value}};
  }();
  return h;
}

void reset_peak(const benchmark::State&) { quorvel::bench::reset_peak_memory(); }

// One such request at a time, and 8 at once, each on a fresh connection.
void BM_ManyRangesOnTheBundle(benchmark::State& state) {
  std::size_t bytes = 0, replies = 0;
  for (auto _ : state) {
    httplib::Client c("127.0.0.1", site().server->port);
    c.set_read_timeout(60, 0);
    auto r = c.Get("/dist/app.js", many_ranges());
    if (!r) state.SkipWithError("request failed");
    bytes += r ? r->body.size() : 0;
    ++replies;
  }
  // Per request: the mean over the threads.
  state.counters["reply_bytes"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(replies), benchmark::Counter::kAvgThreads);
  state.counters["file_bytes"] =
      benchmark::Counter(static_cast<double>(BUNDLE_BYTES), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["peak_mib"] = quorvel::bench::peak_memory_mib();
}
BENCHMARK(BM_ManyRangesOnTheBundle)->Threads(1)->Threads(8)->UseRealTime()->Setup(reset_peak);

// Other local clients: IDLE connections that never send, and TRICKLING ones
// that send a request one byte a second; one thread keeps them all open,
// reconnecting each as soon as the server closes it.
class Siege {
 public:
  static constexpr int IDLE = 200;
  static constexpr int TRICKLING = 8;

  static constexpr int RANGE_FLOODS = 8;

  explicit Siege(int port) : port_(port) {
    for (int i = 0; i < IDLE + TRICKLING; ++i) peers_.push_back({open_socket(), 0, Clock::now()});
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < RANGE_FLOODS; ++i) floods_.emplace_back([this] { flood(); });
  }
  ~Siege() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : floods_) t.join();
    for (const Peer& p : peers_) ::close(p.fd);
  }
  // How often the server closed one of them.
  int reopened() const { return reopened_; }
  // The multi-range requests answered, and the bytes of their replies.
  int flood_replies() const { return flood_replies_; }
  double flood_reply_bytes() const {
    return flood_replies_ ? static_cast<double>(flood_bytes_) / flood_replies_ : 0.0;
  }

 private:
  struct Peer {
    int fd;
    std::size_t sent;
    Clock::time_point next;
  };
  int open_socket() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void run() {
    const std::string request =
        "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        Peer& p = peers_[i];
        if (fds[i].revents != 0) {  // closed by the server (or an answer: done with it too)
          ::close(p.fd);
          p = {open_socket(), 0, now};
          ++reopened_;
          continue;
        }
        if (i >= static_cast<std::size_t>(IDLE) && now >= p.next) {
          ::send(p.fd, request.data() + p.sent % request.size(), 1, MSG_NOSIGNAL);
          ++p.sent;
          p.next = now + std::chrono::seconds(1);
        }
      }
    }
  }
  // Multi-range requests on the bundle, one after another.
  void flood() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    while (!stop_) {
      auto r = c.Get("/dist/app.js", many_ranges());
      if (!r) continue;
      flood_bytes_ += r->body.size();
      ++flood_replies_;
    }
  }
  int port_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::atomic<int> flood_replies_{0};
  std::atomic<std::size_t> flood_bytes_{0};
  std::thread thread_;
  std::vector<std::thread> floods_;
};
std::unique_ptr<Siege> siege;

void start_siege(const benchmark::State&) {
  quorvel::bench::reset_peak_memory();
  siege = std::make_unique<Siege>(site().server->port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them all
}
void end_siege(const benchmark::State&) { siege.reset(); }

// The page's own requests: a fresh connection for each, as a page load opens
// them, 6 at a time (a browser's connections per origin).
void BM_PageUnderSiege(benchmark::State& state) {
  std::vector<double> mine;
  int k = 0, unanswered = 0;
  for (auto _ : state) {
    httplib::Client c("127.0.0.1", site().server->port);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    auto r = c.Get(++k % 2 ? "/index.html" : "/app.js");
    mine.push_back(micros_since(t0));
    if (!r || r->status != 200) ++unanswered;
  }
  state.counters["unanswered"] = benchmark::Counter(unanswered, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0 && siege) {
    state.counters["siege_reopened"] = siege->reopened();
    state.counters["flood_replies"] = siege->flood_replies();
    state.counters["flood_reply_bytes"] = siege->flood_reply_bytes();
    state.counters["peak_mib"] = quorvel::bench::peak_memory_mib();
  }
  page_under_siege.add(mine);
}
// Long enough for the server to close and the siege to reopen idle and
// trickling connections while the page loads.
BENCHMARK(BM_PageUnderSiege)
    ->Threads(6)
    ->UseRealTime()
    ->MinTime(6.0)
    ->Setup(start_siege)
    ->Teardown(end_siege);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  small_files.print();
  page_under_siege.print();
  benchmark::Shutdown();
}

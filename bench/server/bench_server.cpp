// Round trip of a non-motion command against a plain loopback server of the
// same framing, on its own and taken in turns with it; the emergency-stop latency (TCP frame sent to the
// first stop frame on the simulated bus) while 16 clients stream motion commands, and on a fresh connection
// while 300 idle and 10 trickling connections are held; and the memory 64 clients cost that each send a 1 MiB
// body of the shape that costs the reader the most.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../../bench/memory_status.h"
#include "../../tests/server/sim_controller.h"
#include "../../tests/server/tcp_client.h"
#include "can/clock.h"
#include "can/simulated_arm.h"
#include "common/console.h"
#include "server/controller_server.h"

namespace {

using namespace quorvel;
using server::testing::TcpClient;

// Keeps the server's printed lines out of the benchmark's report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    write_printed_lines();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// When the controller hands over the first stop frame (on the arm's clock):
// the split of a stop's latency into the server's part (request in, up to
// the write) and the bus's part.
class StopWriteStamps {
 public:
  void note(const can::TPCANMsg& msg, can::Clock::Duration t) {
    if (msg.DATA[0] != 0xFE || msg.DATA[1] != 0x98) return;
    std::lock_guard l(mutex_);
    if (!first_) first_ = t;
  }
  // The first stop frame's hand-over since the last call, and a new start.
  std::optional<can::Clock::Duration> take_first() {
    std::lock_guard l(mutex_);
    return std::exchange(first_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<can::Clock::Duration> first_;
};

struct Rig {
  std::shared_ptr<can::ScaledClock> clock = std::make_shared<can::ScaledClock>(1.0);
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>(clock);
  std::shared_ptr<StopWriteStamps> stamps = std::make_shared<StopWriteStamps>();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
  std::unique_ptr<server::MotorControlServer> srv;

  Rig() {
    std::filesystem::create_directories(dir);
    server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
    server::ServerOptions o;
    o.create_controller = [this](int usb_id) {
      return server::testing::sim_controller(
          arm, usb_id, std::make_shared<server::testing::WatchedArm>(arm, [this](const can::TPCANMsg& m) {
            stamps->note(m, arm->clock().now());
          }));
    };
    o.settings = config::SettingsFiles::in(dir);
    srv = std::make_unique<server::MotorControlServer>(o);
    srv->start_server("127.0.0.1", 0, true, 1);
  }
  ~Rig() {
    srv.reset();
    std::filesystem::remove_all(dir);
  }
};

const std::string REQUEST = R"({"action": "robodk_simu", "params": null})";

void BM_ServerRoundTrip(benchmark::State& state) {
  QuietStdout quiet;
  Rig rig;
  TcpClient c(rig.srv->listening_port());
  const std::string bytes = TcpClient::frame(REQUEST);
  for (auto _ : state) {
    c.send_raw(bytes);
    benchmark::DoNotOptimize(c.reply());
  }
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

// A plain loopback server of the same framing, one connection at a time:
// a blocking receive of the length prefix, one of the body, and the frame
// sent straight back in one send (three system calls a request).
class PlainEchoServer {
 public:
  PlainEchoServer() : listen_fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Ends after its one client has closed its connection.
  ~PlainEchoServer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buf(8 + 65536);
    for (;;) {
      if (::recv(fd, buf.data(), 8, MSG_WAITALL) != 8) break;
      std::uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(buf[i]);
      if (n > buf.size() - 8) break;
      if (::recv(fd, buf.data() + 8, n, MSG_WAITALL) != static_cast<ssize_t>(n)) break;
      ::send(fd, buf.data(), 8 + n, MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  int listen_fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_RawEchoRoundTrip(benchmark::State& state) {
  PlainEchoServer echo;
  TcpClient c(echo.port());
  const std::string bytes = TcpClient::frame(REQUEST);
  for (auto _ : state) {
    c.send_raw(bytes);
    benchmark::DoNotOptimize(c.reply());
  }
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

// The server's round trip against the plain server's, taken in turns in the
// same run so that the machine's load weighs on both alike: each iteration
// is one request to each. median_ratio and fastest_ratio are the server's
// median and fastest round trip over the plain server's.
void BM_ServerAgainstPlainServer(benchmark::State& state) {
  QuietStdout quiet;
  Rig rig;
  PlainEchoServer echo;
  const std::string bytes = TcpClient::frame(REQUEST);
  std::vector<double> server_us, plain_us;
  server_us.reserve(static_cast<std::size_t>(state.max_iterations));
  plain_us.reserve(static_cast<std::size_t>(state.max_iterations));
  {
    TcpClient to_server(rig.srv->listening_port());
    TcpClient to_plain(echo.port());
    // Both connections served once before the figures count.
    to_server.send_raw(bytes);
    to_server.reply();
    to_plain.send_raw(bytes);
    to_plain.reply();
    const auto round_trip = [&bytes](TcpClient& c) {
      const auto t0 = std::chrono::steady_clock::now();
      c.send_raw(bytes);
      benchmark::DoNotOptimize(c.reply());
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
      server_us.push_back(round_trip(to_server));
      plain_us.push_back(round_trip(to_plain));
    }
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double server_min = *std::min_element(server_us.begin(), server_us.end());
  const double plain_min = *std::min_element(plain_us.begin(), plain_us.end());
  const double server_p50 = median(server_us), plain_p50 = median(plain_us);
  state.counters["server_p50_us"] = server_p50;
  state.counters["plain_p50_us"] = plain_p50;
  state.counters["server_min_us"] = server_min;
  state.counters["plain_min_us"] = plain_min;
  state.counters["median_ratio"] = server_p50 / plain_p50;
  state.counters["fastest_ratio"] = server_min / plain_min;
}
BENCHMARK(BM_ServerAgainstPlainServer)->UseRealTime()->Iterations(20000);

double us(can::Clock::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One stop and its release on `client`: request sent to the first stop
// frame's first bit, and the hand-over to the CAN interface in between;
// nothing when no stop frame went out (or no reply came). reply_us counts
// from `since` (on the arm's clock; the request's sending when not given)
// to the reply. unreached: the reply named joints the stop did not reach.
struct Stop {
  std::optional<double> total_us, server_us, bus_us, reply_us;
  bool unreached = false;
};
Stop stop_once(Rig& rig, TcpClient& client, benchmark::State* timed,
               std::optional<can::Clock::Duration> since = std::nullopt) {
  rig.arm->clear_frames();
  rig.stamps->take_first();
  const auto sent = rig.arm->clock().now();
  client.send("emergency_stop", 1);
  const auto reply = client.reply();
  const bool answered = reply.has_value();
  const auto replied = rig.arm->clock().now();
  if (timed) timed->PauseTiming();
  const auto handed = rig.stamps->take_first();
  Stop out;
  out.unreached = reply && reply->find("unreached_joints") != std::string::npos;
  for (const auto& f : rig.arm->frames()) {
    if (answered && f.msg.DATA[0] == 0xFE && f.msg.DATA[1] == 0x98) {
      out.total_us = us(f.start - sent);
      out.reply_us = us(replied - since.value_or(sent));
      if (handed) {
        out.server_us = us(*handed - sent);
        out.bus_us = us(f.start - *handed);
      }
      break;
    }
  }
  client.send("emergency_stop", 0);
  client.reply();
  if (timed) timed->ResumeTiming();
  return out;
}

// p50_us, p99_us, max_us of the figures (sorted here) under a prefix.
void latency_counters(benchmark::State& state, std::vector<double> v, const std::string& prefix) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[prefix + "p50_us"] = v[v.size() / 2];
  state.counters[prefix + "p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  state.counters[prefix + "max_us"] = v.back();
}

void BM_EmergencyStopLatencyUnderLoad(benchmark::State& state) {
  QuietStdout quiet;
  Rig rig;
  const std::uint16_t port = rig.srv->listening_port();
  // The streamed command: dynamic_move where the controller has it, else a
  // tool command (one CAN frame per request).
  const nlohmann::ordered_json goal = {{"1", 180}, {"2", 90}, {"3", 83}, {"4", 30}, {"5", 110}, {"6", 30}};
  std::string stream_action = "dynamic_move";
  nlohmann::ordered_json stream_params = {goal, {0, 0, 0, 0, 0, 0}, {90, 45, 200, 200, 200, 100}};
  {
    TcpClient probe(port);
    probe.send(stream_action, stream_params);
    if (!probe.reply()) {
      stream_action = "servo_gripper";
      stream_params = 20;
    }
  }
  std::atomic<bool> done{false};
  std::atomic<int> streaming{0};
  std::vector<std::thread> streamers;
  for (int i = 0; i < 16; ++i) {
    streamers.emplace_back([&] {
      // Each client streams at 50 Hz, the rate of a teach playback.
      TcpClient c(port);
      const auto started = std::chrono::steady_clock::now();
      auto next = started;
      while (!done) {
        c.send(stream_action, stream_params);
        if (!c.reply()) return;
        if (next == started) ++streaming;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Every streamer connected and served once: the stops below are not
  // queued behind their connects.
  while (streaming < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A connection's first request also waits for the server to accept the
  // connection and start its thread: that stop is measured once on its own.
  // The operator's connection is then served once before the timed stops,
  // as a client that connected earlier is.
  std::optional<double> first_request_us;
  {
    TcpClient fresh(port);
    first_request_us = stop_once(rig, fresh, nullptr).total_us;
  }
  TcpClient operator_(port);
  operator_.send("emergency_stop", 0);
  operator_.reply();
  std::vector<double> latencies_us, server_us, bus_us;
  int unreached = 0;
  for (auto _ : state) {
    const Stop s = stop_once(rig, operator_, &state);
    unreached += s.unreached;
    if (s.total_us) latencies_us.push_back(*s.total_us);
    if (s.server_us) server_us.push_back(*s.server_us);
    if (s.bus_us) bus_us.push_back(*s.bus_us);
  }
  done = true;
  for (auto& t : streamers) t.join();
  // p50_us, p99_us, max_us: request sent to the first stop frame's first bit,
  // over the stops of a connection already served; first_request_us: the
  // same for a new connection's first request; server_*: request sent to the
  // frame handed to the CAN interface (the server's wake-up, read, decode and
  // stop path); bus_*: from there to the bus; unreached_reports: stops
  // whose reply named a joint as not reached (every driver answers here).
  latency_counters(state, latencies_us, "");
  state.counters["unreached_reports"] = unreached;
  if (first_request_us) state.counters["first_request_us"] = *first_request_us;
  latency_counters(state, server_us, "server_");
  latency_counters(state, bus_us, "bus_");
  state.SetLabel("16 clients streaming " + stream_action + " at 50 Hz");
}
BENCHMARK(BM_EmergencyStopLatencyUnderLoad)->UseRealTime()->Iterations(300);

// Connections that hold a place on the server: IDLE ones that connected and
// never send, and TRICKLING ones that send a frame's bytes one at a time,
// each well within the receive time-out, the length prefix announcing the
// largest body. A trickling connection the server closes is opened again.
class HeldConnections {
 public:
  static constexpr int IDLE = 300, TRICKLING = 10;

  explicit HeldConnections(std::uint16_t port) : port_(port) {
    for (int i = 0; i < IDLE; ++i) add_idle();
    trickler_ = std::thread([this] { trickle(); });
  }
  ~HeldConnections() {
    done_ = true;
    trickler_.join();
  }
  void add_idle() { idle_.push_back(std::make_unique<TcpClient>(port_)); }

 private:
  void trickle() {
    const std::string bytes = TcpClient::frame(std::string(1048576, ' '));
    std::vector<std::unique_ptr<TcpClient>> conns(TRICKLING);
    std::vector<std::size_t> at(TRICKLING, 0);
    while (!done_) {
      for (int i = 0; i < TRICKLING; ++i) {
        if (!conns[i] || ::send(conns[i]->fd(), &bytes[at[i]], 1, MSG_NOSIGNAL) != 1) {
          conns[i] = std::make_unique<TcpClient>(port_);
          at[i] = 0;
          continue;
        }
        at[i] = (at[i] + 1) % bytes.size();
      }
      for (int t = 0; t < 100 && !done_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::uint16_t port_;
  std::vector<std::unique_ptr<TcpClient>> idle_;
  std::atomic<bool> done_{false};
  std::thread trickler_;
};

// A fresh client's emergency stop while 300 idle and 10 trickling
// connections are held: from its connect to the reply (reply_*, the figure
// that must stay within 100 ms), and from the request to the first stop
// frame's first bit (stop_*); refused counts the stops that got no answer
// or sent no stop frame. Before each stop one more idle connection is
// opened, so the server is as full as before.
void BM_EmergencyStopFreshClientWhileConnectionsAreHeld(benchmark::State& state) {
  QuietStdout quiet;
  Rig rig;
  const std::uint16_t port = rig.srv->listening_port();
  HeldConnections held(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every trickler has begun its frame
  std::vector<double> reply_us, stop_us, connect_us;
  int refused = 0;
  for (auto _ : state) {
    const auto start = rig.arm->clock().now();
    {
      TcpClient fresh(port);
      connect_us.push_back(us(rig.arm->clock().now() - start));
      const Stop s = stop_once(rig, fresh, &state, start);
      state.PauseTiming();
      if (s.total_us) {
        stop_us.push_back(*s.total_us);
        reply_us.push_back(*s.reply_us);
      } else {
        ++refused;
      }
    }
    held.add_idle();
    state.ResumeTiming();
  }
  latency_counters(state, reply_us, "reply_");
  latency_counters(state, stop_us, "stop_");
  latency_counters(state, connect_us, "connect_");
  state.counters["refused"] = refused;
  state.SetLabel("300 idle and 10 trickling connections held");
}
BENCHMARK(BM_EmergencyStopFreshClientWhileConnectionsAreHeld)->UseRealTime()->Iterations(50);

// 64 clients at once, each sending a 1 MiB body of empty objects in a list,
// the shape that costs the reader the most per byte: the memory the server
// holds at the peak (peak_added_mib) and after they were all answered
// (rss_added_mib), beyond what it held before.
void BM_LargeRequestsFromAllClients(benchmark::State& state) {
  QuietStdout quiet;
  Rig rig;
  const std::uint16_t port = rig.srv->listening_port();
  std::string body = "[";
  while (body.size() + 4 <= 1048576) body += body.size() > 1 ? ",{}" : "{}";
  body += "]";
  const std::string bytes = TcpClient::frame(body);
  double peak = 0, after = 0;
  for (auto _ : state) {
    const double base = bench::rss_mib();
    bench::reset_peak_rss();
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < server::MotorControlServer::MAX_CLIENTS; ++i)
      clients.push_back(std::make_unique<TcpClient>(port));
    std::vector<std::thread> senders;
    for (auto& c : clients) senders.emplace_back([&c, &bytes] { c->send_raw(bytes); });
    for (auto& t : senders) t.join();
    for (auto& c : clients) (void)c->closed_by_server();
    peak = std::max(peak, bench::peak_rss_mib() - base);
    after = std::max(after, bench::rss_mib() - base);
  }
  state.counters["peak_added_mib"] = peak;
  state.counters["rss_added_mib"] = after;
}
BENCHMARK(BM_LargeRequestsFromAllClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();

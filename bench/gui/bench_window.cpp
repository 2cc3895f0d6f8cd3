// The window's own costs on the simulated arm at real time:
//   StatusTickStall        how long one status tick keeps the GUI thread
//                          (an angle read and forward kinematics);
//   EmergencyClickToFrame  from a click on the emergency button (posted
//                          mouse events, through the event loop) to the first
//                          stop frame on the simulated bus.
// Both report their median, p99 and worst in microseconds as counters.
//   LogFloodThenExit       the window's memory after 200 refused requests
//                          whose parameter is a 1 MB text reached its log
//                          panel, and the time of File > Exit after them.
// With --burst-clients PORT SECONDS FILE it benchmarks nothing and is the
// client side of bench/gui/printed_lines.sh instead: four clients send
// requests one after the other to a running window's control port until
// the server closes them (or SECONDS pass), and FILE gets the number of
// every request whose reply came (see burst_clients).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "bench/gui/started_window.h"
#include "bench/memory_status.h"
#include "common/console.h"
#include "tests/server/tcp_client.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

using bench::report;
using bench::StartedWindow;

void StatusTickStall(benchmark::State& state) {
  StartedWindow w;
  if (!w.window->is_running) return state.SkipWithError("the server did not start");
  std::vector<double> us;
  for (auto _ : state) {
    w.window->_last_label_update = 0;  // every tick updates the labels and logs
    const auto t0 = Clock::now();
    w.window->update_status();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(StatusTickStall)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

bool is_stop_frame(const can::FrameRecord& f) {
  return f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFE;
}

void EmergencyClickToFrame(benchmark::State& state) {
  StartedWindow w;
  if (!w.window->is_running) return state.SkipWithError("the server did not start");
  QPushButton* button = w.window->emg_btn;
  std::vector<double> first_frame_us, handler_us, pressed_us, released_us;
  // Where the click's time goes: the button's pressed and released signals
  // come after Qt's own handling of each mouse event, just before the click
  // reaches the window's slot.
  std::optional<Clock::time_point> pressed_at, released_at;
  QObject::connect(button, &QPushButton::pressed, [&] { pressed_at = Clock::now(); });
  QObject::connect(button, &QPushButton::released, [&] { released_at = Clock::now(); });
  for (auto _ : state) {
    state.PauseTiming();
    w.window->server().set_emergency_stop(false);
    w.window->update_status();  // the button reads "Emergency Stop" again
    // The click arrives at an idle loop: the repaint those labels asked for is done.
    QCoreApplication::processEvents();
    const std::size_t before = w.arm->frames().size();
    state.ResumeTiming();
    // The bus records each frame on the arm's clock (real time here).
    const can::Clock::Duration t0 = w.arm->clock().now();
    const auto wall0 = Clock::now();
    pressed_at.reset();
    released_at.reset();
    const QPoint c = button->rect().center();
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        button, new QMouseEvent(QEvent::MouseButtonRelease, c, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    std::optional<can::Clock::Duration> first;
    while (!first && Clock::now() - wall0 < std::chrono::seconds(2)) {
      QCoreApplication::processEvents();
      const auto frames = w.arm->frames();
      for (auto f = frames.begin() + static_cast<std::ptrdiff_t>(before); f != frames.end(); ++f)
        if (is_stop_frame(*f)) {
          first = f->start;
          break;
        }
    }
    if (!first) return state.SkipWithError("no stop frame within 2 s");
    first_frame_us.push_back(std::chrono::duration<double, std::micro>(*first - t0).count());
    handler_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - wall0).count());
    if (pressed_at && released_at) {
      pressed_us.push_back(std::chrono::duration<double, std::micro>(*pressed_at - wall0).count());
      released_us.push_back(std::chrono::duration<double, std::micro>(*released_at - *pressed_at).count());
    }
  }
  report(state, first_frame_us);
  std::sort(handler_us.begin(), handler_us.end());
  state.counters["gui_blocked_median_us"] = handler_us[handler_us.size() / 2];
  // press_*: click posted to the pressed signal; release_*: from there to the
  // released signal (the slot runs next).
  const auto split = [&state](std::vector<double> v, const std::string& name) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_median_us"] = v[v.size() / 2];
    state.counters[name + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  split(pressed_us, "press");
  split(released_us, "release");
}
BENCHMARK(EmergencyClickToFrame)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200 emergency_stop requests, each with a 1 MB text as its parameter, on
// the window's server; every line the server prints for them reaches the
// log panel as the window's standard output hands it over (the text, then
// its line break). Counters: the window's memory before and after the
// flood (rss_before_mib, rss_after_mib), the panel's characters, and the
// time from File > Exit to the window's end (exit_ms).
void LogFloodThenExit(benchmark::State& state) {
  for (auto _ : state) {
    StartedWindow w;
    if (!w.window->is_running) return state.SkipWithError("the server did not start");
    QCoreApplication::processEvents();
    const double before = bench::rss_mib();
    const std::uint16_t port = static_cast<std::uint16_t>(w.window->port_entry->text().toInt());
    const std::string text(1000000, 'x');
    for (int i = 0; i < 200; ++i) {
      LineCapture printed;
      {
        server::testing::TcpClient c(port);
        c.send("emergency_stop", text);
        (void)c.read_until_closed();
      }
      for (const std::string& line : printed.lines()) {
        w.window->append_log(QString::fromStdString(line));
        w.window->append_log(QStringLiteral("\n"));
      }
    }
    QCoreApplication::processEvents();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = bench::rss_mib();
    state.counters["panel_chars"] = w.window->log_area->document()->characterCount();
    const auto t0 = Clock::now();
    w.window->act_exit->trigger();
    QCoreApplication::processEvents();
    w.window->server().stop();
    w.window.reset();
    state.counters["exit_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
}
BENCHMARK(LogFloodThenExit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four clients, each sending the next request as soon as the last one's
// reply came. Request n is a pose move to x = n mm, beyond the arm's reach:
// the server prints its line ("... [n, ms, 0, 0, 0, 0, \"xyz\", 0.5]", ms
// the time since the burst began) before it answers "no solution", and
// nothing moves. Every n whose reply came is written to `out`, one a line;
// stdout gets the count. A client ends when the server closes it.
int burst_clients(std::uint16_t port, double seconds, const std::string& out) {
  constexpr int CLIENTS = 4;
  constexpr long FIRST = 10000000;  // n of client c starts at FIRST * (c + 1)
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::mutex mutex;
  std::vector<long> acknowledged;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      std::vector<long> mine;
      try {
        server::testing::TcpClient client(port);
        for (long n = FIRST * (c + 1); Clock::now() < until; ++n) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
          client.send("move_xyz_rotation", {n, ms, 0, 0, 0, 0, "xyz", 0.5});
          if (!client.reply(std::chrono::seconds(10))) break;
          mine.push_back(n);
        }
      } catch (const std::exception& e) {
        // A connection cut off by the ending process, or none at all.
        if (mine.empty()) {
          std::fprintf(stderr, "client %d: %s\n", c, e.what());
          ++failed;
        }
      }
      std::lock_guard lock(mutex);
      acknowledged.insert(acknowledged.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  std::ofstream file(out);
  for (long n : acknowledged) file << n << '\n';
  std::printf("%zu requests acknowledged\n", acknowledged.size());
  return failed == CLIENTS ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--burst-clients")
    return burst_clients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atof(argv[3]), argv[4]);
  return quorvel::bench::run_window_benchmarks(argc, argv);
}

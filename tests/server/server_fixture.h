// A control server on the simulated arm (scaled clock), with its settings
// files in a temporary directory and every printed line captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/clock.h"
#include "can/simulated_arm.h"
#include "common/console.h"
#include "server/controller_server.h"
#include "sim_controller.h"
#include "tcp_client.h"

namespace quorvel::server::testing {

// One request, its reply (nothing: none), and the lines it prints (empty:
// not checked).
struct ActionCase {
  const char* action;
  nlohmann::ordered_json params;
  std::optional<std::string> reply;
  std::vector<std::string> printed;
};

class ServerTest : public ::testing::Test {
 protected:
  // Fast enough for multi-second moves, slow enough that an angle read's
  // 50 ms window still holds the replies on a busy machine.
  static constexpr double TIME_SCALE = 5.0;

  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-server-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    arm->set_homing_delay(std::chrono::milliseconds(200));
  }
  void TearDown() override {
    server.reset();
    // The pending starts of the last moves keep their controller (in its
    // start queue): wait until they have run out, so that none of them sends
    // or prints while the next test runs.
    EXPECT_TRUE(soon(
        [this] {
          std::lock_guard lock(made_mutex);
          return std::all_of(made.begin(), made.end(), [](const auto& mc) { return mc.expired(); });
        },
        std::chrono::seconds(60)))
        << "motor threads outlived the test";
    std::filesystem::remove_all(dir);
  }

  ServerOptions options() {
    ServerOptions o;
    o.create_controller = [this](int usb_id) {
      ++controllers_made;
      auto mc = sim_controller(arm, usb_id);
      std::lock_guard lock(made_mutex);
      made.push_back(mc);
      return mc;
    };
    o.settings = config::SettingsFiles::in(dir);
    o.sleep = [c = clock](double s) { c->sleep_seconds(s); };
    o.client_timeout = client_timeout;
    o.frame_deadline = frame_deadline;
    return o;
  }

  // Places the arm at joint angles, as if it had been left there.
  void place_arm(const Joints6& joints) { testing::place_arm(*arm, joints); }

  // A started server listening on a free port, resumed at the default pose.
  void start_resumed() {
    place_arm({180, 90, 83, 30, 110, 30});
    server = std::make_unique<MotorControlServer>(options());
    ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
    port = server->listening_port();
    ASSERT_NE(0, port);
  }

  // Sends each case on one connection and checks its reply and lines.
  template <std::size_t N>
  void expect_actions(TcpClient& c, const ActionCase (&cases)[N]) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.action) + " " + k.params.dump());
      out.clear();
      EXPECT_EQ(k.reply, c.ask(k.action, k.params));
      if (!k.printed.empty()) {
        EXPECT_EQ(k.printed, out.lines());
      }
    }
  }

  // Lets the pending starts of moves already started run out (they must not
  // outlive the test).
  void let_moves_finish(double arm_seconds) { clock->sleep_seconds(arm_seconds); }

  // Position commands the program has put on the bus so far.
  std::size_t position_frames() const {
    std::size_t n = 0;
    for (const auto& f : arm->frames()) n += f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFD;
    return n;
  }

  // Waits in real time, at most `limit`, until `done` holds; true when it does.
  // Wait for what is checked (a printed line, frames on the bus), never for a
  // span of time: on a loaded machine threads may run late.
  static bool soon(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits (bounded) until some printed line holds text.
  bool printed_soon(const std::string& text) {
    return soon([&] { return out.contains(text); });
  }

  // The captured lines from the first that holds `from` on.
  std::vector<std::string> lines_from(const std::string& from) const {
    const auto all = out.lines();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const std::string& l) { return l.find(from) != std::string::npos; });
    return {it, all.end()};
  }

  std::chrono::milliseconds client_timeout{5000};
  std::chrono::milliseconds frame_deadline{15000};
  std::shared_ptr<can::ScaledClock> clock = std::make_shared<can::ScaledClock>(TIME_SCALE);
  std::shared_ptr<can::SimulatedArm> arm = std::make_shared<can::SimulatedArm>(clock);
  std::filesystem::path dir;
  int controllers_made = 0;
  std::mutex made_mutex;
  std::vector<std::weak_ptr<valdris::MotorControl>> made;  // every controller built
  LineCapture out;
  std::unique_ptr<MotorControlServer> server;
  std::uint16_t port = 0;
};

}  // namespace quorvel::server::testing

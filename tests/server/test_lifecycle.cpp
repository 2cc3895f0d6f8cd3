// Start, stop and restart of the control server on the simulated arm.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "tests/gui/free_port.h"

namespace quorvel::server::testing {
namespace {

std::string stored_cause(MotorControlServer& s) {
  try {
    s.check_exceptions();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(ServerTest, ResumeAdoptsTheMeasuredAnglesAndListens) {
  start_resumed();
  EXPECT_TRUE(out.contains("恢复的电机角度: [180.0, 90.0, 83.0, 30.0, 110.0, 30.0]"));
  EXPECT_TRUE(out.contains("服务器启动在 127.0.0.1:0, 等待客户端连接..."));
  EXPECT_TRUE(server->is_running());
  EXPECT_TRUE(server->is_ready());
  EXPECT_TRUE(server->is_initialized());
  EXPECT_EQ((Joints6{4500, 1800, 2075, 300, 440, 30}), server->motor_control()->last_degrees.load());
  EXPECT_EQ("", stored_cause(*server));
}

// The run before left the shafts turning (its moves go on after its stop):
// a resume waits for the arm to stand still and adopts where it stands, or
// fails when it does not settle in time, adopting nothing and moving nothing.
TEST_F(ServerTest, ResumeAdoptsOnlyAnArmAtRest) {
  const Joints6 start{180, 90, 83, 30, 110, 30};
  const struct {
    const char* name;
    Joints6 to;
    double speed;
    bool started;
  } cases[] = {
      {"a move that ends within the wait", {185, 90, 83, 30, 110, 30}, 1.0, true},
      {"a move of a minute", {300, 150, 150, 300, 200, 300}, 0.1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_arm(start);
    // The earlier run, on another channel of the same bus.
    const auto earlier = sim_controller(arm, 2);
    earlier->last_degrees = Joints6{4500, 1800, 2075, 300, 440, 30};
    const double t = earlier->execute_motors_degrees_normal(c.to, c.speed);
    ASSERT_GT(t, 0);
    ASSERT_TRUE(soon([&] { return arm->motor(0).moving; }));
    arm->clear_frames();
    out.clear();
    server = std::make_unique<MotorControlServer>(options());
    EXPECT_EQ(c.started, server->start_server("127.0.0.1", 0, true, 1));
    if (c.started) {
      Joints6 expected{};
      for (int m = 0; m < 6; ++m) expected[m] = c.to[m] * valdris::MOTOR_RATIOS[m];
      EXPECT_EQ(expected, server->motor_control()->last_degrees.load());
      EXPECT_TRUE(out.contains("恢复的电机角度: [185.0, 90.0, 83.0, 30.0, 110.0, 30.0]"));
    } else {
      const std::string text = "恢复失败：机械臂仍在运动（3.0 秒内角度读数未稳定），请等机械臂停稳后再启动";
      EXPECT_EQ(text, stored_cause(*server));
      EXPECT_TRUE(out.contains(text));
      EXPECT_FALSE(out.contains("恢复的电机角度"));
      for (const auto& f : arm->frames()) {
        if (f.channel == can::PCAN_USBBUS1) {
          EXPECT_NE(0xFD, f.msg.DATA[0]) << "the failed resume moved the arm";
        }
      }
    }
    server.reset();
    earlier->set_emergency_stop(true);
    earlier->closeCAN();
  }
}

// Stopping the server (or dropping it) while a move's later motor starts
// still wait: they go out before the channel closes, so the arm ends where
// the move sends it, never at a pose no plan held. A stop during the wait
// drops them all.
TEST_F(ServerTest, StoppingTheServerMidMoveSendsEveryStartOfTheMoveOrNone) {
  const Joints6 far{300, 150, 150, 300, 200, 300};
  const auto target = [](int m, double joint) {
    return static_cast<std::int32_t>(joint * valdris::MOTOR_RATIOS[m] * 3200 / 360);
  };
  enum class End { stop, destroy, stop_with_emergency };
  const struct {
    const char* name;
    double after_s;
    End end;
  } cases[] = {
      {"stop 50 ms in", 0.05, End::stop},
      {"stop 0.5 s in", 0.5, End::stop},
      {"server dropped 0.5 s in", 0.5, End::destroy},
      {"emergency stop during the wait", 0.05, End::stop_with_emergency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_resumed();
    arm->clear_frames();
    const auto mc = server->motor_control();
    // The drivers that took a whole position command in this case.
    const auto commanded = [&] {
      std::set<std::uint32_t> ids;
      for (const auto& f : arm->frames())
        if (f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFD && f.msg.LEN == 5)
          ids.insert(f.msg.ID - 1);
      return ids.size();
    };
    {
      TcpClient client(port);
      ASSERT_NE("0", client.ask("angle_mode", nlohmann::ordered_json::array({far, 0.3})));
    }
    clock->sleep_seconds(c.after_s);
    out.clear();
    const std::string waiting = "等待已计划的电机启动命令发出（最多 ";
    if (c.end == End::stop_with_emergency) {
      std::thread stopping([&] { server->stop_server(); });
      ASSERT_TRUE(printed_soon(waiting));
      mc->set_emergency_stop(true);
      stopping.join();
      // Nothing of the move went out after the stop.
      bool stopped = false;
      for (const auto& f : arm->frames()) {
        if (f.source != can::FrameSource::Host) continue;
        stopped = stopped || f.msg.DATA[0] == 0xFE;
        if (stopped) {
          EXPECT_NE(0xFD, f.msg.DATA[0]) << "a start after the stop";
        }
      }
      EXPECT_LT(commanded(), 6u);
    } else {
      if (c.end == End::stop)
        server->stop_server();
      else
        server.reset();
      EXPECT_TRUE(out.contains(waiting));
      EXPECT_EQ(6u, commanded());
      for (int m = 0; m < 6; ++m)
        EXPECT_EQ(target(m, far[m]), arm->motor(m).target_pulses) << "joint " << m + 1;
    }
    EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
    EXPECT_EQ(0u, arm->violation_counts().total());
    server.reset();
  }
}

// The controller's clock, on the arm's time, whose waits for a moment past
// the one hold_from() gave begin only once let go: the start queue's thread
// running late, as it may on a loaded machine.
class LateClock final : public can::Clock {
 public:
  explicit LateClock(std::shared_ptr<can::Clock> inner) : inner_(std::move(inner)) {}
  Duration now() const override { return inner_->now(); }
  void sleep_for(Duration span) override { inner_->sleep_for(span); }
  bool wait_until(Duration deadline, const std::function<bool()>& cut_short) override {
    {
      std::unique_lock l(mutex_);
      if (from_ && deadline > *from_ && !let_go_) {
        ++held_;
        changed_.wait(l, [&] { return let_go_; });
      }
    }
    return inner_->wait_until(deadline, cut_short);
  }
  void interrupt() override { inner_->interrupt(); }
  void hold_from(Duration from) {
    std::lock_guard l(mutex_);
    if (!from_) from_ = from;
  }
  void let_go() {
    std::lock_guard l(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  bool holding() const {
    std::lock_guard l(mutex_);
    return held_ > 0;
  }

 private:
  std::shared_ptr<can::Clock> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Duration> from_;
  bool let_go_ = false;
  int held_ = 0;
};

// A start that is due while the start queue's thread has not yet taken it
// no longer counts as waiting, yet it belongs to the move: stopping the
// server then still lets it out before the channel closes.
TEST_F(ServerTest, StoppingTheServerLetsOutAStartThatIsDueButNotYetTaken) {
  const Joints6 far{300, 150, 150, 300, 200, 300};
  valdris::JointMoveInput in;
  in.degree_list = far;
  in.speed_ratio = 0.3;
  const Joints6 rest{180, 90, 83, 30, 110, 30};
  for (int m = 0; m < 6; ++m) in.last_degrees[m] = rest[m] * valdris::MOTOR_RATIOS[m];
  std::vector<valdris::MotorStart> starts = valdris::plan_joint_move(in).starts;
  std::sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.delay_s < b.delay_s; });
  ASSERT_GE(starts.size(), 3u);
  // The last start due before the last one: once its command is written,
  // the queue's thread runs late.
  auto before_last = std::find_if(starts.rbegin(), starts.rend(),
                                  [&](const auto& s) { return s.delay_s < starts.back().delay_s; });
  ASSERT_NE(starts.rend(), before_last);
  ASSERT_GT(before_last->delay_s, 0) << "a start of the queue, not one sent at once";
  const std::uint32_t late_after = arm::MOTOR_ADDRESSES[before_last->motor];
  const auto clock_of_controller = std::make_shared<LateClock>(arm->clock_ptr());
  ServerOptions o = options();
  o.create_controller = [&](int usb_id) {
    valdris::MotorControlOptions mo;
    mo.clock = clock_of_controller;
    mo.pcan = std::make_shared<WatchedArm>(arm, [&](const can::TPCANMsg& msg) {
      if (msg.ID == late_after && msg.DATA[0] == 0xFD)
        clock_of_controller->hold_from(clock_of_controller->now());
    });
    auto mc = valdris::MotorControl::create(usb_id, mo);
    std::lock_guard lock(made_mutex);
    made.push_back(mc);
    return mc;
  };
  place_arm(rest);
  server = std::make_unique<MotorControlServer>(o);
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
  const auto mc = server->motor_control();
  {
    TcpClient client(server->listening_port());
    ASSERT_NE("0", client.ask("angle_mode", nlohmann::ordered_json::array({far, 0.3})));
  }
  const bool late = soon([&] { return clock_of_controller->holding() && mc->pending_start_seconds() == 0; },
                         std::chrono::seconds(20));
  if (!late) clock_of_controller->let_go();
  ASSERT_TRUE(late) << "the last start never fell due behind a late thread";
  out.clear();
  std::thread stopping([&] { server->stop_server(); });
  EXPECT_TRUE(printed_soon("正在关闭服务器..."));
  // Were the stop not to wait, it would release the channel meanwhile.
  soon([&] { return out.contains("服务器资源已完全释放"); }, std::chrono::milliseconds(300));
  clock_of_controller->let_go();
  stopping.join();
  for (const auto& s : starts) {
    SCOPED_TRACE(s.motor);
    EXPECT_EQ(s.pulses, arm->motor(s.motor).target_pulses) << "the start went out";
  }
  EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
  EXPECT_EQ(0u, arm->violation_counts().total());
}

TEST_F(ServerTest, StopReleasesEverythingAndClosesIdleClients) {
  start_resumed();
  TcpClient idle(port);
  ASSERT_TRUE(idle.ask("robodk_simu"));
  out.clear();
  server->stop_server();
  EXPECT_EQ((std::vector<std::string>{"正在关闭服务器...", "服务器资源已完全释放"}), out.lines());
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(server->is_ready());
  EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_THROW(TcpClient{port}, std::runtime_error) << "nothing listens any more";
  out.clear();
  server->stop_server();
  EXPECT_TRUE(out.lines().empty()) << "a second stop does nothing";
}

TEST_F(ServerTest, FailedStartsStoreTheirCauseAndLeaveNothingBehind) {
  // Homing gives up after a minute of arm time: run this case faster.
  clock = std::make_shared<can::ScaledClock>(60.0);
  arm = std::make_shared<can::SimulatedArm>(clock);
  arm->set_homing_delay(std::chrono::milliseconds(200));
  // A port that is taken for the whole case.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken_port = ntohs(a.sin_port);

  const struct {
    const char* name;
    std::function<void()> fault;
    int port;
    bool resume;
    std::string cause;
    int controllers;  // controllers built by the start
  } cases[] = {
      {"no adapter", [&] { arm->fail_initialize(can::PCAN_ERROR_ILLHW); }, 0, true, "CAN设备初始化失败", 1},
      {"drivers silent",
       [&] {
         place_arm({180, 90, 83, 30, 110, 30});
         for (int m = 0; m < 6; ++m) arm->set_silent(m, true);
       },
       0, true, "恢复失败：关节 1, 2, 3, 4, 5, 6 的驱动器未报告已回零", 1},
      {"resume on an arm never homed since power-on",
       [&] {
         for (int m = 0; m < 6; ++m) arm->set_homed(m, false);
       },
       0, true,
       "恢复失败：关节 1, 2, 3, 4, 5, 6 "
       "的驱动器未报告已回零，读到的角度不可信。请取消勾选“恢复模式”后重新启动（会先回零）",
       1},
      {"resume with one driver that lost its home",
       [&] {
         place_arm({180, 90, 83, 30, 110, 30});
         arm->set_homed(3, false);
       },
       0, true, "恢复失败：关节 4 的驱动器未报告已回零", 1},
      {"homing never ends", [&] { arm->set_never_homes(2, true); }, 0, false,
       "回零过程中存在异常！请检查硬件", 1},
      {"port in use", [] {}, taken_port, false, "Address already in use", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm->clear_faults();
    arm->fail_initialize(can::PCAN_ERROR_OK);
    c.fault();
    controllers_made = 0;
    arm->clear_frames();
    MotorControlServer s(options());
    EXPECT_FALSE(s.start_server("127.0.0.1", c.port, c.resume, 1));
    EXPECT_NE(std::string::npos, stored_cause(s).find(c.cause)) << stored_cause(s);
    EXPECT_EQ(c.controllers, controllers_made);
    EXPECT_FALSE(s.is_ready());
    EXPECT_FALSE(s.is_running());
    EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
    if (c.controllers == 0) {
      EXPECT_TRUE(arm->frames().empty()) << "nothing was sent before the bind failed";
    }
    for (const auto& f : arm->frames()) EXPECT_NE(0xFD, f.msg.DATA[0]) << "a failed start moved the arm";
  }
  EXPECT_TRUE(out.contains("回零过程中存在异常！请检查硬件"));
  ::close(taken);
}

// A start with homing on a thread of its own, on a free port.
struct BackgroundStart {
  explicit BackgroundStart(MotorControlServer& server)
      : s(server), thread([this] {
          listened = s.start_server("127.0.0.1", port, false, 1);
          ended = true;
        }) {}
  ~BackgroundStart() {
    if (thread.joinable()) thread.join();
  }
  MotorControlServer& s;
  const std::uint16_t port = static_cast<std::uint16_t>(quorvel::testing::free_port());
  std::atomic<bool> ended{false};
  bool listened = true;
  std::thread thread;
};

TEST_F(ServerTest, AnAbandonedStartSendsNothingMoreAndNeverListens) {
  const auto host_frames = [this] {
    const auto frames = arm->frames();
    return std::count_if(frames.begin(), frames.end(),
                         [](const can::FrameRecord& f) { return f.source == can::FrameSource::Host; });
  };
  const struct {
    const char* name;
    std::function<bool()> moment;  // when the window goes away
  } cases[] = {
      {"while a joint homes",
       [&] {
         const auto frames = arm->frames();
         return std::any_of(frames.begin(), frames.end(), [](const can::FrameRecord& f) {
           return f.source == can::FrameSource::Host && f.msg.DATA[0] == 0x9A;
         });
       }},
      {"in the pause after homing", [&] { return out.contains("所有电机回零成功！"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm->clear_frames();
    out.clear();
    controllers_made = 0;
    MotorControlServer s(options());
    BackgroundStart start(s);
    const std::uint16_t port = start.port;
    ASSERT_TRUE(soon(c.moment)) << "the start never got there";
    s.abandon_start();
    const auto sent = host_frames();
    EXPECT_TRUE(soon([&] { return start.ended.load(); })) << "the start went on";
    start.thread.join();
    EXPECT_FALSE(start.listened);
    EXPECT_EQ(sent, host_frames()) << "frames went out after the abandon";
    EXPECT_THROW(TcpClient{port}, std::runtime_error) << "the port opened";
    EXPECT_NE(std::string::npos, stored_cause(s).find("start abandoned")) << stored_cause(s);
    EXPECT_FALSE(s.is_ready());
    EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
    EXPECT_FALSE(out.contains("回到垂直模式"));
    EXPECT_FALSE(out.contains("CAN写入失败"));
    // A window that has gone starts nothing more.
    EXPECT_FALSE(s.start_server("127.0.0.1", port, true, 1));
    EXPECT_EQ(1, controllers_made);
  }
}

// The emergency stop during homing stops every driver at once, ends the
// homing, sends no further move and fails the start.
TEST_F(ServerTest, AnEmergencyStopDuringTheStartEndsItWithoutAnotherMove) {
  const auto homed_joint = [this](std::uint8_t code, std::uint32_t id) {
    const auto frames = arm->frames();
    return std::any_of(frames.begin(), frames.end(), [&](const can::FrameRecord& f) {
      return f.source == can::FrameSource::Host && f.msg.DATA[0] == code && f.msg.ID == id;
    });
  };
  const struct {
    const char* name;
    std::function<bool()> moment;
  } cases[] = {
      {"while joint 2 homes", [&] { return homed_joint(0x9A, 0x200); }},
      // Once the command's second frame is on the bus: a stop frame written
      // while it still waits would win the bus's arbitration ahead of it.
      {"during the post-homing move of joint 2", [&] { return homed_joint(0xFD, 0x201); }},
      {"in the pause after homing", [&] { return out.contains("所有电机回零成功！"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm = std::make_shared<can::SimulatedArm>(clock);
    arm->set_homing_delay(std::chrono::milliseconds(200));
    config::save_homing_config(config::JointAngles{0, 45, 0, 0, 0, 0}, config::SettingsFiles::in(dir));
    out.clear();
    MotorControlServer s(options());
    BackgroundStart start(s);
    ASSERT_TRUE(soon(c.moment)) << "the start never got there";
    s.set_emergency_stop(true);
    EXPECT_TRUE(soon([&] { return start.ended.load(); })) << "the start went on";
    start.thread.join();
    EXPECT_FALSE(start.listened);
    EXPECT_NE(std::string::npos, stored_cause(s).find("紧急停止中断了启动")) << stored_cause(s);
    EXPECT_TRUE(out.contains("紧急停止中断了启动：回零已结束，不再发送运动命令，服务器未启动"));
    EXPECT_FALSE(out.contains("回到垂直模式"));
    EXPECT_THROW(TcpClient{start.port}, std::runtime_error) << "the port opened";
    // Every driver got its stop frame; after the first of them only stop
    // frames and angle requests went out.
    const auto frames = arm->frames();
    const auto first_stop = std::find_if(frames.begin(), frames.end(), [](const can::FrameRecord& f) {
      return f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFE;
    });
    ASSERT_NE(frames.end(), first_stop);
    for (auto f = first_stop; f != frames.end(); ++f) {
      if (f->source != can::FrameSource::Host) continue;
      EXPECT_TRUE(f->msg.DATA[0] == 0xFE || f->msg.DATA[0] == 0x36)
          << "frame " << std::hex << int(f->msg.DATA[0]);
    }
    for (int m = 0; m < 6; ++m) EXPECT_EQ(1u, arm->motor(m).stops) << "driver " << m + 1;
  }
}

// Standard output a pipe that nobody reads while it lives.
class UnreadStdout {
 public:
  explicit UnreadStdout(bool nonblocking) {
    std::fflush(stdout);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    if (nonblocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
  }
  ~UnreadStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_end_);  // a write still waiting on the pipe fails now
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
};

TEST_F(ServerTest, AStandardOutputNobodyReadsHoldsUpNoClientTheAcceptLoopNorTheStop) {
  start_resumed();
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    UnreadStdout unread(nonblocking);
    // Far more printed lines than the pipe and the printer's queue hold.
    auto client = [this] {
      TcpClient c(port);
      int answered = 0;
      for (int i = 0; i < 3000; ++i)
        answered += c.ask("robodk_simu", nullptr) == std::optional<std::string>("0.05");
      return answered;
    };
    auto first = std::async(std::launch::async, client), second = std::async(std::launch::async, client);
    EXPECT_EQ(first.get(), 3000);
    EXPECT_EQ(second.get(), 3000);
    TcpClient fresh(port);  // the accept loop prints its line for it
    EXPECT_EQ(fresh.ask("emergency_stop", 1), std::optional<std::string>("0.05"));
    EXPECT_EQ(fresh.ask("emergency_stop", 0), std::optional<std::string>("0.05"));
  }
}

TEST_F(ServerTest, StartWhileRunningIsRefusedAndChangesNothing) {
  start_resumed();
  out.clear();
  EXPECT_FALSE(server->start_server("127.0.0.1", 0, true, 1));
  EXPECT_EQ(std::vector<std::string>{"服务器已在运行中"}, out.lines());
  EXPECT_EQ(1, controllers_made);
  TcpClient c(port);
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
}

TEST_F(ServerTest, LanguageIsTakenOnlyForKnownCodesAndReachesTheController) {
  place_arm({180, 90, 83, 30, 110, 30});
  server = std::make_unique<MotorControlServer>(options());
  server->set_language("en");
  server->set_language("fr");
  EXPECT_EQ("en", server->lang());
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
  EXPECT_TRUE(out.contains("CAN communication initialized successfully!"));
  EXPECT_TRUE(out.contains("Restored motor angles: [180.0, 90.0, 83.0, 30.0, 110.0, 30.0]"));
  TcpClient c(server->listening_port());
  c.ask("emergency_stop", 1);
  EXPECT_TRUE(out.contains("Emergency stop activated!"));
  server->set_language("zh");
  c.ask("emergency_stop", 0);
  EXPECT_TRUE(out.contains("紧急停止解除，恢复运动。"));
  valdris::MotorControl::lang = "zh";
}

TEST_F(ServerTest, RestartWhileClientsAreConnectedServesOnlyTheNewRun) {
  start_resumed();
  TcpClient old_idle(port);
  ASSERT_TRUE(old_idle.ask("robodk_simu"));
  server->stop_server();
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
  EXPECT_EQ(2, controllers_made);
  EXPECT_TRUE(old_idle.closed_by_server());
  TcpClient fresh(server->listening_port());
  EXPECT_EQ("[180.0, 90.0, 83.0, 30.0, 110.0, 30.0]", fresh.ask("get_motor_angles"));
}

TEST_F(ServerTest, ForwardingWithoutAControllerDoesNothing) {
  MotorControlServer s(options());
  EXPECT_FALSE(s.is_ready());
  EXPECT_FALSE(s.is_initialized());
  EXPECT_FALSE(s.is_emergency_stopped());
  s.set_emergency_stop(true);
  s.gripper_on();
  s.servo_gripper(10);
  EXPECT_FALSE(s.read_motor_angles());
  EXPECT_FALSE(s.calculate_T({180, 90, 83, 30, 110, 30}));
  EXPECT_THROW(s.apply_joint_angles({180, 90, 83, 30, 110, 30}), std::logic_error);
  EXPECT_TRUE(arm->frames().empty());
}

TEST_F(ServerTest, ForwardingReachesTheController) {
  start_resumed();
  server->set_emergency_stop(true);
  EXPECT_TRUE(server->is_emergency_stopped());
  server->set_emergency_stop(false);
  EXPECT_FALSE(server->is_emergency_stopped());
  server->gripper_on();
  server->servo_gripper(42);
  const auto before = arm->clock().now();
  while (arm->clock().now() - before < std::chrono::milliseconds(20)) std::this_thread::yield();
  EXPECT_TRUE(arm->tool().vacuum_on);
  EXPECT_EQ(42, arm->tool().servo_angle);
  EXPECT_EQ((Joints6{180, 90, 83, 30, 110, 30}), server->read_motor_angles());
}

}  // namespace
}  // namespace quorvel::server::testing

namespace quorvel::server::testing {
namespace {

TEST_F(ServerTest, TestTourStopsAtAnActiveEmergencyStopWithoutMoving) {
  start_resumed();
  server->set_emergency_stop(true);
  arm->clear_frames();
  out.clear();
  server->test_points();
  EXPECT_EQ((std::vector<std::string>{"开始测试第 1 组点位", "紧急停止激活，测试运动停止"}), out.lines());
  EXPECT_EQ(0u, position_frames());
}

TEST_F(ServerTest, TestTourMovesUntilTheServerStops) {
  start_resumed();
  std::thread tour([this] { server->test_points(); });
  // The first move's motor threads send its commands after the tour printed
  // it: wait for the commands themselves.
  const bool moved = soon([this] { return position_frames() > 0; });
  server->stop_server();
  tour.join();  // ends at its next check
  EXPECT_TRUE(moved);
  EXPECT_TRUE(out.contains("Action: 测试点位 [55.43, 137.77, 98.84, 73.26, 89.22, 86.58], 预计运动时间: "));
  let_moves_finish(15);
}

}  // namespace
}  // namespace quorvel::server::testing

namespace quorvel::server::testing {
namespace {

// The descriptor of the listening socket on `port` in this process.
int listening_fd(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t n = sizeof listening;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ntohs(a.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ServerTest, ListeningSocketThatBreaksForGoodStopsTheServer) {
  start_resumed();
  const int fd = listening_fd(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept fails with EINVAL from now on
  ASSERT_TRUE(printed_soon("服务器资源已完全释放"));
  EXPECT_TRUE(out.contains("接受连接时发生错误: [Errno 22]"));
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(server->is_ready());
  EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1)) << "and it can be started again";
  TcpClient c(server->listening_port());
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
}

}  // namespace
}  // namespace quorvel::server::testing

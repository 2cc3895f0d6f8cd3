// The control protocol over real TCP connections: the actions' replies and
// printed lines, requests without a reply, and everything that closes a
// connection, with the server going on for everyone else.
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "server/server_state.h"
#include "server_fixture.h"

namespace quorvel::server::testing {
namespace {

using Json = nlohmann::ordered_json;

// Replies sent one after another on a connection: each frame holds its own
// value's text, whatever the reply before it was (a number of another kind,
// the other zero, a text that reads the same).
TEST(SendReply, EachFrameHoldsItsOwnValueWhateverCameBefore) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Connection conn(Fd(ends[0]), Peer{});
  const Fd peer(ends[1]);
  const Json replies[] = {0.05,    0.05, 1,
                          1.0,     1u,   -1,
                          0.0,     -0.0, 0.0,
                          true,    1,    false,
                          nullptr, 0,    "1",
                          "0.05",  0.05, Json::array({0.05}),
                          0.05,    2.5,  Json{{"ok", false}},
                          2.5,     1e16, 1e16,
                          -1};
  for (const Json& reply : replies) {
    SCOPED_TRACE(reply.dump());
    send_reply(conn, reply);
    const std::string expected = frame(write_json(reply, REPLY_TEXT_STYLE));
    std::string got(expected.size(), '\0');
    ASSERT_EQ(::recv(peer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expected);
  }
}

// Waits until the simulated bus has carried what was sent so far.
void let_bus_settle(can::SimulatedArm& arm) {
  const auto t0 = arm.clock().now();
  while (arm.clock().now() - t0 < std::chrono::milliseconds(20)) std::this_thread::yield();
}

TEST_F(ServerTest, ActionsReplyAndPrintAsSpecified) {
  start_resumed();
  TcpClient c(port);
  ASSERT_EQ("0.05", c.ask("robodk_simu"));
  EXPECT_TRUE(out.contains("接收到来自 ('127.0.0.1', "));
  const ActionCase cases[] = {
      {"emergency_stop", true, "0.05", {"Action: 急停操作...", "紧急停止已激活！"}},
      {"emergency_stop", 0, "0.05", {"Action: 急停操作...", "紧急停止解除，恢复运动。"}},
      {"emergency_stop", "1", "0.05", {"Action: 急停操作...", "紧急停止已激活！"}},
      {"emergency_stop", nullptr, "0.05", {"Action: 急停操作...", "紧急停止解除，恢复运动。"}},
      {"emergency_stop", 1.0, "0.05", {"Action: 急停操作...", "紧急停止已激活！"}},
      {"emergency_stop", "false", "0.05", {"Action: 急停操作...", "紧急停止解除，恢复运动。"}},
      {"gripper_on", nullptr, "0.05", {"Action: 负压吸盘抓取..."}},
      {"gripper_off", "ignored", "0.05", {"Action: 负压吸盘释放..."}},
      {"servo_gripper", 150, "1", {"Action: 舵机夹爪角度: 110"}},
      {"servo_gripper", -5, "1", {"Action: 舵机夹爪角度: 0"}},
      {"servo_gripper", " 30 ", "1", {"Action: 舵机夹爪角度: 30"}},
      {"servo_gripper", 45.9, "1", {"Action: 舵机夹爪角度: 45"}},
      {"robodk_simu", nullptr, "0.05", {"Action: Robodk模拟已移除，本次调用不做任何事"}},
      {"set_free_mode", 1, "0.1", {"Action: 电机自由模式: 1"}},
      {"set_free_mode", 0, "0.1", {"Action: 电机自由模式: 0"}},
      {"set_free_mode", "1", "0.1", {"Action: 电机自由模式: 1"}},
      {"get_motor_angles", nullptr, "[180.0, 90.0, 83.0, 30.0, 110.0, 30.0]", {}},
      {"sync_motor_angles", nullptr, "[180.0, 90.0, 83.0, 30.0, 110.0, 30.0]", {}},
  };
  expect_actions(c, cases);
  let_bus_settle(*arm);
  EXPECT_EQ(45, arm->tool().servo_angle);
  EXPECT_FALSE(arm->tool().vacuum_on);
  EXPECT_FALSE(server->is_emergency_stopped());
}

// The request's line is printed once the first stop frame is out; the
// controller's line follows once the drivers have answered after the stop.
TEST_F(ServerTest, TheStopFrameGoesOutBeforeTheStopLines) {
  place_arm({180, 90, 83, 30, 110, 30});
  std::mutex seen_mutex;
  std::vector<std::vector<std::string>> seen;  // the lines printed when each stop frame was handed over
  ServerOptions o = options();
  o.create_controller = [&](int usb_id) {
    auto mc = sim_controller(arm, usb_id, std::make_shared<WatchedArm>(arm, [&](const can::TPCANMsg& m) {
                               if (m.DATA[0] != 0xFE) return;
                               std::lock_guard l(seen_mutex);
                               seen.push_back(out.lines());
                             }));
    std::lock_guard lock(made_mutex);
    made.push_back(mc);
    return mc;
  };
  server = std::make_unique<MotorControlServer>(o);
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
  TcpClient c(server->listening_port());
  ASSERT_EQ("0.05", c.ask("robodk_simu"));  // the connection's line is printed by now
  out.clear();
  EXPECT_EQ("0.05", c.ask("emergency_stop", 1));
  const std::vector<std::string> lines = {"Action: 急停操作...", "紧急停止已激活！"};
  EXPECT_EQ(lines, out.lines());
  server.reset();  // no frame after this test's records are gone
  ASSERT_EQ(6u, seen.size());
  EXPECT_TRUE(seen[0].empty());
  EXPECT_EQ(std::vector<std::string>{lines[0]}, seen[1]);
}

// A stop whose frames do not reach a driver (the adapter's writes fail: bus
// off; or the driver is off the bus) is no stop: the reply and the log say
// which joints did not get it and that the power must be cut.
TEST_F(ServerTest, AStopThatDoesNotReachTheArmSaysSoAndNamesTheJoints) {
  struct Case {
    const char* name;
    std::function<void(can::SimulatedArm&)> fault;
    std::vector<int> unreached;
    std::string joints;
  };
  const Case cases[] = {
      {"writes fail (bus off, status 16)",
       [](can::SimulatedArm& a) { a.fail_writes(16); },
       {1, 2, 3, 4, 5, 6},
       "1, 2, 3, 4, 5, 6"},
      {"driver of joint 1 silent", [](can::SimulatedArm& a) { a.set_silent(0, true); }, {1}, "1"},
      {"drivers of joints 3 and 5 silent",
       [](can::SimulatedArm& a) {
         a.set_silent(2, true);
         a.set_silent(4, true);
       },
       {3, 5},
       "3, 5"},
  };
  start_resumed();
  TcpClient c(port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ("0.05", c.ask("emergency_stop", 0));
    ASSERT_TRUE(c.ask("sync_motor_angles"));
    ASSERT_NE("0", c.ask("angle_mode", Json::array({{20, 90, 83, 30, 110, 30}, 1})));  // a long J1 move
    ASSERT_TRUE(soon([&] { return arm->motor(0).moving; }));
    k.fault(*arm);
    out.clear();
    const auto reply = c.ask("emergency_stop", 1);
    arm->clear_faults();
    ASSERT_TRUE(reply);
    const std::string text = "急停未送达机械臂！关节 " + k.joints +
                             " 的驱动器没有收到停止命令，可能仍在运动：请立即切断机械臂电源！";
    EXPECT_EQ(Json({{"ok", false}, {"unreached_joints", k.unreached}, {"message", text}}),
              Json::parse(*reply));
    EXPECT_EQ((std::vector<std::string>{"Action: 急停操作...", text}), lines_from("Action: 急停操作..."));
    EXPECT_EQ(k.unreached, server->motor_control()->unreached_stop_joints());
    EXPECT_EQ(k.unreached.front() == 1, arm->motor(0).moving);  // joint 1 runs on without its stop
    // Once the frames get through again, the stop is a stop.
    out.clear();
    EXPECT_EQ("0.05", c.ask("emergency_stop", 1));
    EXPECT_EQ((std::vector<std::string>{"Action: 急停操作...", "紧急停止已激活！"}), out.lines());
    EXPECT_TRUE(server->motor_control()->unreached_stop_joints().empty());
    EXPECT_FALSE(arm->motor(0).moving);
  }
  server->set_language("en");
  arm->set_silent(1, true);
  const auto reply = c.ask("emergency_stop", 1);
  arm->clear_faults();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      "The emergency stop did not reach the arm! The drivers of joints 2 did not get the stop command and "
      "may "
      "still be moving: cut the arm's power now!",
      Json::parse(*reply)["message"]);
}

TEST_F(ServerTest, SyncMotorAnglesAdoptsTheMeasuredPose) {
  start_resumed();
  server->motor_control()->last_degrees = Joints6{0, 0, 0, 0, 0, 0};
  place_arm({100, 45, 60, 10, 20, 30});
  TcpClient c(port);
  EXPECT_EQ("[100.0, 45.0, 60.0, 10.0, 20.0, 30.0]", c.ask("sync_motor_angles"));
  EXPECT_EQ((Joints6{2500, 900, 1500, 100, 80, 30}), server->motor_control()->last_degrees.load());
}

TEST_F(ServerTest, RequestsWithoutAReplyLeaveTheConnectionOpen) {
  start_resumed();
  TcpClient c(port);
  c.send("no_such_action", 1);
  c.send_raw(TcpClient::frame(R"({"params": 1})"));  // no action at all
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
  const auto lines = out.lines();
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "未知命令"));

  for (int m = 0; m < 6; ++m) arm->set_silent(m, true);
  c.send("get_motor_angles", nullptr);  // the read gives nothing: no reply
  ASSERT_TRUE(printed_soon("因CAN总线阻塞"));
  for (int m = 0; m < 6; ++m) arm->set_silent(m, false);
  EXPECT_EQ("0.05", c.ask("robodk_simu"));

  server->set_emergency_stop(true);
  out.clear();
  c.send("set_free_mode", 1);  // refused under the emergency stop: no reply
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
  EXPECT_EQ((std::vector<std::string>{"Action: 电机自由模式: 1", "紧急停止状态，无法执行新的运动命令！",
                                      "Action: Robodk模拟已移除，本次调用不做任何事"}),
            out.lines());
}

TEST_F(ServerTest, BodyAtTheSizeLimitIsServed) {
  start_resumed();
  const std::string head = R"({"action": "robodk_simu", "params": ")";
  const std::string body = head + std::string(1048576 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(1048576u, body.size());
  TcpClient c(port);
  c.send_raw(TcpClient::frame(body));
  EXPECT_EQ("0.05", c.reply());
}

TEST_F(ServerTest, BadRequestsCloseOnlyTheirConnectionAndMoveNothing) {
  client_timeout = std::chrono::milliseconds(300);
  start_resumed();
  const std::string too_long = TcpClient::frame("").replace(5, 3, "\x10\x00\x01", 3);  // 1048577
  const struct {
    const char* name;
    std::string bytes;
    bool half_close;  // the client ends its sending side after the bytes
    std::vector<std::string> printed;
  } cases[] = {
      {"length above the limit", too_long, false, {"客户端处理错误: 数据包过大"}},
      {"empty body", TcpClient::frame(""), false, {}},
      {"invalid UTF-8",
       TcpClient::frame("{\"action\": \"\xff\"}"),
       false,
       {"客户端处理错误: invalid UTF-8: byte 0xff in position 12"}},
      {"a list, not an object",
       TcpClient::frame("[1, 2]"),
       false,
       {"客户端处理错误: request is not a JSON object"}},
      {"stalls inside the prefix", TcpClient::frame("{}").substr(0, 4), false, {"客户端处理错误: timed out"}},
      {"stalls inside the body",
       TcpClient::frame(R"({"action": "get_T"})").substr(0, 14),
       false,
       {"客户端处理错误: timed out"}},
      {"ends inside the body",
       TcpClient::frame(R"({"action": "get_T"})").substr(0, 14),
       true,
       {"客户端处理错误: 连接中断"}},
      {"emergency value that means neither",
       TcpClient::frame(R"({"action": "emergency_stop", "params": "yes"})"),
       false,
       {"处理命令 emergency_stop 时发生错误: emergency_stop takes 1, true, \"1\" or \"true\" to stop and 0, "
        "false, null, \"0\" or \"false\" to release, not yes",
        "客户端处理错误: emergency_stop takes 1, true, \"1\" or \"true\" to stop and 0, false, null, \"0\" "
        "or "
        "\"false\" to release, not yes"}},
      {"angle_mode with one element",
       TcpClient::frame(R"({"action": "angle_mode", "params": [[1, 2, 3, 4, 5, 6]]})"),
       false,
       {"处理命令 angle_mode 时发生错误: angle_mode params must hold exactly 2 elements, not 1",
        "客户端处理错误: angle_mode params must hold exactly 2 elements, not 1"}},
      {"pose order in capitals",
       TcpClient::frame(R"({"action": "get_pose", "params": "XYZ"})"),
       false,
       {"Action: 获取位置+欧拉角, 旋转顺序: XYZ"}},
  };
  TcpClient bystander(port);
  ASSERT_TRUE(bystander.ask("robodk_simu"));
  arm->clear_frames();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    out.clear();
    TcpClient c(port);
    c.send_raw(k.bytes);
    if (k.half_close) ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.closed_by_server());
    auto lines = lines_from(k.printed.empty() ? "客户端处理错误" : k.printed.front().substr(0, 9));
    if (k.printed.empty()) {
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].rfind("客户端处理错误: invalid JSON", 0)) << lines[0];
    } else {
      EXPECT_EQ(k.printed, lines);
    }
    EXPECT_EQ("0.05", bystander.ask("robodk_simu")) << "the others are still served";
  }
  EXPECT_FALSE(server->is_emergency_stopped());
  EXPECT_EQ(0u, position_frames());
}

// A refused request's parameter reaches the printed lines cut, however long.
TEST_F(ServerTest, APrintedLineCarriesALongParameterCut) {
  start_resumed();
  TcpClient c(port);
  c.send("emergency_stop", std::string(1000000, 'x'));
  EXPECT_TRUE(c.closed_by_server());
  ASSERT_TRUE(printed_soon("客户端处理错误: "));
  const auto lines = lines_from("处理命令 emergency_stop 时发生错误: ");
  ASSERT_EQ(2u, lines.size());
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), MotorControlServer::MAX_PRINTED_LINE_BYTES + 32) << line.substr(0, 40);
    EXPECT_NE(std::string::npos, line.find("xxx\u2026 [")) << line.substr(0, 40);
    EXPECT_TRUE(line.ends_with(" bytes cut]")) << line.substr(0, 40);
  }
}

TEST_F(ServerTest, SeveralClientsAreServedAtOnce) {
  start_resumed();
  constexpr int CLIENTS = 12, REQUESTS = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      TcpClient c(port);
      for (int r = 0; r < REQUESTS; ++r) {
        const auto reply = (r + i) % 2 ? c.ask("get_motor_angles") : c.ask("servo_gripper", r);
        good += reply == ((r + i) % 2 ? "[180.0, 90.0, 83.0, 30.0, 110.0, 30.0]" : "1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CLIENTS * REQUESTS, good.load());
}

TEST_F(ServerTest, ANewClientBeyondTheCapTakesThePlaceOfTheLongestWaiting) {
  start_resumed();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < MotorControlServer::MAX_CLIENTS; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port));
    ASSERT_EQ("0.05", clients.back()->ask("robodk_simu")) << i;
  }
  // The first client is served again: the second has now waited longest.
  ASSERT_EQ("0.05", clients.front()->ask("robodk_simu"));
  TcpClient extra(port);
  EXPECT_EQ("0.05", extra.ask("robodk_simu"));
  EXPECT_TRUE(clients[1]->closed_by_server());
  EXPECT_TRUE(
      printed_soon("客户端处理错误: closed to make room for a new client: it had waited the longest"));
  EXPECT_FALSE(out.contains("too many clients"));
  EXPECT_EQ("0.05", clients.front()->ask("robodk_simu"));
  EXPECT_EQ("0.05", clients.back()->ask("robodk_simu"));
}

// Connections that idle or trickle hold places, a frame's worth of bytes
// each, for as long as they like: none of them shuts out an operator's stop.
TEST_F(ServerTest, IdleAndTricklingConnectionsDoNotShutOutAnEmergencyStop) {
  start_resumed();
  std::vector<std::unique_ptr<TcpClient>> idle, trickling;
  // One connection after the other has been taken in: the listen backlog of
  // 5 would drop some of a burst, and they would connect a second later.
  std::size_t taken = 0;
  const auto connect = [&] {
    auto c = std::make_unique<TcpClient>(port);
    ++taken;
    EXPECT_TRUE(soon([&] {
      const auto lines = out.lines();
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("接收到来自") != std::string::npos;
             })) >= taken;
    }));
    return c;
  };
  for (int i = 0; i < 300; ++i) idle.push_back(connect());
  const std::string big = TcpClient::frame(std::string(1048576, ' '));
  for (int i = 0; i < 10; ++i) {
    trickling.push_back(connect());
    trickling.back()->send_raw(big.substr(0, 1 + i));  // inside the prefix, or just past it
  }
  TcpClient operator_(port);
  EXPECT_EQ("0.05", operator_.ask("emergency_stop", 1));
  EXPECT_TRUE(server->is_emergency_stopped());
  EXPECT_TRUE(soon([&] {
    for (const auto& f : arm->frames())
      if (f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFE && f.msg.DATA[1] == 0x98) return true;
    return false;
  })) << "a stop frame on the bus";
}

// A frame must arrive whole within its deadline, however its bytes are spread
// out; a client whose frame arrives in time is served.
TEST_F(ServerTest, AFrameThatTricklesPastItsDeadlineClosesItsConnection) {
  frame_deadline = std::chrono::milliseconds(300);
  start_resumed();
  const std::string request = TcpClient::frame(R"({"action": "robodk_simu", "params": null})");
  TcpClient prompt(port);
  prompt.send_raw(request.substr(0, 5));
  prompt.send_raw(request.substr(5));
  EXPECT_EQ("0.05", prompt.reply());

  // One byte every 50 ms, each well within the receive time-out of 5 s.
  TcpClient trickling(port);
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    trickling.send_raw(request.substr(i, 1));
    pollfd pf{trickling.fd(), POLLIN, 0};
    closed = ::poll(&pf, 1, 50) == 1;
  }
  EXPECT_TRUE(closed && trickling.closed_by_server());
  EXPECT_TRUE(printed_soon("客户端处理错误: timed out"));
  EXPECT_EQ("0.05", prompt.ask("robodk_simu")) << "the other connection goes on";
}

// However a client's bytes are bunched into segments, every request is
// answered, in the order sent: several whole frames in one segment, a frame
// with half of the next behind it (the first is answered before the rest
// comes), and a frame cut at any byte, inside its prefix or its body.
TEST_F(ServerTest, FramesAreServedInOrderHoweverTheirBytesAreBunched) {
  start_resumed();
  const std::string simu = TcpClient::frame(R"({"action": "robodk_simu", "params": null})");
  const std::string servo = TcpClient::frame(R"({"action": "servo_gripper", "params": 45})");
  const std::string angles = TcpClient::frame(R"({"action": "get_motor_angles", "params": null})");
  const std::string pose = "[180.0, 90.0, 83.0, 30.0, 110.0, 30.0]";
  TcpClient c(port);

  c.send_raw(simu + servo + angles + simu);
  for (const char* expected : {"0.05", "1", pose.c_str(), "0.05"}) EXPECT_EQ(expected, c.reply());

  for (const std::size_t half : {std::size_t{4}, servo.size() / 2}) {
    SCOPED_TRACE(half);
    c.send_raw(simu + servo.substr(0, half));
    EXPECT_EQ("0.05", c.reply());
    c.send_raw(servo.substr(half));
    EXPECT_EQ("1", c.reply());
  }

  for (std::size_t cut = 1; cut < angles.size(); ++cut) {
    SCOPED_TRACE(cut);
    c.send_raw(angles.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // most often a segment of its own
    c.send_raw(angles.substr(cut));
    EXPECT_EQ(pose, c.reply());
  }
}

// A whole frame, then part of the next, then the client ends its side or
// goes quiet: the whole one is answered, the broken one closes the
// connection as a frame broken off or stalled inside.
TEST_F(ServerTest, AFrameWithPartOfTheNextIsAnsweredBeforeThePartBreaks) {
  client_timeout = std::chrono::milliseconds(300);
  start_resumed();
  const std::string simu = TcpClient::frame(R"({"action": "robodk_simu", "params": null})");
  const struct {
    const char* name;
    std::size_t part;
    bool half_close;
    const char* printed;
  } cases[] = {
      {"inside the prefix, then the end", 5, true, "客户端处理错误: 连接中断"},
      {"inside the body, then the end", 20, true, "客户端处理错误: 连接中断"},
      {"inside the prefix, then quiet", 5, false, "客户端处理错误: timed out"},
      {"inside the body, then quiet", 20, false, "客户端处理错误: timed out"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    out.clear();
    TcpClient c(port);
    c.send_raw(simu + simu.substr(0, k.part));
    if (k.half_close) ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ("0.05", c.reply());
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(printed_soon(k.printed));
  }
}

// A receive that waits out the client time-out between frames only starts
// the next turn: the connection is still served after several of them.
TEST_F(ServerTest, AnIdleConnectionOutlastsItsReceiveTimeOuts) {
  client_timeout = std::chrono::milliseconds(100);
  start_resumed();
  TcpClient c(port);
  ASSERT_EQ("0.05", c.ask("robodk_simu"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
  EXPECT_FALSE(out.contains("客户端处理错误"));
}

// The stop wakes every client thread wherever its receive waits, although
// neither the receive time-out nor a frame's deadline would end the wait
// within the hour; none of them prints a failure.
TEST_F(ServerTest, TheStopEndsEveryWaitingConnectionAtOnce) {
  client_timeout = std::chrono::hours(1);
  frame_deadline = std::chrono::hours(1);
  start_resumed();
  const std::string simu = TcpClient::frame(R"({"action": "robodk_simu", "params": null})");
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (const std::size_t sent : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{20}}) {
    clients.push_back(std::make_unique<TcpClient>(port));
    clients.back()->send_raw(simu.substr(0, sent));
  }
  clients.push_back(std::make_unique<TcpClient>(port));
  ASSERT_EQ("0.05", clients.back()->ask("robodk_simu"));  // waits between frames
  ASSERT_TRUE(soon([&] {
    const auto lines = out.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("接收到来自") != std::string::npos;
           }) == static_cast<long>(clients.size());
  }));
  server->stop_server();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->closed_by_server(std::chrono::seconds(20))) << i;
  }
  EXPECT_FALSE(out.contains("客户端处理错误"));
}

TEST_F(ServerTest, AcceptSurvivesRunningOutOfDescriptors) {
  start_resumed();
  rlimit old{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
  TcpClient probe(port);  // its descriptor is taken before the limit drops
  ASSERT_EQ("0.05", probe.ask("robodk_simu"));
  {
    // The next connection cannot be accepted: no descriptor is free.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(fd + 1);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    ::close(fd);
    TcpClient waiting(port);
    EXPECT_TRUE(printed_soon("接受连接时发生错误: [Errno 24]"));
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &old));
    EXPECT_EQ("0.05", waiting.ask("robodk_simu")) << "accepted once descriptors are free again";
  }
  EXPECT_TRUE(server->is_running());
  EXPECT_EQ("0.05", probe.ask("robodk_simu"));
}

}  // namespace
}  // namespace quorvel::server::testing

// The protocol's motion and pose actions on the simulated arm, and the start
// with homing.
#include <fstream>
#include <optional>

#include "server_fixture.h"

namespace quorvel::server::testing {
namespace {

using Json = nlohmann::ordered_json;

// The cases share one connection and one arm, so their order matters: the second asks for the
// angles the first has already reached or is heading to, at half the speed ratio, and gets 0. A
// refused move still gets a reply, -1, and leaves the connection open for the next case.
TEST_F(ServerTest, JointAndPoseMovesReplyTheirTimeAndPrintTheirLines) {
  start_resumed();
  TcpClient c(port);
  ASSERT_TRUE(c.ask("robodk_simu"));
  const ActionCase cases[] = {
      {"angle_mode",
       Json::parse("[[190, 90, 83, 30, 110, 40], 1]"),
       "1.43",
       {"Action: 角度模式，目标角度: [190, 90, 83, 30, 110, 40], 速度比例: 1, 预计运动时间: 1.43 秒"}},
      {"angle_mode",
       Json::parse("[[190, 90, 83, 30, 110, 40], 0.5]"),
       "0",
       {"所有电机都不需要转动",
        "Action: 角度模式，目标角度: [190, 90, 83, 30, 110, 40], 速度比例: 0.5, 预计运动时间: 0 秒"}},
      {"angle_mode",
       Json::parse("[[341, 90, 83, 30, 110, 40], 1]"),
       "-1",
       {"电机1角度超出范围",
        "Action: 角度模式，目标角度: [341, 90, 83, 30, 110, 40], 速度比例: 1, 预计运动时间: -1 秒"}},
      {"move_xyz_rotation",
       Json::parse("[5000, 0, 0, 0, 0, 0, \"xyz\", 1]"),
       "-1",
       {"Action: 普通位姿模式，目标位置: [5000, 0, 0, 0, 0, 0, 'xyz', 1]", "Found 0 IK solution(s)",
        "Fail: 普通位姿模式IK无解"}},
      {"move_linear_xyz_rotation",
       Json::parse("[5000, 0, 0, 0, 0, 0, \"xyz\"]"),
       "-1",
       {}},  // the solver's own lines, then fail_move_linear (checked below)
  };
  expect_actions(c, cases);
  EXPECT_TRUE(out.contains("Action: 直线位姿模式无解，目标位置: [5000, 0, 0], 目标姿态: [0, 0, 0, 'xyz']"));
  // Targets are kept in motor degrees, joint angle times gear ratio: joint 1 at 190 with ratio 25
  // gives 4750, joint 6 at 40 with ratio 1 gives 40. They are still those of the first case, which
  // shows that the three refused moves after it did not overwrite them.
  EXPECT_EQ((Joints6{4750, 1800, 2075, 300, 440, 40}), server->motor_control()->last_degrees.load());
  let_moves_finish(2);
}

// One rule for the rotation angles of both pose actions: each within one
// turn either way; beyond it the request fails and nothing moves.
TEST_F(ServerTest, PoseMovesRefuseTheRotationAnglesStraightLinesRefuse) {
  start_resumed();
  const Json pose = Json::parse(*TcpClient(port).ask("get_pose", "xyz"));
  // Takes the pose the arm stands in and replaces one entry, so the changed angle is the sole
  // reason for a refusal. Entries 0 to 2 are the position and 3 to 5 the angles. The result has
  // the seven-entry layout of the straight line; the pose move needs a speed ratio appended.
  const auto with_angle = [&](std::size_t at, double value) {
    Json p = pose;
    p[at] = value;
    p.push_back("xyz");
    return p;
  };
  const struct {
    const char* name;
    std::size_t at;
    double value;
  } refused[] = {
      {"1e308 degrees", 3, 1e308},    {"1.8e19 degrees", 4, 1.8e19},           {"-1e300 degrees", 5, -1e300},
      {"just over a turn", 3, 360.5}, {"just under minus a turn", 5, -360.01},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    // Counted before both actions and compared after them, so a position frame from either one
    // fails the case.
    const std::size_t frames_before = position_frames();
    Json pose_move = with_angle(k.at, k.value);
    pose_move.push_back(1);
    for (const auto& [action, params] : {std::pair{"move_xyz_rotation", pose_move},
                                         std::pair{"move_linear_xyz_rotation", with_angle(k.at, k.value)}}) {
      out.clear();
      // A refusal here yields no reply at all, unlike the -1 of an unreachable pose, so each
      // request gets a connection of its own.
      TcpClient c(port);
      EXPECT_EQ(std::nullopt, c.ask(action, params)) << action;
      EXPECT_TRUE(out.contains("Euler angles must lie within -360 and 360 degrees")) << action;
    }
    EXPECT_EQ(frames_before, position_frames()) << "the arm moved";
  }
  // A turn either way is the same orientation, and taken.
  const double a = pose[3].get<double>();
  // The turn is added towards the other sign to stay inside the limit: -180 becomes 180, whereas
  // subtracting would give -540 and be refused.
  Json same = with_angle(3, a > 0 ? a - 360 : a + 360);
  same.push_back(1);
  EXPECT_TRUE(TcpClient(port).ask("move_xyz_rotation", same));
  let_moves_finish(1);
}

TEST_F(ServerTest, PoseReadsGiveTheToolPoseInMillimetres) {
  start_resumed();
  // The expected matrix comes from the joint angles the arm starts with, so the reply is checked
  // against the server's own forward kinematics.
  const auto T = server->calculate_T({180, 90, 83, 30, 110, 30});
  ASSERT_TRUE(T);
  TcpClient c(port);
  const Json matrix = Json::parse(*c.ask("get_T"));
  ASSERT_EQ(4u, matrix.size());
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      // Only the translation, the top three entries of the last column, is scaled from metres to
      // millimetres. The rotation part and the bottom row have no unit and must come through
      // unchanged.
      const double expected = (k == 3 && r < 3) ? T->A(r, k) * 1000 : T->A(r, k);
      EXPECT_DOUBLE_EQ(expected, matrix[r][k].get<double>()) << r << "," << k;
    }
  }
  out.clear();
  // The upright pose sits at gimbal lock: the third angle is 0.
  const auto reply = c.ask("get_pose", "xyz");
  EXPECT_EQ("[302.0, 0.0, 422.0, -180.0, -90.0, 0.0]", reply);
  EXPECT_EQ((std::vector<std::string>{
                "Action: 获取位置+欧拉角, 旋转顺序: xyz",
                "Action: 获取位置+欧拉角, 旋转顺序: xyz, 结果: [302.0, 0.0, 422.0, -180.0, -90.0, 0.0]"}),
            out.lines());
  const Json pose = Json::parse(*reply);

  // The pose back as a pose move: the nearest solution is where the arm stands.
  Json params = pose;
  params.push_back("xyz");
  params.push_back(1);
  out.clear();
  EXPECT_EQ("0", c.ask("move_xyz_rotation", params));
  EXPECT_TRUE(out.contains(
      "Success: 普通位姿模式求解成功，角度解: [180.0, 90.0, 83.0, 30.0, 110.0, 30.0], 预计运动时间: 0 秒"));

  // With all six motors silent the angles cannot be read, so there is no pose to send. This comes
  // last because the arm answers nothing from here on.
  for (int m = 0; m < 6; ++m) arm->set_silent(m, true);
  out.clear();
  c.send("get_T", nullptr);
  EXPECT_TRUE(c.closed_by_server()) << "no angles: closed without a reply";
  EXPECT_FALSE(out.contains("客户端处理错误"));
}

TEST_F(ServerTest, StraightLineRepliesFirstAndServesTheNextRequestAfterThePath) {
  start_resumed();
  TcpClient c(port);
  const Json pose = Json::parse(*c.ask("get_pose", "xyz"));
  Json target = pose;
  // A line of 12 mm along x, with the other coordinates and the orientation kept.
  target[0] = pose[0].get<double>() + 12;
  target.push_back("xyz");
  arm->clear_frames();
  const auto total = c.ask("move_linear_xyz_rotation", target);
  ASSERT_TRUE(total);
  ASSERT_GT(std::stod(*total), 0.0);
  EXPECT_TRUE(out.contains("Action: 直线位姿模式，预计运动时间: " + *total + " 秒"));
  // The server takes this request up only once the path is done, so waiting for its reply is how
  // the test waits for the path.
  EXPECT_EQ("0.05", c.ask("robodk_simu"));
  // The second reply came after the path had run: no motion frame follows it.
  const std::size_t sent = position_frames();
  EXPECT_GT(sent, 0u);
  // Lets simulated time pass so that a frame still scheduled would show up in the second count.
  clock->sleep_seconds(0.5);
  EXPECT_EQ(sent, position_frames());

  // The layout of the pose move takes the speed ratio as the order: refused.
  Json eight = target;
  eight.back() = "xyz";
  eight.push_back(1);
  out.clear();
  c.send("move_linear_xyz_rotation", eight);
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(out.contains("处理命令 move_linear_xyz_rotation 时发生错误: "));
}

TEST_F(ServerTest, StreamedMovesReplyTheirResult) {
  start_resumed();
  TcpClient c(port);
  // The goal is keyed by joint number. 83.0 is written with its decimal on purpose: the echoed
  // reply must keep it, while 180 stays an integer.
  const Json goal = Json::parse(R"({"1": 180, "2": 90, "3": 83.0, "4": 30, "5": 110, "6": 30})");
  const Json speeds = {90, 45, 200, 200, 200, 100};
  // The second array holds the current position in pulses, 3200 to a motor turn and cut to whole
  // numbers. Joint 1: 180 * 25 * 3200 / 360 = 40000; joint 3: 83 * 25 * 3200 / 360 = 18444.4, sent
  // as 18444. These match the goal, so no joint has a way to go.
  EXPECT_EQ(R"({"1": 180, "2": 90, "3": 83.0, "4": 30, "5": 110, "6": 30})",
            c.ask("dynamic_move", {goal, {40000, 16000, 18444, 2666, 3911, 266}, speeds}))
      << "nothing to move: the goal comes back as it was sent";
  // The same goal with positions of zero leaves a distance to cover, so the reply is a number
  // instead of the goal.
  EXPECT_EQ("0.001", c.ask("dynamic_move", {goal, {0, 0, 0, 0, 0, 0}, speeds}));
  // Must be the last request on this client, since the server closes the connection on it. Joint 1
  // at 400 is beyond its range of 0 to 340.
  c.send("dynamic_move", {Json::parse(R"({"1": 400, "2": 90, "3": 83, "4": 30, "5": 110, "6": 30})"),
                          {0, 0, 0, 0, 0, 0},
                          speeds});
  EXPECT_TRUE(c.closed_by_server()) << "a target out of range closes the connection";
  EXPECT_TRUE(out.contains("关节1超出运动范围: 当前角度 400.00度, 安全范围 [0, 340]度"));
}

TEST_F(ServerTest, PoseMovesAndStraightLinesDropTheStartsOfASlowJointMove) {
  // Away from the wrist's singular pose (joint 5 at 110), so that a pose has
  // one nearest solution. The slow move: joint 6 sets its time and starts at
  // once, joints 1 and 4 start seconds later. The newer move's pose has joint
  // 6 where the slow move sends it and joint 1 elsewhere.
  const Joints6 start{180, 90, 83, 30, 140, 30};
  const Joints6 slow{182, 90, 83, 40, 140, 300};
  const Joints6 newer{178, 90, 83, 30, 140, 300};
  const struct {
    const char* name;
    const char* action;
    bool with_speed;
  } cases[] = {{"pose move", "move_xyz_rotation", true},
               {"straight line", "move_linear_xyz_rotation", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from the same pose with a new server, so no target or pending start carries
    // over from the case before.
    place_arm(start);
    server = std::make_unique<MotorControlServer>(options());
    ASSERT_TRUE(server->start_server("127.0.0.1", 0, true, 1));
    port = server->listening_port();
    // The pose is computed from known joint angles, so the solution the server should pick is
    // known in advance and can be checked joint by joint below.
    const auto pose = server->flange_pose(newer);
    ASSERT_TRUE(pose);
    Json params = Json::array();
    for (double v : pose->xyz_mm) params.push_back(v);
    for (double v : pose->euler_xyz_deg) params.push_back(v);
    params.push_back("xyz");
    if (k.with_speed) params.push_back(1);
    TcpClient c(port);
    const auto slow_time = c.ask("angle_mode", Json::array({Json(slow), 0.1}));
    ASSERT_TRUE(slow_time);
    // Guards the premise of the test: the slow move must last long enough that its delayed starts
    // are still pending when the newer move arrives.
    ASSERT_GT(std::stod(*slow_time), 3.0);
    const std::size_t before = arm->frames().size();
    const auto reply = c.ask(k.action, params);
    ASSERT_TRUE(reply);
    ASSERT_NE("-1", *reply);
    clock->sleep_seconds(std::stod(*slow_time) + 1);  // past every start of the slow move
    // Position commands to the slow move's targets of joints 1 and 4 (the
    // upper three bytes of the target, in the first frame).
    const auto upper = [](int joint, double angle) {
      // Dropping the lowest byte still tells the two moves apart. Joint 1: 182 degrees is 40444
      // pulses, upper part 157, while 178 degrees is 39555, upper part 154. Joint 4: 40 degrees
      // gives 13 and 30 degrees gives 10. Joint 6 has the same target in both moves, so it could
      // not be told apart and is not counted.
      return static_cast<std::int64_t>(angle * valdris::MOTOR_RATIOS[joint] * 3200 / 360) >> 8;
    };
    std::size_t late = 0;
    const auto frames = arm->frames();
    for (std::size_t i = before; i < frames.size(); ++i) {
      const auto& f = frames[i];
      // Keeps the position commands sent by the host and skips the motors' own frames and shorter
      // messages.
      if (f.source != can::FrameSource::Host || f.msg.DATA[0] != 0xFD || f.msg.LEN != 8) continue;
      const std::int64_t target = (f.msg.DATA[5] << 16) | (f.msg.DATA[6] << 8) | f.msg.DATA[7];
      late += (f.msg.ID == 0x100 && target == upper(0, slow[0])) ||
              (f.msg.ID == 0x400 && target == upper(3, slow[3]));
    }
    // Within the rounding of the angles to 0.01 and of a target to a pulse.
    const auto mc = server->motor_control();
    for (int m = 0; m < 6; ++m) {
      // One pulse is 360 / 3200 = 0.1125 motor degrees. On joint 6, with ratio 1, that is as much
      // in joint degrees, hence 0.12 here; the commanded target below is not cut to pulses and
      // gets the tighter 0.01.
      EXPECT_NEAR(newer[m], arm->motor(m).position_deg / valdris::MOTOR_RATIOS[m], 0.12) << "motor " << m;
      EXPECT_NEAR(newer[m], mc->last_degrees.load()[m] / valdris::MOTOR_RATIOS[m], 0.01) << "motor " << m;
    }
    EXPECT_EQ(0u, late) << "starts of the slow move went out after the newer move";
  }
}

TEST_F(ServerTest, StartWithHomingHomesMovesToTheDefaultPoseThenListens) {
  // Only joint 2 has an angle to move to after homing, so the log names motor 2 with 45 degrees.
  config::save_homing_config({0, 45, 0, 0, 0, 0}, *options().settings);
  config::save_default_position({180, 90, 83, 30, 110, 30}, *options().settings);
  server = std::make_unique<MotorControlServer>(options());
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, false, 1));
  const auto lines = out.lines();
  // Gives the index of the first matching line, or the number of lines if there is none. A missing
  // line therefore fails the comparison where it stands on the left, and the last comparison, with
  // the line count, covers the final one.
  const auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  EXPECT_LT(at("执行电机回零校准"), at("电机2回零后额外运动到45度"));
  EXPECT_LT(at("电机2回零后额外运动到45度"), at("所有电机回零成功！"));
  EXPECT_LT(at("所有电机回零成功！"), at("回到垂直模式"));
  // The line shows the requested port, 0, and not the one the system picked.
  EXPECT_LT(at("回到垂直模式"), at("服务器启动在 127.0.0.1:0, 等待客户端连接..."));
  EXPECT_LT(at("服务器启动在 127.0.0.1:0, 等待客户端连接..."), static_cast<long>(lines.size()));
  EXPECT_EQ((Joints6{4500, 1800, 2075, 300, 440, 30}), server->motor_control()->last_degrees.load())
      << "the move to the default pose was commanded";
  let_moves_finish(12);
}

TEST_F(ServerTest, StartWithUnreadableOrBadSettingsHomesAndMovesWithTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> homing, default_position;  // nothing: a folder in its place
  };
  const Case cases[] = {
      {"folders", std::nullopt, std::nullopt},
      {"beyond the joint ranges", R"({"post_home_angles": [500, 0, 0, 0, 0, 0]})",
       R"({"default_angles": [180, 90, 83, 30, 110, 1e308]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::SettingsFiles files = *options().settings;
    const auto put = [](const std::filesystem::path& p, const std::optional<std::string>& text) {
      // The second case finds folders left by the first, and a file cannot be opened for writing
      // over a folder, so the path is cleared first.
      std::filesystem::remove_all(p);
      if (text) {
        std::ofstream(p) << *text;
      } else {
        std::filesystem::create_directory(p);
      }
    };
    put(files.homing, c.homing);
    put(files.default_position, c.default_position);
    // Without this the homing line of the previous case would satisfy the check below.
    out.clear();
    server = std::make_unique<MotorControlServer>(options());
    ASSERT_TRUE(server->start_server("127.0.0.1", 0, false, 1));
    EXPECT_TRUE(out.contains("所有电机回零成功！"));
    EXPECT_FALSE(out.contains("回零后额外运动到")) << "no post-homing move";
    EXPECT_EQ((Joints6{4500, 1800, 2075, 300, 440, 30}), server->motor_control()->last_degrees.load())
        << "the move to the factory default pose was commanded";
    let_moves_finish(12);
    // Ends this server before the next case replaces the settings files; the assignment above
    // alone would build the next server while this one still exists.
    server.reset();
  }
}

}  // namespace
}  // namespace quorvel::server::testing

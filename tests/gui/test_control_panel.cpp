// The control panel on the real control server and the simulated arm: start
// and stop, the emergency toggle, Apply, the vacuum and servo, the refresh
// gate, the status tick, the log panel and the two settings dialogs.
#include <algorithm>
#include <chrono>

#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QToolTip>

#include <QAction>
#include <QTimer>

#include "common/py_format.h"
#include "common/rounding.h"
#include "gui/dialogs.h"
#include "tests/gui/window_fixture.h"
#include "tests/server/tcp_client.h"

namespace quorvel::testing {
namespace {

using gui::MotorControlGUI;

// The tests drive the main window through its own widgets and slots, then compare four records:
// what the widgets show, what was printed to the captured output, which boxes the prompter was
// asked for and which frames the simulated arm saw. A start finishes in the background, so a test
// that begins one spins the event loop until _homing or is_running changes before it checks the
// result. The arm's moves run on clock, while now_s drives the spacing of status ticks. Expected
// texts are either looked up here by key or spelled out where the wording itself is under test.
QString zh(std::string_view key) {
  return QString::fromStdString(std::string(translations::text("zh", key)));
}

TEST_F(WindowTest, StartRefusesChannelsAndPortsOutsideTheirRange) {
  MotorControlGUI& w = make_window();
  // The box is made editable so that values such as 0, 7 and x can be entered at all.
  w.usb_id->setEditable(true);
  struct Case {
    const char* usb;
    const char* port;
    QString box;
  } cases[] = {
      {"1", "80", QStringLiteral("端口必须是 1024 到 65535 之间的整数，现在是 80。")},
      {"1", "70000", QStringLiteral("端口必须是 1024 到 65535 之间的整数，现在是 70000。")},
      {"1", "1023", QStringLiteral("端口必须是 1024 到 65535 之间的整数，现在是 1023。")},
      {"0", "12345", QStringLiteral("USB 通道必须是 1 到 6 之间的整数，现在是 0。")},
      {"7", "12345", QStringLiteral("USB 通道必须是 1 到 6 之间的整数，现在是 7。")},
      {"1", "12a", QStringLiteral("「12a」不是整数。")},
      {"1", "", QStringLiteral("「」不是整数。")},
      {"x", "12345", QStringLiteral("「x」不是整数。")},
  };
  // The cases cover both kinds of refusal: a number just outside its range, as 1023 for a port
  // from 1024 or 7 for a channel up to 6, and text that is no whole number, including an empty
  // field. The box quotes the entry as it was typed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usb) + " / " + c.port);
    // The prompter keeps adding to its list, so it is emptied for the count of one box to belong
    // to this case alone.
    prompter->asked.clear();
    w.usb_id->setEditText(c.usb);
    w.port_entry->setText(c.port);
    w.start_server();
    ASSERT_EQ(1u, prompter->asked.size());
    EXPECT_EQ(zh("err_start_title"), prompter->asked[0].title);
    EXPECT_EQ(c.box, prompter->asked[0].text);
    EXPECT_EQ(gui::Question::Icon::critical, prompter->asked[0].question.icon);
    // The refusal comes before the start begins: no homing flag is set and no server object is
    // created, so the next case begins from the same state.
    EXPECT_FALSE(w._homing);
    EXPECT_FALSE(w.server().exists());
  }
  // The English window says the same in English.
  w.switch_language("en");
  prompter->asked.clear();
  w.usb_id->setEditText("1");
  w.port_entry->setText("80");
  w.start_server();
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(QStringLiteral("Start Failed"), prompter->asked[0].title);
  EXPECT_EQ(QStringLiteral("The port must be a whole number from 1024 to 65535, not 80."),
            prompter->asked[0].text);
}

// Follows one window through start, emergency stop, server stop and a second start, because what
// one server leaves on the buttons must not show up with the next.
TEST_F(WindowTest, ASuccessfulStartEnablesTheControlsAndAStopResetsThem) {
  MotorControlGUI& w = make_window();
  server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
  w.resume_chk->setChecked(true);
  w.port_entry->setText(QString::number(free_port()));
  w.start_server();
  // start_server() sets _homing before it returns, while is_running follows later through the
  // event loop. Between the two the window is neither stopped nor running.
  EXPECT_TRUE(w._homing);
  EXPECT_FALSE(w.refresh_chk->isEnabled()) << "no refresh while homing";
  w.start_server();  // a second click while starting does nothing
  // Waiting here also proves the second click harmless: the start still ends normally, and no box
  // is asked for by the end of this block.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.is_running; }, 20000));
  EXPECT_TRUE(out.contains("服务器启动成功"));
  EXPECT_FALSE(w.start_btn->isEnabled());
  EXPECT_TRUE(w.stop_btn->isEnabled());
  EXPECT_TRUE(w.emg_btn->isEnabled());
  EXPECT_FALSE(w.usb_id->isEnabled());
  EXPECT_FALSE(w.ip_entry->isEnabled());
  EXPECT_FALSE(w.port_entry->isEnabled());
  EXPECT_TRUE(w.resume_chk->isEnabled());
  EXPECT_TRUE(w.refresh_chk->isEnabled());
  EXPECT_TRUE(w.refresh_chk->isChecked());
  EXPECT_EQ("localhost", w.ip_entry->currentData().toString());
  EXPECT_TRUE(prompter->asked.empty());

  // The emergency stop is set first so that the button reads "restore" when the server goes. The
  // server stop has to put the text back, or the next start would offer to release a stop of the
  // old server.
  w.emg_btn->click();
  EXPECT_EQ(zh("btn_restore"), w.emg_btn->text());
  w.stop_btn->click();
  // With no motor starts waiting, the stop is complete when click() returns, so no wait is needed
  // before these checks.
  EXPECT_FALSE(w.is_running);
  EXPECT_FALSE(w.server().exists());
  EXPECT_TRUE(w.start_btn->isEnabled());
  EXPECT_FALSE(w.emg_btn->isEnabled());
  EXPECT_EQ(zh("btn_emg"), w.emg_btn->text()) << "ready for the next start";
  EXPECT_TRUE(w.port_entry->isEnabled());

  start_resumed();  // a new server for the new start
  EXPECT_EQ(zh("btn_emg"), w.emg_btn->text());
  // The language is switched after the start, so this shows that a switch reaches a server that
  // already exists and not just one about to be created.
  w.switch_language("en");
  EXPECT_EQ("en", link_->control_server()->lang()) << "the running server follows the window's language";
}

// A start that fails in the background must end in one box with the cause and leave the window
// ready for another try.
TEST_F(WindowTest, AStartWithoutAnAdapterShowsTheCauseAndStops) {
  MotorControlGUI& w = make_window();
  arm->fail_initialize(can::PCAN_ERROR_ILLHW);
  w.port_entry->setText(QString::number(free_port()));
  w.start_server();
  // The wait is on _homing because is_running never turns true in a start that fails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w._homing; }, 20000));
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(zh("err_start_title"), prompter->asked[0].title);
  EXPECT_EQ(QStringLiteral("服务器启动超时: CAN设备初始化失败"), prompter->asked[0].text);
  EXPECT_FALSE(w.is_running);
  EXPECT_FALSE(w.server().exists());
  EXPECT_TRUE(w.start_btn->isEnabled());

  // In the English window the whole box is English.
  w.switch_language("en");
  prompter->asked.clear();
  // The adapter fault is still in force, so the second start fails in the same way and only the
  // language of the box differs.
  w.start_server();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w._homing; }, 20000));
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(QStringLiteral("Start Failed"), prompter->asked[0].title);
  EXPECT_EQ(QStringLiteral("The server did not start in time: the CAN device could not be initialised"),
            prompter->asked[0].text);
}

// The test holds a listening socket of its own on the port that the window is then told to use.
TEST_F(WindowTest, AStartOnAPortInUseFails) {
  MotorControlGUI& w = make_window();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port is left at 0 from the zeroed struct, which lets the system choose a free one.
  // getsockname() then fills in the number chosen.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(fd, 1));
  // getsockname() reads this length as the room available and writes back the length used, so it
  // must be set before the call.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  server::testing::place_arm(*arm, {180, 90, 83, 30, 110, 30});
  w.resume_chk->setChecked(true);
  // sin_port is in network byte order and has to be converted before it is shown as a number.
  w.port_entry->setText(QString::number(ntohs(a.sin_port)));
  w.start_server();
  // The socket stays open until the start has ended; closed earlier, it would free the port and
  // the start could succeed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w._homing; }, 20000));
  ::close(fd);
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_TRUE(prompter->asked[0].text.startsWith(QStringLiteral("服务器启动超时")))
      << prompter->asked[0].text.toStdString();
  EXPECT_FALSE(w.is_running);
}

// True when something accepts connections on the loopback port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // The system completes a loopback connection for a listening socket even before the program
  // accepts it, so success means that someone listens, not that a client was served.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Checks on what was sent count host frames alone, so that a frame from another source is not
// taken for a command.
bool is_host_frame(const can::FrameRecord& f) { return f.source == can::FrameSource::Host; }

// A homing command has gone out.
bool homing_began(const can::SimulatedArm& arm) {
  // The frames are held in one local list so that begin() and end() belong to the same container.
  const auto frames = arm.frames();
  return std::any_of(frames.begin(), frames.end(),
                     [](const can::FrameRecord& f) { return is_host_frame(f) && f.msg.DATA[0] == 0x9A; });
}

TEST_F(WindowTest, AWindowClosedDuringHomingEndsTheStartWithoutAnotherFrameOrAPort) {
  MotorControlGUI& w = make_window();
  // Each joint takes 10 s of the arm's time to home: the close comes long
  // before homing could end.
  arm->set_homing_delay(std::chrono::seconds(10));
  // The number is kept because the same port is probed after the window has gone.
  const int port = free_port();
  w.port_entry->setText(QString::number(port));
  w.start_server();
  // The close has to fall inside homing. Without this wait the window could close before the start
  // had reached the bus, and the test would prove nothing about ending it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return homing_began(*arm); }, 10000)) << "homing never began";
  // Until the close, homing goes on as usual (the status reads after the
  // trigger, 10 ms apart at this clock's scale, may come before the close
  // does); from the close on, nothing more may start on the bus.
  ASSERT_TRUE(w.close());
  // The moment is read from the arm's clock, which also stamps the frames, so the two can be
  // compared directly. A frame that started before it is allowed.
  const auto closed_at = clock->now();
  // The window is destroyed as the program's end destroys it; its link waits
  // for the start, which must end now instead of homing the other joints.
  window.reset();
  for (const auto& f : arm->frames()) {
    if (is_host_frame(f)) {
      EXPECT_LT(f.start, closed_at) << "a frame went out after the close";
    }
  }
  // The start was cut off before it could open its port, so a client must find nobody there.
  EXPECT_FALSE(listening(port));
  EXPECT_FALSE(out.contains("所有电机回零成功")) << "homing went on";
  // Ending the start on purpose must not look like a bus fault in the log.
  EXPECT_FALSE(out.contains("CAN写入失败"));
  EXPECT_TRUE(prompter->asked.empty()) << "the abandoned start reported to nobody";
}

// The counterpart of the close during homing: once the start has succeeded, the server outlives
// the window.
TEST_F(WindowTest, AWindowClosedAfterTheStartLeavesTheServerRunning) {
  MotorControlGUI& w = make_window();
  start_resumed();
  const int port = w.port_entry->text().toInt();
  // The test takes its own share of the server before the window goes, so the pointer stays valid
  // for the checks that follow.
  std::shared_ptr<server::ControlServer> server = link_->control_server();
  ASSERT_TRUE(w.close());
  window.reset();
  EXPECT_TRUE(server->is_running());
  EXPECT_TRUE(listening(port));
  EXPECT_TRUE(server->read_motor_angles()) << "the controller still talks to the arm";
  // No window is left to stop the server, so the test does it.
  server->stop_server();
}

// A joint move whose starts of joints 3 and 6 wait while joint 1 runs.
constexpr valdris::Joints6 LATER_STARTS_TARGET{240, 90, 93, 30, 110, 40};

// The plan of a joint move at speed 1 from the default pose, where
// start_resumed() leaves the arm.
valdris::JointMovePlan plan_from_default_pose(const valdris::Joints6& target) {
  // Fields not set here keep their defaults, so the plan matches the window's move only while the
  // window also moves at those defaults.
  valdris::JointMoveInput in;
  in.degree_list = target;
  const valdris::Joints6 start{180, 90, 83, 30, 110, 30};
  // The target is given in joint degrees but the last position in motor degrees, so the start pose
  // alone is multiplied by the gear ratios.
  for (int m = 0; m < 6; ++m) in.last_degrees[m] = start[m] * valdris::MOTOR_RATIOS[m];
  return valdris::plan_joint_move(in);
}

// Closing the window must not leave a move half begun: starts that are planned but still waiting
// go out before the window's destruction is over.
TEST_F(WindowTest, AWindowClosedDuringAnApplySendsTheMovesStartsBeforeItGoes) {
  MotorControlGUI& w = make_window();
  start_resumed();  // at the default pose
  // Joint 1 sets the move's time; joints 3 and 6 start later.
  const valdris::Joints6 target = LATER_STARTS_TARGET;
  const valdris::JointMovePlan plan = plan_from_default_pose(target);
  // Against the default pose, joint 1 goes from 180 to 240, joint 3 from 83 to 93 and joint 6 from
  // 30 to 40. The other three stay where they are and need no start, which leaves three.
  ASSERT_EQ(3u, plan.starts.size());
  double longest = 0;
  for (const auto& s : plan.starts) longest = std::max(longest, s.delay_s);
  // If the delays were too short, all starts could be out before the window closed and the checks
  // below would pass without any waiting.
  ASSERT_GT(longest, 0.5) << "starts that are still due when the window goes";
  for (int m = 0; m < 6; ++m) w.joint_sliders[m]->setValue(static_cast<int>(target[m]));
  w.apply_btn->click();
  // No event loop runs between the click and the close, so the later starts are still pending at
  // this point.
  ASSERT_TRUE(w.close());
  window.reset();  // as the program's end destroys it
  for (const auto& s : plan.starts) {
    SCOPED_TRACE(s.motor);
    // The pulses come from the plan computed by the test, so a start that was dropped or sent with
    // another target shows up as a difference for that motor.
    EXPECT_EQ(s.pulses, arm->motor(s.motor).target_pulses) << "the start went out";
  }
}

// Stop Server during an Apply: the window says it waits and how long, stays
// live meanwhile, and stops once every start of the move has gone out; an
// emergency stop during the wait drops them and the server stops at once.
TEST_F(WindowTest, StopServerDuringAMoveWaitsForItsStartsUnlessStopped) {
  const valdris::Joints6 target = LATER_STARTS_TARGET;
  const valdris::JointMovePlan plan = plan_from_default_pose(target);
  // Both rounds plan the same move, so the number of start frames differs only through the
  // emergency stop.
  for (const bool emergency : {false, true}) {
    SCOPED_TRACE(emergency ? "emergency stop during the wait" : "waited out");
    MotorControlGUI& w = make_window();
    start_resumed();
    // The frames of the start are dropped, so the count below sees those of this move and of the
    // stop.
    arm->clear_frames();
    for (int m = 0; m < 6; ++m) w.joint_sliders[m]->setValue(static_cast<int>(target[m]));
    w.apply_btn->click();
    out.clear();
    w.stop_btn->click();
    // The text is matched up to the number of seconds, which depends on how much of the move is
    // left.
    EXPECT_TRUE(out.contains("正在等待已计划的电机启动命令发出，约 ")) << "the window says it waits";
    // The click returns while the starts are still waiting. The window stays running with Stop
    // Server disabled, so a second stop cannot begin, and the emergency button remains usable.
    EXPECT_TRUE(w.is_running) << "not stopped before the starts are out";
    EXPECT_FALSE(w.stop_btn->isEnabled());
    EXPECT_TRUE(w.emg_btn->isEnabled());
    if (emergency) w.emg_btn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.is_running; }, 20000));
    // A stopped server has also given up the adapter channel, so a later start can open it again.
    EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
    // A motor start is counted as a host frame of 5 bytes with 0xFD first. Frames that share the
    // first byte but have another length are left out, so the waited move should give exactly 3.
    std::size_t whole = 0;
    for (const auto& f : arm->frames())
      whole += f.source == can::FrameSource::Host && f.msg.DATA[0] == 0xFD && f.msg.LEN == 5;
    if (emergency) {
      // The count need not be 0, because a start without a delay may already be out when the stop
      // comes. It must just stay below the 3 that were planned.
      EXPECT_LT(whole, plan.starts.size()) << "the stop dropped the starts still waiting";
    } else {
      EXPECT_EQ(plan.starts.size(), whole);
      for (const auto& s : plan.starts) EXPECT_EQ(s.pulses, arm->motor(s.motor).target_pulses);
    }
    EXPECT_EQ(0u, arm->violation_counts().total());
    ASSERT_TRUE(w.close());
    // The window is destroyed inside the loop so that the next round starts from a new one.
    window.reset();
  }
}

// A click acts on what the button reads, not on what the controller's flag happens to be. The test
// lets a client change the flag behind the button's back, so that text and flag disagree when the
// click comes.
TEST_F(WindowTest, TheEmergencyButtonFollowsTheControllerAlsoWhenAClientSetsTheStop) {
  MotorControlGUI& w = make_window();
  start_resumed();
  w.emg_btn->click();
  EXPECT_TRUE(w.server().is_emergency_stopped());
  EXPECT_EQ(zh("btn_restore"), w.emg_btn->text());
  w.emg_btn->click();
  EXPECT_FALSE(w.server().is_emergency_stopped());
  EXPECT_EQ(zh("btn_emg"), w.emg_btn->text());

  server::testing::TcpClient client(w.server().listening_port());
  ASSERT_TRUE(client.ask("emergency_stop", 1));
  // The refresh is called by hand, so the test does not have to wait for the timer.
  w.update_status();
  EXPECT_EQ(zh("btn_restore"), w.emg_btn->text()) << "a stop set by a client shows";
  ASSERT_TRUE(client.ask("emergency_stop", 0));
  // Released by the client, the button still reads "restore" until the next
  // refresh; a click then only brings it up to date and sets nothing.
  w.emg_btn->click();
  EXPECT_FALSE(w.server().is_emergency_stopped());
  EXPECT_EQ(zh("btn_emg"), w.emg_btn->text());
  ASSERT_TRUE(client.ask("emergency_stop", 1));
  // A stale "Emergency Stop" click only ever sets the stop.
  w.emg_btn->click();
  EXPECT_TRUE(w.server().is_emergency_stopped());
  EXPECT_EQ(zh("btn_restore"), w.emg_btn->text());
}

// The window looks at the controller's flag every ESTOP_WATCH_MS, not at
// the 5 s refresh, and the look costs no frame on the bus.
TEST_F(WindowTest, AStopSetOrReleasedByAClientShowsAtTheWatchsNextLookWithoutBusTraffic) {
  MotorControlGUI& w = built_window();
  // Later checks count the pushes made to this page, so it has to exist first.
  ASSERT_NE(nullptr, viz->made);
  EXPECT_FALSE(w.estop_timer->isActive()) << "no server, nothing to watch";
  start_resumed();
  ASSERT_TRUE(w.estop_timer->isActive());
  EXPECT_LE(w.estop_timer->interval(), 100) << "a change shows within 200 ms";
  // One look before the first change settles the state that later looks are compared with, so a
  // push counted below belongs to a change.
  w.watch_emergency();
  server::testing::TcpClient client(w.server().listening_port());
  // The third step sets the stop again, which leaves the window in the stopped state for the
  // picture.
  const std::pair<int, const char*> steps[] = {{1, "btn_restore"}, {0, "btn_emg"}, {1, "btn_restore"}};
  for (const auto& [stop, shown] : steps) {
    SCOPED_TRACE(stop);
    ASSERT_TRUE(client.ask("emergency_stop", stop));
    // Cleared after the client's request, because that request itself puts frames on the bus and
    // they must not count against the watch.
    arm->clear_frames();
    const int pushes = viz->made->pushes;
    w.watch_emergency();
    EXPECT_EQ(zh(shown), w.emg_btn->text());
    EXPECT_TRUE(arm->frames().empty()) << "the watch reads a flag, not the arm";
    EXPECT_EQ(pushes + 1, viz->made->pushes) << "the page hears of the change";
    // The second look finds the flag as the first left it. Without that comparison the page would
    // get a push on every look.
    w.watch_emergency();
    EXPECT_EQ(pushes + 1, viz->made->pushes) << "nothing changed: nothing said";
  }
  w.resize(1400, 860);
  EXPECT_TRUE(w.grab().toImage().save(QStringLiteral(QUORVEL_PICTURE_DIR "/panel_client_estop.png")));
  w.stop_server();
  EXPECT_FALSE(w.estop_timer->isActive());
}

// The emergency button must not depend on a successful angle read, since a stopped arm may be the
// very one that does not answer.
TEST_F(WindowTest, TheEmergencyButtonFollowsAClientStopAlsoWhileAngleReadsFail) {
  MotorControlGUI& w = make_window();
  start_resumed();
  server::testing::TcpClient client(w.server().listening_port());
  const std::pair<int, const char*> steps[] = {{1, "btn_restore"}, {0, "btn_emg"}};
  for (const auto& [stop, shown] : steps) {
    SCOPED_TRACE(stop);
    ASSERT_TRUE(client.ask("emergency_stop", stop));
    arm->set_silent(4, true);  // after the stop, which reached every driver
    // Moves past the 4.5 s between two status lines. Otherwise a missing angle line could come
    // from that limit and not from the failed read.
    now_s += 5.0;
    out.clear();
    w.update_status();
    // The driver answers again before the next step, so that the client's next request reaches all
    // six.
    arm->set_silent(4, false);
    EXPECT_EQ(zh(shown), w.emg_btn->text());
    EXPECT_FALSE(out.contains("最新角度: ")) << "the read failed: no labels, no push";
  }
}

// A stop that did not reach every driver is said plainly, in the log and in
// a box that names the joints, and the button does not offer to release it.
TEST_F(WindowTest, AStopThatDoesNotReachTheArmIsShownAndNotClaimed) {
  MotorControlGUI& w = make_window();
  start_resumed();
  // The drivers are numbered from 0 in the simulated arm and from 1 in the texts, so silencing
  // driver 0 must name joint 1.
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string joints;
  } cases[] = {
      {"writes fail (bus off)", [&] { arm->fail_writes(16); }, "1, 2, 3, 4, 5, 6"},
      {"driver of joint 1 silent", [&] { arm->set_silent(0, true); }, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompter->asked.clear();
    out.clear();
    // The fault is put in just before the click, after the start has had a working bus.
    c.fault();
    w.emg_btn->click();
    // The click has already sent its frames and shown its box by the time it returns, so clearing
    // the faults here does not change its result.
    arm->clear_faults();
    const std::vector<std::pair<QString, QString>> expected = {
        {QStringLiteral("急停未生效"),
         QString::fromStdString(
             "急停没有送达机械臂：关节 " + c.joints +
             " 的驱动器没有收到停止命令，机械臂可能仍在运动。\n请立即切断机械臂的电源！")}};
    // The whole list is compared, so a second box for the same failure would fail the test too.
    EXPECT_EQ(expected, boxes());
    EXPECT_TRUE(out.contains("急停未送达机械臂！关节 " + c.joints));
    EXPECT_FALSE(out.contains("紧急停止已激活！"));
    EXPECT_EQ(zh("btn_emg"), w.emg_btn->text()) << "no stop to release";
    // Pressed again once the frames get through, it is a stop.
    prompter->asked.clear();
    w.emg_btn->click();
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(zh("btn_restore"), w.emg_btn->text());
    // The stop is released so that the next case begins with a button that sets a stop, not one
    // that releases it.
    w.emg_btn->click();
    ASSERT_FALSE(w.server().is_emergency_stopped());
  }
}

// From the moment a start begins, the emergency button (and the 3-D tab's
// stop) stops the arm: every driver gets its stop frame, homing ends, no
// further move goes out and the start fails with the reason.
TEST_F(WindowTest, TheEmergencyStopWorksDuringHoming) {
  const struct {
    const char* name;
    std::function<void(MotorControlGUI&)> press;
  } cases[] = {
      {"the emergency button", [](MotorControlGUI& w) { w.emg_btn->click(); }},
      {"the 3-D tab's stop", [](MotorControlGUI& w) { w.stop_start(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new arm because the stop counters and the frame list are checked from zero
    // at the end.
    arm = std::make_shared<can::SimulatedArm>(clock);
    arm->set_homing_delay(std::chrono::seconds(10));  // long before homing could end
    MotorControlGUI& w = make_window();
    prompter->asked.clear();
    w.port_entry->setText(QString::number(free_port()));
    w.start_server();
    EXPECT_TRUE(w.emg_btn->isEnabled()) << "a start under way can be stopped";
    EXPECT_EQ(zh("btn_emg"), w.emg_btn->text());
    // Start says what is going on, and takes no click meanwhile.
    EXPECT_FALSE(w.start_btn->isEnabled());
    EXPECT_EQ(zh("btn_start_homing"), w.start_btn->text());
    EXPECT_EQ(zh("btn_start_homing_tip"), w.start_btn->toolTip());
    // The switch comes while homing runs: the Start button must be translated as "homing" and not
    // fall back to its idle text.
    w.switch_language("en");
    EXPECT_EQ(QString::fromStdString(std::string(translations::text("en", "btn_start_homing"))),
              w.start_btn->text());
    w.resize(1400, 860);
    EXPECT_TRUE(w.grab().toImage().save(QStringLiteral(QUORVEL_PICTURE_DIR "/panel_homing_en.png")));
    w.switch_language("zh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return homing_began(*arm); }, 10000)) << "homing never began";
    // Both ways of stopping go through the same checks, so neither may leave the start running or
    // report it differently.
    c.press(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w._homing; }, 20000));
    ASSERT_EQ(1u, prompter->asked.size());
    EXPECT_EQ(zh("err_start_title"), prompter->asked[0].title);
    EXPECT_TRUE(prompter->asked[0].text.contains(QStringLiteral("紧急停止中断了启动")))
        << prompter->asked[0].text.toStdString();
    EXPECT_FALSE(w.is_running);
    EXPECT_FALSE(w.emg_btn->isEnabled());
    EXPECT_TRUE(w.start_btn->isEnabled());
    EXPECT_EQ(zh("btn_start"), w.start_btn->text());
    EXPECT_TRUE(w.start_btn->toolTip().isEmpty());
    // Homing has ended by now, so the list is complete and holds whatever the start still sent
    // after the press.
    const auto frames = arm->frames();
    const auto first_stop = std::find_if(frames.begin(), frames.end(), [](const can::FrameRecord& f) {
      return is_host_frame(f) && f.msg.DATA[0] == 0xFE;
    });
    ASSERT_NE(frames.end(), first_stop) << "no stop frame";
    // From the first stop frame on, only 0xFE and 0x36 may follow from the host. A 0x9A here would
    // mean that homing went on to the next joint.
    for (auto f = first_stop; f != frames.end(); ++f) {
      if (is_host_frame(*f)) {
        EXPECT_TRUE(f->msg.DATA[0] == 0xFE || f->msg.DATA[0] == 0x36);
      }
    }
    // Exactly one stop for each driver: 0 would mean a driver was missed, and 2 that the stop was
    // sent twice.
    for (int m = 0; m < 6; ++m) EXPECT_EQ(1u, arm->motor(m).stops) << "driver " << m + 1;
    EXPECT_FALSE(out.contains("所有电机回零成功"));
  }
}

// Follows Apply through its four results: no server, a real move, nothing to move, and a move
// refused under an emergency stop.
TEST_F(WindowTest, ApplyPrintsTheAnglesAndTheEstimatedTime) {
  MotorControlGUI& w = make_window();
  w.apply_btn->click();
  EXPECT_EQ(std::vector<std::string>{std::string(translations::text("zh", "err_need_server"))}, out.lines());
  start_resumed();
  // Only joints 1 and 3 are changed, but the printed line lists all six, with the others at the
  // values the start left in the sliders.
  w.joint_sliders[0]->setValue(170);
  w.joint_sliders[2]->setValue(93);
  out.clear();
  w.apply_btn->click();
  const auto lines = out.lines();
  // The angles come first and the estimate last. Lines in between are allowed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("应用关节角度: [170, 90, 93, 30, 110, 30]", lines.front());
  const std::string estimate = lines.back();
  ASSERT_EQ(1u, runs->motions.size());
  // The duration handed on with the motion is the one printed, rounded to two decimals; 1.239
  // would read 1.24.
  const double t = runs->motions[0].second;
  EXPECT_GT(t, 0);
  EXPECT_EQ("预计时间: " + format_value(round_to(t, 2)) + "秒", estimate);
  EXPECT_EQ((gui::JointList{170, 90, 93, 30, 110, 30}), runs->motions[0].first);
  // Takes the clock half a second past the end of the move, so the next Apply finds the arm at its
  // target.
  clock->sleep_seconds(t + 0.5);

  // Nothing to move gives 0 and a refused move -1, both printed as whole
  // numbers.
  out.clear();
  w.apply_btn->click();
  EXPECT_EQ("预计时间: 0秒", out.lines().back());
  w.emg_btn->click();
  out.clear();
  // The slider must differ from the arm's position; with nothing to move, the answer could be 0
  // whether or not the stop was respected.
  w.joint_sliders[0]->setValue(160);
  w.apply_btn->click();
  EXPECT_EQ("预计时间: -1秒", out.lines().back());
  w.emg_btn->click();
}

// A move is planned from the arm's present position, so Apply has to give up when one driver does
// not answer.
TEST_F(WindowTest, AnApplyThatCannotReadTheArmIsLoggedAndChangesNothing) {
  MotorControlGUI& w = make_window();
  start_resumed();
  arm->set_silent(3, true);
  // The new value gives Apply something to do and later shows that the slider was not set back.
  w.joint_sliders[0]->setValue(150);
  // The whole line is in the window's language.
  const std::pair<const char*, std::string> cases[] = {
      {"zh", "应用关节角度失败: 无法读取电机角度"},
      {"en", "Applying joint angles failed: the motor angles could not be read"},
  };
  for (const auto& [lang, want] : cases) {
    w.switch_language(lang);
    out.clear();
    w.apply_btn->click();
    const auto lines = out.lines();
    // The line is searched for because the failed read may print lines of its own around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(150, w.joint_sliders[0]->value());
  // No motion may be announced, or the 3-D view would show a move that the arm never made.
  EXPECT_TRUE(runs->motions.empty());
  arm->set_silent(3, false);
}

// The vacuum and the servo are first tried without a server and then with one. The tool gets its
// commands in the background, so its state is waited for, while button texts and log lines are
// checked at once.
TEST_F(WindowTest, VacuumAndServoGoToTheToolAndTheServoLogsOnce) {
  MotorControlGUI& w = make_window();
  w.gripper_btn->click();
  // The click has ticked the button, so the handler must take the tick back when there is no
  // server.
  EXPECT_FALSE(w.gripper_btn->isChecked()) << "nothing without a server";
  w.servo_slider->setValue(5);
  EXPECT_EQ(QStringLiteral("5°"), w.servo_label->text()) << "the label follows without a server";
  EXPECT_TRUE(out.lines().empty());

  start_resumed();
  out.clear();
  w.gripper_btn->click();
  EXPECT_TRUE(w.gripper_btn->isChecked());
  EXPECT_EQ(zh("btn_gripper_off"), w.gripper_btn->text());
  EXPECT_TRUE(out.contains("负压吸嘴已启动"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return arm->tool().vacuum_on; }, 5000));
  w.gripper_btn->click();
  EXPECT_TRUE(out.contains("负压吸嘴已停止"));

  out.clear();
  // The count so far is the baseline, because commands may have gone to the tool before this
  // point.
  const std::size_t sent = arm->tool().servo_commands;
  // Three quick changes must give three commands but one line, the one for 30.
  for (int v : {10, 20, 30}) w.servo_slider->setValue(v);
  EXPECT_FALSE(out.contains("舵机夹爪角度")) << "the line waits for the last change";
  ASSERT_TRUE(QTest::qWaitFor([&] { return arm->tool().servo_commands == sent + 3; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return out.contains("舵机夹爪角度"); }, 3000));
  // Waits a little longer, so that a late second line would be caught by the comparison.
  QTest::qWait(600);
  EXPECT_EQ(std::vector<std::string>{"舵机夹爪角度: 30°"}, out.lines());
  EXPECT_EQ(30, arm->tool().servo_angle);

  out.clear();
  w.servo_slider->setValue(40);
  // Releasing the slider prints the pending line at once and cancels the delayed one. Without the
  // cancel, 40° would be logged twice.
  w.on_servo_released();
  EXPECT_EQ(std::vector<std::string>{"舵机夹爪角度: 40°"}, out.lines()) << "at once on release";
  QTest::qWait(600);
  EXPECT_EQ(1u, out.lines().size()) << "the pending line was dropped";
}

TEST_F(WindowTest, RefreshGateFollowsTabAndUserChoice) {
  MotorControlGUI& w = make_window();
  w.tabs->setTabEnabled(1, true);
  // The steps run in order, and each builds on the state the last one left. Leaving tab 0 unticks
  // and disables the box without counting as the user's choice: after the user's own untick the
  // return to tab 0 leaves it off, after a tick the return turns it on again. The timer runs
  // exactly when the box is ticked.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool enabled, checked, timer;
  } steps[] = {
      {"start", [] {}, true, true, true},
      {"user unchecks", [&] { w.refresh_chk->setChecked(false); }, true, false, false},
      {"tab 1", [&] { w.tabs->setCurrentIndex(1); }, false, false, false},
      {"back to tab 0", [&] { w.tabs->setCurrentIndex(0); }, true, false, false},
      {"user checks", [&] { w.refresh_chk->setChecked(true); }, true, true, true},
      {"tab 1 again", [&] { w.tabs->setCurrentIndex(1); }, false, false, false},
      {"back again", [&] { w.tabs->setCurrentIndex(0); }, true, true, true},
      {"homing",
       [&] {
         // No start runs in this test, so the flag is set by hand and the gate is asked to apply
         // it.
         w._homing = true;
         w._apply_refresh_gate();
       },
       false, false, false},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(s.enabled, w.refresh_chk->isEnabled()) << s.what;
    EXPECT_EQ(s.checked, w.refresh_chk->isChecked()) << s.what;
    EXPECT_EQ(s.timer, w.timer->isActive()) << s.what;
  }
  // Cleared so that the window is not taken down as if a start were under way.
  w._homing = false;
}

// Repeated ticks must not flood the log. The test moves now_s itself, so real waiting plays no
// part in the spacing.
TEST_F(WindowTest, AStatusTickFillsTheLabelsAtMostEvery4Point5Seconds) {
  MotorControlGUI& w = make_window();
  start_resumed();
  out.clear();
  w.update_status();
  // The pose of the start is known, so the labels can be compared with exact values.
  EXPECT_EQ(QStringLiteral("180.00°"), w.joint_labels[0]->text());
  EXPECT_EQ(QStringLiteral("83.00°"), w.joint_labels[2]->text());
  EXPECT_NE(QStringLiteral("0.00"), w.pos_labels[2]->text()) << "the tool is above the base";
  ASSERT_EQ(std::vector<std::string>{"最新角度: [180.0, 90.0, 83.0, 30.0, 110.0, 30.0]"}, out.lines());
  // 4.0 s after the first line is too early, so the count stays at 1.
  now_s += 4.0;
  w.update_status();
  EXPECT_EQ(1u, out.lines().size());
  // Now exactly 4.5 s have passed since the first line. The limit itself is enough, and the second
  // line appears.
  now_s += 0.5;
  w.update_status();
  EXPECT_EQ(2u, out.lines().size());
}

TEST_F(WindowTest, ASecondTestMotionIsRefusedWhileOneRuns) {
  MotorControlGUI& w = make_window();
  // Without a server the test motion is refused with a box, not just with a line in the log.
  w.run_test_points();
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(zh("err_need_server"), prompter->asked[0].text);
  start_resumed();
  prompter->asked.clear();
  w.act_test->trigger();
  // The trigger returns while the tour is still running, which is what makes a second attempt
  // possible.
  EXPECT_TRUE(w.server().test_tour_running());
  EXPECT_TRUE(prompter->asked.empty());
  w.act_test->trigger();
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(zh("err_test_running"), prompter->asked[0].text);
  w.emg_btn->click();  // ends the tour
  // The tour ends in the background after the stop, so the test waits for it before the window is
  // taken down.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.server().test_tour_running(); }, 20000));
}

// The panel after a start, in each language, as a picture in the build tree.
TEST_F(WindowTest, PanelAfterAStartIsDrawnInBothLanguages) {
  MotorControlGUI& w = make_window();
  w.resize(1400, 860);
  w.show();
  // The None in the angle list brings up the CAN hint, so that row is in the pictures too.
  w.append_log(QStringLiteral("CAN angles [180.0, None, 83.0, 30.0, 110.0, 30.0]\n"));
  start_resumed();
  w.update_status();
  w.gripper_btn->click();
  for (const char* lang : {"zh", "en"}) {
    w.switch_language(lang);
    // The new texts change the layout, and the pending events have to be handled before the window
    // is drawn.
    QCoreApplication::processEvents();
    const QImage image = w.grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QString file = QStringLiteral(QUORVEL_PICTURE_DIR "/panel_after_start_%1.png").arg(lang);
    EXPECT_TRUE(image.save(file)) << file.toStdString();
    // A drawn panel has more than a handful of colours.
    QSet<QRgb> colours;
    // Looking at one pixel in four along both axes is enough: a 1400 by 860 image gives 350 times
    // 215, or 75250 samples.
    for (int y = 0; y < image.height(); y += 4)
      for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    // A panel that was not drawn would be almost one colour.
    EXPECT_GT(colours.size(), 20);
  }
}

// A style set on a widget can carry over to its tooltip, so the tooltip is compared with Qt's own
// tooltip font and checked for the badge's grey.
TEST_F(WindowTest, TheResumeBadgesTooltipKeepsTheTooltipsOwnLook) {
  MotorControlGUI& w = make_window();
  w.resize(1400, 860);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QWidget* badge = w.resume_hint;
  // The enter event is made by hand, with the same point given relative to the badge, the window
  // and the screen, so the test does not move the real pointer.
  QEnterEvent enter(QPointF(4, 4), QPointF(badge->mapTo(&w, QPoint(4, 4))),
                    QPointF(badge->mapToGlobal(QPoint(4, 4))));
  QCoreApplication::sendEvent(badge, &enter);
  QLabel* tip = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The tooltip is a top-level widget of Qt's own and not a child of the badge, so it is
        // found by the object name Qt gives it.
        for (QWidget* top : QApplication::topLevelWidgets())
          if (top->isVisible() && top->objectName() == QStringLiteral("qtooltip_label"))
            tip = qobject_cast<QLabel*>(top);
        return tip != nullptr;
      },
      5000))
      << "no tooltip";
  EXPECT_EQ(zh("chk_resume_hint"), tip->text());
  // The badge's round grey frame and small type stay on the badge.
  EXPECT_EQ(QToolTip::font().pointSizeF(), tip->font().pointSizeF());
  EXPECT_NE(QColor(Qt::gray), tip->palette().color(QPalette::WindowText));
  EXPECT_GE(tip->width(), tip->sizeHint().width()) << "the tooltip's text is cut";
  const QString file = QStringLiteral(QUORVEL_PICTURE_DIR "/resume_hint_tooltip.png");
  // A grab of the window does not include the tooltip, which is a window of its own. It is painted
  // in below the badge to give one picture.
  QPixmap shot = w.grab();
  {
    QPainter p(&shot);
    p.drawPixmap(badge->mapTo(&w, badge->rect().bottomLeft()), tip->grab());
  }
  // Cut to at most 900 by 360 pixels, and less when the window is smaller, so the copy never
  // reaches outside the picture.
  EXPECT_TRUE(shot.copy(0, 0, std::min(shot.width(), 900), std::min(shot.height(), 360)).save(file));
  // The tooltip belongs to the whole application and would otherwise still be there for the next
  // test.
  QToolTip::hideText();
}

// ---------------------------------------------------------------- log panel

// The panel's text with each time stamp replaced by "[T] ".
std::string panel(MotorControlGUI& w) {
  QString t = w.log_area->toPlainText();
  // Only a full date and time in brackets, with the blank after it, is replaced. Angle lists in
  // brackets stay as they are.
  t.replace(QRegularExpression(QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ")),
            QStringLiteral("[T] "));
  return t.toStdString();
}

// A text and its line break often arrive as two writes, so dropping a text alone would leave an
// empty line behind. The cases fix when the following break is dropped too.
TEST_F(WindowTest, LogPanelStampsFiltersAndEatsTheBlankAfterAFilteredWrite) {
  struct Case {
    const char* name;
    bool mute;
    std::vector<const char*> writes;
    const char* shown;
  } cases[] = {
      {"stamped lines", false, {"hello", "\n", "a\nb\n"}, "[T] hello\n[T] a\n[T] b\n"},
      {"IK count and its break vanish", false, {"Found 2 IK solution(s)", "\n", "next", "\n"}, "[T] next\n"},
      {"IK line among others kept",
       false,
       {"x\nFound 2 IK solution(s)\n"},
       "[T] x\n[T] Found 2 IK solution(s)\n"},
      {"blank writes after the filter are eaten",
       false,
       {"  Found 13 IK solution(s) ", "\n", "\n", "y"},
       "[T] y"},
      {"stop spam muted, both languages",
       true,
       {"紧急停止状态下，电机3启动命令被忽略", "\n",
        "Emergency stop active, motor 12 start command ignored\nkeep\n"},
       "[T] keep\n"},
      {"stop spam shown when not muted",
       false,
       {"Emergency stop active, motor 1 start command ignored"},
       "[T] Emergency stop active, motor 1 start command ignored"},
  };
  // In the case with 13 solutions the count is dropped, both line breaks after it are eaten, and y
  // is the first thing shown, with no break at its end. An IK count is dropped only when it is the
  // whole write; the muted stop message is also removed from a write that holds other lines, as
  // "keep" shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotorControlGUI& w = make_window();
    // The flag is set directly, so no emergency stop is needed to test the filter.
    w._mute_estop_spam = c.mute;
    for (const char* t : c.writes) w.append_log(QString::fromUtf8(t));
    EXPECT_EQ(c.shown, panel(w));
    // The next case needs an empty panel and a filter that is not still waiting to eat a break.
    window.reset();
  }
}

TEST_F(WindowTest, LogPanelClearsWhenLoggingIsOffAndKeepsABoundedNumberOfLines) {
  MotorControlGUI& w = make_window();
  w.append_log("one\n");
  // Unticking the box empties the panel as well as stopping the log.
  w.log_chk->setChecked(false);
  EXPECT_EQ("", panel(w));
  w.append_log("two\n");
  EXPECT_EQ("", panel(w)) << "nothing is collected while off";
  w.log_chk->setChecked(true);
  // Writes 50 lines more than the limit, numbered from 0, so the last one is LOG_MAX_LINES + 49.
  for (int i = 0; i < gui::LOG_MAX_LINES + 50; ++i) w.append_log(QStringLiteral("line %1\n").arg(i));
  // The empty block after the last line break counts as a line too, so the limit includes it.
  EXPECT_LE(w.log_area->document()->blockCount(), gui::LOG_MAX_LINES);
  EXPECT_TRUE(w.log_area->toPlainText().endsWith(QStringLiteral("line %1\n").arg(gui::LOG_MAX_LINES + 49)));
}

// A line from outside may be a mebibyte long: the panel shows it cut and
// marked, and holds a bounded text however much is written.
TEST_F(WindowTest, LogPanelCutsLongLinesAndKeepsABoundedText) {
  const QString han(2000, QChar(0x4E2D));  // 6000 bytes in UTF-8
  const struct {
    const char* name;
    QStringList writes;
    QString kept;  // the start of the line shown
    int cut;       // bytes cut, as the mark says
  } cases[] = {
      {"a megabyte, then its line break", {QString(1000000, 'x'), "\n"}, QString(4096, 'x'), 1000000 - 4096},
      {"a megabyte with its line break", {QString(1000000, 'x') + "\n"}, QString(4096, 'x'), 1000000 - 4096},
      {"cut at a whole character", {han + "\n"}, han.left(1365), 6000 - 1365 * 3},
      {"within the cap", {QString(4096, 'y') + "\n"}, QString(4096, 'y'), 0},
  };
  // A line keeps at most 4096 bytes of UTF-8. Of a million x, 995904 bytes are cut. A Han
  // character here takes 3 bytes, so 1365 of them fit in 4095 bytes, a further one would pass the
  // cap, and 1905 bytes are cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotorControlGUI& w = make_window();
    for (const QString& t : c.writes) w.append_log(t);
    QString shown = QString::fromStdString(panel(w));
    ASSERT_TRUE(shown.endsWith("\n"));
    // The line break is taken off so that the mark can be compared as the end of the line.
    shown.chop(1);
    // A line of exactly 4096 bytes is whole and gets no mark.
    const QString mark = c.cut ? QStringLiteral("\u2026 [%1 bytes cut]").arg(c.cut) : QString();
    EXPECT_TRUE(shown.endsWith(c.kept + mark)) << shown.right(60).toStdString();
    EXPECT_EQ(shown, "[T] " + c.kept + mark);
    window.reset();
  }

  MotorControlGUI& w = make_window();
  const QString line(4000, 'z');
  // These lines have at most 4005 characters and are not cut one by one, but together they come to
  // about 4.4 million, enough to push out the oldest.
  for (int i = 0; i < 1100; ++i) w.append_log(QStringLiteral("%1 ").arg(i) + line + "\n");
  EXPECT_LE(w.log_area->document()->characterCount(), gui::LOG_MAX_CHARS);
  const QString shown = QString::fromStdString(panel(w));
  EXPECT_TRUE(shown.endsWith(QStringLiteral("[T] 1099 ") + line + "\n"));
  // A text that began in the middle of a line would have no time stamp at its start.
  EXPECT_TRUE(shown.startsWith(QStringLiteral("[T] "))) << "whole lines went";
  EXPECT_FALSE(shown.contains(QStringLiteral("[T] 0 z"))) << "the oldest lines went";
}

// The hint depends on two things: a None inside a bracketed list brings it up, and dismissing it
// keeps it closed until clear_can_help() takes the dismissal back.
TEST_F(WindowTest, TheCanHintShowsForAnAngleListWithNoneUntilDismissed) {
  MotorControlGUI& w = make_window();
  w.append_log("angles [180.0, None, 83.0, 30.0, 110.0, 30.0]\n");
  EXPECT_FALSE(w.log_help_row->isHidden());
  w.dismiss_can_help();
  EXPECT_TRUE(w.log_help_row->isHidden());
  w.append_log("again [None, 1]\n");
  EXPECT_TRUE(w.log_help_row->isHidden()) << "kept closed";
  w.clear_can_help();
  w.append_log("[None]\n");
  EXPECT_FALSE(w.log_help_row->isHidden());
  w.append_log("no list None here\n");
  const QString link = w.log_help->text();
  // The address stands in the label's markup, where its ampersand has to be written as an entity.
  EXPECT_TRUE(link.contains(QStringLiteral("&amp;"))) << link.toStdString();
  // The signal carries the plain address, as a click on the link would, and the prompter records
  // it instead of opening a browser.
  emit w.log_help->linkActivated(QString::fromLatin1(gui::CAN_TROUBLESHOOT_URL));
  ASSERT_EQ(1u, prompter->opened_urls.size());
  EXPECT_EQ(QString::fromLatin1(gui::CAN_TROUBLESHOOT_URL), prompter->opened_urls[0].toString());
}

// ---------------------------------------------------------------- dialogs

// Moves a dialog's sliders and presses one of its buttons.
std::function<int(QDialog&)> in_dialog(std::function<void(gui::JointAnglesDialog&)> act) {
  // The action is captured by value because the script runs later, after the temporary passed in
  // has gone.
  return [act](QDialog& d) {
    // The cast to a reference throws if another kind of dialog opens, so the wrong dialog cannot
    // pass unnoticed.
    auto& dlg = dynamic_cast<gui::JointAnglesDialog&>(d);
    act(dlg);
    // The pressed button has already set the result, which is handed back as the dialog's outcome.
    return d.result();
  };
}

// The dialog keeps the language it was opened with for its title and for the line it logs on
// saving, even when the global language changes in between.
TEST_F(WindowTest, HomingDialogSavesInTheLanguageItWasOpenedWith) {
  MotorControlGUI& w = make_window();
  w.switch_language("en");
  QString title;
  dialog_script = in_dialog([&](gui::JointAnglesDialog& d) {
    title = d.windowTitle();
    EXPECT_EQ("en", d.lang());
    translations::set_lang("zh");  // a later switch does not reach the open dialog
    d.sliders[1]->setValue(15);
    d.save_btn->click();
  });
  w.act_homing_settings->trigger();
  EXPECT_EQ(QStringLiteral("Homing Parameter Settings"), title);
  // Reading the file back shows that the slider's value was written at its own place, with the
  // other joints unchanged.
  EXPECT_EQ((config::JointAngles{0, 15, 0, 0, 0, 0}), config::load_homing_config(w.settings()));
  EXPECT_TRUE(out.contains("Homing config saved: [0, 15, 0, 0, 0, 0]"));
}

// The first half opens the dialog on a damaged file and cancels; the second saves with a running
// server and checks the panel.
TEST_F(WindowTest, DefaultPositionDialogRefreshesThePanelAndRestoreAloneSavesNothing) {
  MotorControlGUI& w = make_window();
  // A hand-edited file with an angle outside its range loads as the factory
  // position; Restore and Cancel leave the file as it is.
  const std::string edited = R"({"default_angles": [350, 90, 83, 30, 110, 30]})";
  write_file(w.settings().default_position, edited);
  dialog_script = in_dialog([&](gui::JointAnglesDialog& d) {
    // 350 is outside joint 1's range, so the slider shows the factory value of 180 instead of a
    // value clamped to the nearest limit.
    EXPECT_EQ(180, d.sliders[0]->value());
    EXPECT_EQ(QStringLiteral("180"), d.value_labels[0]->text());
    d.restore_btn->click();
    d.cancel_btn->click();
  });
  w.act_default_position_settings->trigger();
  // The text is compared as a whole, so even a rewrite with the same meaning would be noticed.
  EXPECT_EQ(edited, read_file(w.settings().default_position));

  start_resumed();
  dialog_script = in_dialog([&](gui::JointAnglesDialog& d) {
    d.sliders[0]->setValue(100);
    d.save_btn->click();
  });
  w.act_default_position_settings->trigger();
  EXPECT_EQ((config::JointAngles{100, 90, 83, 30, 110, 30}), config::load_default_position(w.settings()));
  // Both the sliders and default_angles have to take the new value: one is what the user sees, the
  // other what the window keeps as its default.
  EXPECT_EQ(100, w.joint_sliders[0]->value()) << "the panel follows at once";
  EXPECT_EQ(QStringLiteral("100"), w.joint_val_lbls[0]->text());
  EXPECT_EQ(100, w.default_angles[0]);
  EXPECT_TRUE(out.contains("默认位置角度已保存: [100, 90, 83, 30, 110, 30]"));
  // The file holds the whole degrees as whole numbers.
  EXPECT_EQ(read_file(w.settings().default_position).find(".0"), std::string::npos)
      << read_file(w.settings().default_position);
}

TEST_F(WindowTest, AFailedSettingsWriteIsShownAndTheDialogStaysOpen) {
  auto o = options();
  // The folder of the settings file is itself a plain file, so it can neither be created nor
  // written into, whatever rights the test runs with.
  o.settings->homing = dir / "blocker" / "homing_config.json";
  write_file(dir / "blocker", "a file where the folder should be");
  MotorControlGUI& w = make_window(std::move(o));
  // Starts as true, so that the test fails if the script never runs.
  bool accepted = true;
  dialog_script = in_dialog([&](gui::JointAnglesDialog& d) {
    d.save_btn->click();
    // The result is read right after the click, while the script is still inside the dialog. A
    // save that failed must not have accepted it, or the user's values would be lost with the
    // dialog.
    accepted = d.result() == QDialog::Accepted;
  });
  w.act_homing_settings->trigger();
  EXPECT_FALSE(accepted);
  ASSERT_EQ(1u, prompter->asked.size());
  EXPECT_EQ(gui::Question::Icon::critical, prompter->asked[0].question.icon);
}

}  // namespace
}  // namespace quorvel::testing

// Homing joint by joint, its wait, the post-homing move and the parameter read-out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

// The first payload byte gives the kind of a frame. The empty check comes first because data[0] on
// a frame without payload would be undefined behaviour.
bool is_trigger(const Frame& f) { return !f.data.empty() && f.data[0] == 0x9A; }
bool is_position(const Frame& f) { return !f.data.empty() && f.data[0] == 0xFD; }

// Keeps bus order and repeats, so comparing the result with a list of ids also proves the order of
// the joints and that none was triggered twice.
std::vector<std::uint32_t> triggered(const std::vector<Frame>& frames) {
  std::vector<std::uint32_t> ids;
  for (const auto& f : frames)
    if (is_trigger(f)) ids.push_back(f.id);
  return ids;
}

TEST(Homing, SixJointsInTurnEachAfterItReportedHomed) {
  Rig rig;
  // Entry i belongs to the driver of joint i + 1: how many status requests it takes until it
  // reports homed. Tests below use -1 for a driver that does not get there.
  rig.bus->status_requests_until_homed = {3, 1, 2, 1, 1, 4};
  LineCapture out;
  EXPECT_EQ(rig.mc->sequential_home_all(std::vector<double>(6, 0)), true);
  const auto frames = rig.bus->frames();
  EXPECT_EQ(triggered(frames), (std::vector<std::uint32_t>{0x100, 0x200, 0x300, 0x400, 0x500, 0x600}));
  // Between two homing starts: exactly the status requests the driver needed.
  std::vector<int> requests;
  // A trigger opens a new counter and each status request raises the latest one: 0x100 and three
  // requests give {3}, the trigger of 0x200 makes it {3, 0}. back() needs a trigger before the
  // first request.
  for (const auto& f : frames) {
    if (is_trigger(f))
      requests.push_back(0);
    else if (f.data == std::vector<std::uint8_t>{0x3B, 0x6B})
      ++requests.back();
  }
  EXPECT_EQ(requests, (std::vector<int>{3, 1, 2, 1, 1, 4}));
  // An angle of 0 means no post-homing move at all, not a move to zero.
  for (const auto& f : frames) EXPECT_FALSE(is_position(f));
  EXPECT_EQ(out.lines().front(), "开始触发电机 0x100 回零...");
  EXPECT_EQ(out.lines().size(), 6u);
}

TEST(Homing, PostHomingMoveRunsBeforeTheNextJoint) {
  Rig rig;
  rig.mc->set_language("en");
  LineCapture out;
  const double t0 = rig.clock->now_s();
  EXPECT_EQ(rig.mc->sequential_home_all(std::vector<double>{0, 45, 0, 0, 0, 0}), true);
  const auto frames = rig.bus->frames();
  size_t pos = 0, third = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Index 0 can stand for "not found" because homing opens with a trigger frame, so a position
    // command cannot be first. The !pos test keeps the earliest one.
    if (is_position(frames[i]) && !pos) pos = i;
    if (is_trigger(frames[i]) && frames[i].id == 0x300) third = i;
  }
  // Must stop the test on failure: with pos still 0 the order check below would pass without
  // meaning and frames[pos] would be the wrong frame.
  ASSERT_GT(pos, 0u);
  EXPECT_LT(pos, third);
  // 45 joint degrees = 900 motor degrees = 8000 pulses, joint 2 turns with direction 1.
  EXPECT_EQ(frames[pos], ext(0x200, {0xFD, 0x01, 0x00, 100, 10, 0x00, 0x00, 0x1F}));
  // 8000 is 0x1F40. The upper three bytes 00 00 1F close the first frame; the low byte 0x40 opens
  // the payload of the second, sent under the id plus one.
  EXPECT_EQ(frames[pos + 1], ext(0x201, {0xFD, 0x40, 0x01, 0x00, 0x6B}));
  // last_degrees holds motor degrees, not joint degrees: 45 x 20 = 900.
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{0, 900, 0, 0, 0, 0}));
  EXPECT_TRUE(out.contains("Motor 2 post-homing move to 45 degrees"));
  // The homing thread waits out the move (900 degrees at 100 rpm) plus 0.5 s.
  EXPECT_GT(rig.clock->now_s() - t0, MotorControl::reCalculateTime(900, 10, 100) + 0.5);
}

TEST(Homing, WithoutPostHomingAnglesNothingMoves) {
  Rig rig;
  EXPECT_EQ(rig.mc->sequential_home_all(), true);
  // An empty list counts as no list. Any other length than six, as the three angles below, is a
  // caller's error and throws.
  EXPECT_EQ(rig.mc->sequential_home_all(std::vector<double>{}), true);
  for (const auto& f : rig.bus->frames()) EXPECT_FALSE(is_position(f));
  EXPECT_THROW(rig.mc->sequential_home_all(std::vector<double>{1, 2, 3}), std::invalid_argument);
}

TEST(Homing, PostHomingAnglesOutsideTheJointRangesAreRefusedBeforeAnythingMoves) {
  // One bad value per list, at different joints, so a check of the first joint alone would not
  // pass. NaN compares false with everything, so a test written as "below 0 or above the limit"
  // would let it through.
  const std::vector<double> refused[] = {
      {500, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 1e308},
      {0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
      {0, -5, 0, 0, 0, 0},
  };
  for (const auto& angles : refused) {
    // The sum only labels the case. The NaN sits at index 2, outside the sum, so that case is
    // labelled 0 and the label stays readable.
    SCOPED_TRACE(angles[0] + angles[1] + angles[5]);
    Rig rig;
    EXPECT_THROW(rig.mc->sequential_home_all(angles), std::invalid_argument);
    // No frame at all, not even the first trigger: the whole list is checked up front, so a bad
    // angle for joint 6 cannot leave five joints already homed.
    EXPECT_TRUE(rig.bus->frames().empty());
  }
}

TEST(Homing, ADriverThatNeverHomesEndsHomingWithAClearFailure) {
  Rig rig;
  rig.mc->set_language("en");
  rig.bus->status_requests_until_homed[2] = -1;
  LineCapture out;
  const double t0 = rig.clock->now_s();
  EXPECT_EQ(rig.mc->sequential_home_all(), false);
  const double waited = rig.clock->now_s() - t0;
  // The time is taken from the start of homing, so it includes joints 1 and 2. The 5 s of slack
  // cover them and the polling, yet would not hide a second full wait.
  EXPECT_GE(waited, MotorControl::HOME_WAIT_LIMIT_S);
  EXPECT_LT(waited, MotorControl::HOME_WAIT_LIMIT_S + 5);
  // A joint that fails ends the sequence; joints 4 to 6 are not triggered.
  EXPECT_EQ(triggered(rig.bus->frames()), (std::vector<std::uint32_t>{0x100, 0x200, 0x300}));
  EXPECT_EQ(out.lines().back(), "Motor 0x300 did not report homed within 60 s, homing failed!");
}

TEST(Homing, EmergencyStopBeforeOrDuringHoming) {
  Rig before;
  before.mc->emergency_stop_active = true;
  LineCapture out;
  // nullopt says homing was not begun; false, as further down, says it began and did not finish.
  EXPECT_EQ(before.mc->sequential_home_all(), std::nullopt);
  EXPECT_TRUE(before.bus->frames().empty());
  EXPECT_EQ(out.lines(), std::vector<std::string>{"紧急停止状态，无法执行新的运动命令！"});

  Rig during;
  during.bus->status_requests_until_homed[1] = -1;
  // Raises the stop from inside the write of joint 2's first status request. The -1 above keeps
  // that joint from homing, so it cannot finish before the stop is noticed, and joint 3 must stay
  // untriggered.
  during.bus->on_write = [&](const can::TPCANMsg& msg) {
    if (msg.ID == 0x200 && msg.DATA[0] == 0x3B) during.mc->emergency_stop_active = true;
  };
  EXPECT_EQ(during.mc->sequential_home_all(), false);
  EXPECT_EQ(triggered(during.bus->frames()), (std::vector<std::uint32_t>{0x100, 0x200}));
}

// A controller on `bus` whose waits run on `clock`, its start-up frames cleared.
std::shared_ptr<MotorControl> controller_on(const std::shared_ptr<FakeBus>& bus,
                                            std::shared_ptr<can::Clock> clock) {
  MotorControlOptions options;
  options.pcan = bus;
  options.clock = std::move(clock);
  // Homing needs no inverse kinematics, so an empty solver pointer is enough here.
  options.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
  auto mc = MotorControl::create(1, options);
  bus->clear_frames();
  return mc;
}

// Virtual time that releases a controller's channel at its `at`-th wait, as
// another thread's closeCAN would while homing waits.
class ReleasingClock final : public can::Clock {
 public:
  Duration now() const override { return time_.now(); }
  void sleep_for(Duration span) override {
    time_.sleep_for(span);
    // Every wait is counted, even before mc is set. The equality makes the release happen once,
    // and at = 0 never matches because the count is raised before it is compared.
    if (++sleeps_ == at && mc) {
      mc->closeCAN();
      // Counted after closeCAN, so frames sent by the closing itself do not pass for frames after
      // the release.
      frames_at_release = bus->frames().size();
    }
  }
  int at = 0;
  // Not owning: the controller is given this clock, and an owning pointer back would tie the two
  // into a cycle. The test keeps the controller alive.
  MotorControl* mc = nullptr;
  std::shared_ptr<FakeBus> bus;
  std::size_t frames_at_release = 0;

 private:
  VirtualClock time_;
  int sleeps_ = 0;
};

TEST(Homing, AReleasedChannelEndsHomingAtOnceWithoutAnotherFrame) {
  // Released while the first joint's status is awaited, and while its
  // post-homing move is waited out.
  const struct {
    const char* name;
    int at;
    std::array<int, 6> requests;
  } cases[] = {{"waiting for a joint", 3, {-1, 1, 1, 1, 1, 1}},
               {"in a post-homing move", 6, {1, 1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<FakeBus>();
    bus->status_requests_until_homed = c.requests;
    auto clock = std::make_shared<ReleasingClock>();
    auto mc = controller_on(bus, clock);
    // Set only after the controller exists, so its start-up waits cannot trigger the release.
    clock->mc = mc.get();
    clock->bus = bus;
    clock->at = c.at;
    LineCapture out;
    EXPECT_EQ(mc->sequential_home_all(std::vector<double>{10, 10, 10, 10, 10, 10}), false);
    EXPECT_GT(clock->frames_at_release, 0u) << "the release never came";
    EXPECT_EQ(bus->frames().size(), clock->frames_at_release) << "frames after the release";
    // The closed channel has to be noticed before a write is tried, not through a failed write.
    EXPECT_FALSE(out.contains("CAN写入失败"));
    EXPECT_FALSE(out.contains("回零失败")) << "a release is no homing failure";
    EXPECT_LT(clock->seconds(), 1000 + MotorControl::HOME_WAIT_LIMIT_S) << "homing waited on";
  }
}

// Virtual time that runs `hook` once, at the first sleep after it is set:
// whatever another thread does while a delayed command waits its moment.
class HookClock final : public can::Clock {
 public:
  Duration now() const override { return time_.now(); }
  void sleep_for(Duration span) override {
    time_.sleep_for(span);
    std::function<void()> run;
    {
      // The hook is taken out under the lock but run outside it. It may itself wait on this clock,
      // and that nested sleep_for would lock the same non-recursive mutex again and hang. The
      // exchange also makes it run only once.
      std::lock_guard lock(mutex_);
      run = std::exchange(hook_, nullptr);
    }
    if (run) run();
  }
  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  VirtualClock time_;
  std::mutex mutex_;
  std::function<void()> hook_;
};

// The pulse counts of the position commands to joint 1, in the order sent.
std::vector<std::int64_t> joint1_targets(const std::vector<Frame>& frames) {
  std::vector<std::int64_t> counts;
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const Frame &a = frames[i], &b = frames[i + 1];
    // A target counts only when both halves stand next to each other, 0x100 and then 0x101; a half
    // without its partner is skipped.
    if (a.id != 0x100 || !is_position(a) || b.id != 0x101 || !is_position(b)) continue;
    // For 10 joint degrees the motor turns 250 degrees, 2222 pulses or 0x08AE: a.data[7] is 0x08
    // and b.data[1] is 0xAE. The casts come before the shifts so that a high top byte does not
    // overflow a signed int.
    const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.data[5]) << 24 |
                                                 static_cast<std::uint32_t>(a.data[6]) << 16 |
                                                 static_cast<std::uint32_t>(a.data[7]) << 8 | b.data[1]);
    counts.push_back(count);
  }
  return counts;
}

// Cuts the fraction as the controller does: 20 x 25 x 3200 / 360 = 4444.4 becomes 4444. Rounding
// here could differ by one pulse.
std::int64_t joint1_pulses(double joint_degrees) {
  return static_cast<std::int64_t>(std::trunc(joint_degrees * MOTOR_RATIOS[0] * 3200 / 360));
}

TEST(Homing, APostHomingMoveNotYetSentIsDroppedByANewerMoveOrAStop) {
  // Joint 1 to 10 degrees after homing; while its command waits its moment,
  // another thread stops and releases the arm, or sends a newer move.
  const struct {
    const char* name;
    std::function<void(MotorControl&)> meanwhile;
    std::vector<std::int64_t> joint1_targets;
    double joint1_last_degrees;  // motor degrees
  } cases[] = {
      {"a stop, released again",
       [](MotorControl& mc) {
         // The stop is already lifted when the delayed command comes due, so looking at the flag
         // at that moment is not enough to drop it.
         mc.set_emergency_stop(true);
         mc.set_emergency_stop(false);
       },
       {},
       0},
      {"a newer joint move",
       [](MotorControl& mc) {
         mc.execute_motors_degrees_normal(Joints6{20, 0, 0, 0, 0, 0});
       },
       {joint1_pulses(20)},
       20 * MOTOR_RATIOS[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<FakeBus>();
    auto clock = std::make_shared<HookClock>();
    auto mc = controller_on(bus, clock);
    // The hook runs on the start queue's thread: the dropped command lets
    // the caller go while the hook may still be under way.
    std::promise<std::size_t> meanwhile_done;
    // The count is taken after the meanwhile action and so includes its own frames, be they from
    // the stop or the newer move. Whatever exceeds it was sent by the command that had to be
    // dropped.
    clock->set_hook([&] {
      c.meanwhile(*mc);
      meanwhile_done.set_value(bus->frames().size());
    });
    LineCapture out;
    mc->move_single_motor_degree(0, 10);
    // Waits for the hook's end. Without it the checks below would race with the other thread.
    const std::size_t frames_meanwhile = meanwhile_done.get_future().get();
    EXPECT_GT(frames_meanwhile, 0u) << "nothing happened meanwhile";
    EXPECT_EQ(bus->frames().size(), frames_meanwhile) << "frames after what happened meanwhile";
    EXPECT_EQ(joint1_targets(bus->frames()), c.joint1_targets);
    // The dropped move leaves no trace here either: 500 motor degrees after the newer move, 0
    // after the stop, not the 250 of the first command.
    EXPECT_DOUBLE_EQ(mc->last_degrees.load()[0], c.joint1_last_degrees);
    EXPECT_FALSE(out.contains("电机1回零后额外运动到10度"));
  }
}

TEST(Homing, AStopReleasedAgainWhileHomingWaitsEndsHoming) {
  auto bus = std::make_shared<FakeBus>();
  auto clock = std::make_shared<HookClock>();
  auto mc = controller_on(bus, clock);
  // At the first wait, right after joint 1's homing command.
  std::size_t frames_meanwhile = 0;
  clock->set_hook([&] {
    mc->set_emergency_stop(true);
    mc->set_emergency_stop(false);
    frames_meanwhile = bus->frames().size();
  });
  LineCapture out;
  EXPECT_EQ(mc->sequential_home_all(std::vector<double>{10, 10, 10, 10, 10, 10}), false);
  const auto frames = bus->frames();
  EXPECT_EQ(triggered(frames), std::vector<std::uint32_t>{0x100});
  // Only position commands and triggers are barred after the stop; other frames may still follow.
  for (std::size_t i = frames_meanwhile; i < frames.size(); ++i)
    EXPECT_FALSE(is_position(frames[i]) || is_trigger(frames[i])) << "a command after the stop";
  EXPECT_EQ(out.lines().back(), "紧急停止状态，无法执行新的运动命令！");
}

TEST(Homing, StatusCheckAnswersFromTheRightReplyOnly) {
  Rig rig;
  // The bus no longer answers by itself, so the check sees just the replies pushed here, in this
  // order.
  rig.bus->answer = false;
  rig.bus->push(0x300, {0x3B, 0x03, 0x6B});  // another driver: discarded, one attempt spent
  rig.bus->push(0x200, {0x36, 0x03, 0x6B});  // another reply kind: discarded
  rig.bus->push(0x200, {0x3B, 0x03, 0x6B});
  EXPECT_TRUE(rig.mc->check_home_status(0x200));

  rig.bus->push(0x200, {0x3B, 0x02, 0x6B});
  rig.bus->push(0x200, {0x3B, 0x03, 0x6B});
  EXPECT_FALSE(rig.mc->check_home_status(0x200));  // status 2 answers at once
  EXPECT_EQ(rig.bus->queued(), 1u);
  EXPECT_TRUE(rig.mc->check_home_status(0x200));  // the left-over status 3
  // Status 7 contains the bits of 3, so this fails if the status is tested with a mask instead of
  // compared as a whole.
  rig.bus->push(0x200, {0x3B, 0x07, 0x6B});
  EXPECT_FALSE(rig.mc->check_home_status(0x200));

  // A discarded frame costs an attempt too, which keeps a busy bus from holding the check for
  // ever.
  for (int i = 0; i < 5; ++i) rig.bus->push(0x100, {0x3B, 0x03, 0x6B});
  rig.bus->push(0x200, {0x3B, 0x03, 0x6B});  // a sixth frame is past the five attempts
  EXPECT_FALSE(rig.mc->check_home_status(0x200));
}

TEST(Homing, SingleJointMoveTruncatesPulsesAndKeepsExactDegrees) {
  Rig rig;
  LineCapture out;
  rig.mc->move_single_motor_degree(5, 10.01);
  const auto frames = rig.bus->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], ext(0x600, {0xFD, 0x01, 0x00, 100, 10, 0, 0, 0}));
  EXPECT_EQ(frames[1], ext(0x601, {0xFD, 88, 0x01, 0x00, 0x6B}));  // 88.977... cut to 88
  // The asked angle is kept, not the one the pulses reach: 88 pulses back in degrees would be 9.9.
  EXPECT_EQ(rig.mc->last_degrees.load()[5], 10.01);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"电机6回零后额外运动到10.01度"});
}

TEST(Homing, SingleJointMoveRefusesNumbersWithoutAPulseCount) {
  Rig rig;
  // Converting such a double to an integer is undefined behaviour in C++, so the check has to come
  // before the cast.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(rig.mc->move_single_motor_degree(0, bad), std::out_of_range);
  }
  EXPECT_THROW(rig.mc->move_single_motor_degree(6, 10), std::out_of_range);
  EXPECT_THROW(rig.mc->move_single_motor_degree(0, 10, 0), std::out_of_range);
  EXPECT_TRUE(rig.bus->frames().empty());
  // A refused move must not change the stored position, or the next move would be planned from a
  // place the arm never went to.
  EXPECT_EQ(rig.mc->last_degrees.load(), (Joints6{0, 0, 0, 0, 0, 0}));
}

TEST(Homing, ParameterBlockIsShownAndItsCurrentReturned) {
  Rig rig;
  rig.mc->set_language("en");
  rig.bus->answer = false;
  // block: mode 02, dir 01, speed 00 64, timeout 00 00 01 05, inf speed 01 2C,
  // inf current 01 90, inf time 00 0A, auto zero 01
  rig.bus->push(0x100, {0x22, 0x02, 0x01, 0x00, 0x64, 0x00, 0x00, 0x01});
  // Each frame adds the bytes after its first one to the block. The timeout straddles two frames:
  // 00 00 01 ends the first and 05 opens this one, giving 0x105 = 261.
  rig.bus->push(0x100, {0x22, 0x05, 0x01, 0x2C, 0x01, 0x90, 0x00, 0x0A});
  rig.bus->push(0x700, {0x99, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});  // any frame counts
  LineCapture out;
  EXPECT_EQ(rig.mc->read_zero_parameters(), 400);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "Zero mode: 0x2",
                             "Zero direction: 0x1",
                             "Zero speed: 0x0 0x64",
                             "Zero timeout: 0x0 0x0 0x1 0x5, value: 261",
                             "Infinite zero speed: 0x1 0x2c, value: 300",
                             "Infinite zero current: 0x1 0x90, value: 400 (important!)",
                             "Infinite zero time: 0x0 0xa, value: 10",
                             "Auto zero on power: 0x1",
                         }));

  // Only two frames this time: the block lacks its last byte, so the call throws and prints none
  // of the values it already has.
  rig.bus->push(0x100, {0x22, 0, 0, 0, 0, 0, 0, 0});
  rig.bus->push(0x100, {0x22, 0, 0, 0, 0, 0, 0, 0});
  out.clear();
  EXPECT_THROW(rig.mc->read_zero_parameters(0x100), std::runtime_error);
  EXPECT_TRUE(out.lines().empty());
}

}  // namespace
}  // namespace quorvel::valdris::test

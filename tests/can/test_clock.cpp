#include <gtest/gtest.h>

#include <thread>

#include "can/clock.h"

namespace quorvel::can {
namespace {

using std::chrono::milliseconds;

TEST(ManualClock, SleepersWakeWhenTimeReachesTheirDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(milliseconds(100));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(milliseconds(99));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(woke);
  clock.advance(milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), milliseconds(100));
}

TEST(ManualClock, AutoAdvanceLetsOneThreadRunThroughItsSleeps) {
  ManualClock clock(true);
  clock.sleep_seconds(1.5);
  clock.sleep_for(milliseconds(250));
  EXPECT_DOUBLE_EQ(clock.seconds(), 1.75);
}

TEST(ManualClock, SwitchingToAutoAdvanceReleasesSleepers) {
  ManualClock clock;
  std::thread sleeper([&] { clock.sleep_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.set_auto_advance(true);
  sleeper.join();
  EXPECT_EQ(clock.now(), std::chrono::seconds(5));
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  ScaledClock clock(1000.0);
  const auto real_start = std::chrono::steady_clock::now();
  clock.sleep_for(std::chrono::seconds(2));
  EXPECT_GE(clock.now(), std::chrono::seconds(2));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
  EXPECT_THROW(ScaledClock(0.0), std::invalid_argument);
  EXPECT_THROW(ScaledClock(-1.0), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::can

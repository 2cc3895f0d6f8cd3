/*
 * Tests the hand-stepped ManualClock and the faster-running ScaledClock, mainly how their sleeps
 * and waits end. A sleeper runs in its own thread while the test thread moves or interrupts the
 * clock, and join shows that the sleeper was released. With a ManualClock that does not advance by
 * itself, the test first waits until the sleeper is registered.
 */
#include <gtest/gtest.h>

#include <atomic>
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
  // If time moved before the sleep began, the deadline would be 100 ms after the later start and
  // the steps below would miss it.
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
  // The sleeps themselves move the time: 1.5 s + 0.25 s = 1.75 s.
  EXPECT_DOUBLE_EQ(clock.seconds(), 1.75);
}

TEST(ManualClock, SwitchingToAutoAdvanceReleasesSleepers) {
  ManualClock clock;
  std::thread sleeper([&] { clock.sleep_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.set_auto_advance(true);
  sleeper.join();
  // The sleeper is released by moving the time to its deadline, not by cutting its sleep short.
  EXPECT_EQ(clock.now(), std::chrono::seconds(5));
}

TEST(ClockWaits, AWaitEndsAtItsDeadlineOrWhenCutShort) {
  std::atomic<bool> cut{false};
  const auto cut_short = [&] { return cut.load(); };
  // Starts at -1 so that neither outcome, 1 for a deadline reached or 0 for a wait cut short, can
  // be mistaken for the initial value.
  std::atomic<int> result{-1};

  ManualClock manual;
  std::thread until_due([&] { result = manual.wait_until(milliseconds(100), cut_short); });
  ASSERT_TRUE(manual.wait_for_sleepers(1)) << "a wait counts as a sleeper";
  manual.advance(milliseconds(99));
  EXPECT_EQ(manual.sleepers(), 1u);
  manual.advance(milliseconds(1));
  until_due.join();
  EXPECT_EQ(result, 1);

  std::thread cut_off([&] { result = manual.wait_until(std::chrono::hours(1), cut_short); });
  ASSERT_TRUE(manual.wait_for_sleepers(1));
  // The flag must be set before the interrupt, so that the woken wait finds it true.
  cut = true;
  manual.interrupt();
  cut_off.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(manual.now(), milliseconds(100)) << "time did not move";

  ScaledClock scaled(1.0);
  cut = false;
  // Nothing here waits for the thread to begin its wait; whether the cut comes before or during
  // it, the result must be 0.
  std::thread real([&] { result = scaled.wait_until(std::chrono::hours(1), cut_short); });
  cut = true;
  scaled.interrupt();
  real.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(scaled.wait_until(scaled.now() + milliseconds(1), [] { return false; }));
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  // At 1000 times real speed, a sleep of 2 s should take about 2 ms.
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

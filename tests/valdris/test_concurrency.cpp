// Several threads on one controller: readers, senders and the emergency stop.
#include <gtest/gtest.h>

#include <thread>

#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

// If one reader took a reply meant for another, that other would miss a joint and ask again, which
// the request count below would show.
TEST(Concurrency, ReadersAtOnceEachGetTheirOwnReplies) {
  Rig rig;
  // These counts give the pose compared below: 819200 is 12.5 turns or 4500 motor degrees, and
  // ratio 25 makes that 180. The last, 5461, is 29.998 and rounds to 30.
  rig.bus->counts = {819200, 327680, 377742, 54613, 80099, 5461};
  LineCapture out;
  constexpr int READERS = 4, READS = 25;
  std::atomic<int> complete{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < READS; ++i)
        if (rig.mc->read_motor_angles() == Joints6{180, 90, 83, 30, 110, 30}) ++complete;
    });
  // A homing check runs beside them and gets its own answer as well.
  std::thread homing([&] { EXPECT_TRUE(rig.mc->check_home_status(0x400)); });
  for (auto& t : readers) t.join();
  homing.join();
  EXPECT_EQ(complete.load(), READERS * READS);
  size_t requests = 0;
  for (const auto& f : rig.bus->frames()) requests += f.data == std::vector<std::uint8_t>{0x36, 0x6B};
  EXPECT_EQ(requests, size_t{READERS * READS * 6});  // never a second pass
  EXPECT_FALSE(out.contains("None"));
}

// Three senders, each with its own driver, compete with tool frames while the emergency flag
// flips, so a stop can fall at any point of a command.
TEST(Concurrency, APositionCommandIsBothFramesOrNeitherAndNeverSplit) {
  Rig rig;
  LineCapture out;
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < 200; ++i) rig.mc->position_mode(0x100u * (s + 1), 0, 100, 10, 1000 + i, 1, 0);
    });
  std::thread tools([&] {
    for (int i = 0; i < 200; ++i) rig.mc->servo_gripper(i);
  });
  std::thread stopper([&] {
    while (!done) {
      rig.mc->emergency_stop_active = true;
      std::this_thread::yield();
      rig.mc->emergency_stop_active = false;
    }
  });
  for (auto& t : senders) t.join();
  tools.join();
  // Set only after the senders and the tool thread are done, so the flag keeps flipping for as
  // long as they send.
  done = true;
  stopper.join();

  const auto frames = rig.bus->frames();
  size_t commands = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].data[0] != 0xFD || frames[i].data.size() != 8) continue;
    ASSERT_LT(i + 1, frames.size());
    // The very next frame must be the second half, on id + 1; a tool frame or another driver's
    // command in between fails here.
    EXPECT_EQ(frames[i + 1].id, frames[i].id + 1);
    EXPECT_EQ(frames[i + 1].data.size(), 5u);
    ++commands;
  }
  size_t refused = 0;
  for (const auto& line : out.lines()) refused += line.find("忽略新命令：[253") != std::string::npos;
  // A refused command prints one line per frame, so an odd number would mean that one half was
  // sent and the other dropped.
  EXPECT_EQ(refused % 2, 0u);
  // Each of the 3 * 200 commands was either sent whole or refused whole.
  EXPECT_EQ(commands + refused / 2, 600u);
  EXPECT_EQ(rig.mc->_high_priority_write.load(), 0);
}

}  // namespace
}  // namespace quorvel::valdris::test

// The bytes of the drivers' frames and the ledger of what the adapter may
// still hold: pure, without bus or clock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "valdris/frames.h"
#include "valdris/transmit_ledger.h"

namespace quorvel::valdris::test {
namespace {

using frames::Payload;

TEST(Frames, EveryCommandHasItsBytes) {
  const auto [first, second] = frames::position_frames(0, 200, 10, 100000, 1, 0);
  const auto [low_first, low_second] = frames::position_frames(1, 300, 0, -1, 1, 0);
  const struct {
    const char* name;
    Payload got, want;
  } cases[] = {
      {"position, first frame", first, {0xFD, 0, 0, 0xC8, 0x0A, 0x00, 0x01, 0x86}},
      {"position, second frame", second, {0xFD, 0xA0, 1, 0, 0x6B}},
      {"count -1, first frame", low_first, {0xFD, 1, 0x01, 0x2C, 0, 0xFF, 0xFF, 0xFF}},
      {"count -1, second frame", low_second, {0xFD, 0xFF, 1, 0, 0x6B}},
      {"speed", frames::speed_frame(1, 300, 10, 0), {0xF6, 1, 0x01, 0x2C, 10, 0, 0x6B}},
      {"homing start", frames::home_frame(2, 0), {0x9A, 2, 0, 0x6B}},
      {"stop", frames::stop_frame(0), {0xFE, 0x98, 0, 0x6B}},
      {"enable", frames::enable_frame(true), {0xF3, 0xAB, 1, 0, 0x6B}},
      {"release", frames::enable_frame(false), {0xF3, 0xAB, 0, 0, 0x6B}},
      {"vacuum on", frames::vacuum_frame(true), {0xAD, 1, 0, 0x6B}},
      {"servo 300 degrees", frames::servo_frame(300), {0xAE, 1, 44, 0x6B}},
      {"servo -1 degree", frames::servo_frame(-1), {0xAE, 1, 255, 0x6B}},
      {"angle request", frames::angle_request(), {0x36, 0x6B}},
      {"home-status request", frames::home_status_request(), {0x3B, 0x6B}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_THROW(frames::position_frames(0, 0x10000, 0, 0, 1, 0), std::out_of_range);
  EXPECT_THROW(frames::position_frames(0, 1, 0, std::int64_t{1} << 31, 1, 0), std::out_of_range);
  EXPECT_EQ(frames::payload_text({173, 1, 0, 107}, false), "(173, 1, 0, 107)");
  EXPECT_EQ(frames::payload_text({253, 256 + 1}, true), "[253, 1]");
  const can::TPCANMsg reply = frames::message(0x600, {0x36, 0x01, 0, 1, 0, 0, 0xAA, 0x6B});
  EXPECT_EQ(frames::angle_count(reply), 65536u);
  EXPECT_EQ(reply.LEN, 8);
  EXPECT_EQ(reply.MSGTYPE, can::PCAN_MESSAGE_EXTENDED);
}

// After a position command to a driver, frames to that driver (on its id or
// id + 1) wait until everything handed over since, and the replies owed,
// has had its worst-case bus time; other drivers and the tool never wait.
TEST(TransmitLedger, HoldsOnlyTheDriverWhoseCommandMayStillBeHalfSent) {
  const double pair = TransmitLedger::bus_time(8) + TransmitLedger::bus_time(5);
  // Eight bytes: 131 bits, and up to 29 stuff bits (one after every four of
  // the 118 from the start bit to the checksum), at 500 kbit/s.
  EXPECT_NEAR(TransmitLedger::bus_time(8), 160 / 500e3, 1e-12);
  TransmitLedger ledger;
  ledger.handed(1.0, 8, 0xFD);
  ledger.handed(1.0, 5, 0xFD);
  ledger.handed_pair(TransmitLedger::driver_of(0x400));
  const double drained = 1.0 + pair + TransmitLedger::MARGIN_S;
  const struct {
    const char* name;
    std::uint32_t id;
    double now, clear;
  } cases[] = {
      {"same driver", 0x400, 1.0, drained},
      {"same driver, second-frame id", 0x401, 1.0, drained},
      {"another driver", 0x300, 1.0, 1.0},
      {"the tool controller", 0x700, 1.0, 1.0},
      {"same driver once drained", 0x400, drained, drained},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ledger.clear_at(c.id, c.now), c.clear) << c.name;
  // Drained means drained for good: a new pair starts a new wait.
  EXPECT_DOUBLE_EQ(ledger.clear_at(0x400, drained + 1), drained + 1);
  // A request handed over meanwhile counts with the reply it is owed.
  ledger.handed(5.0, 8, 0xFD);
  ledger.handed(5.0, 5, 0xFD);
  ledger.handed_pair(TransmitLedger::driver_of(0x100));
  ledger.handed(5.0, 2, 0x36);
  EXPECT_DOUBLE_EQ(ledger.clear_at(0x101, 5.0), 5.0 + pair + TransmitLedger::bus_time(2) +
                                                    TransmitLedger::bus_time(8) + TransmitLedger::MARGIN_S);
}

}  // namespace
}  // namespace quorvel::valdris::test

// The simulated bus: how many frames it carries (in the arm's time, against
// the 500 kbit/s capacity) and how fast the model runs (real time), and the
// round trip of the six angle requests of one angle read.
#include <benchmark/benchmark.h>

#include "can/bus_timing.h"
#include "can/simulated_arm.h"

namespace quorvel::can {
namespace {

TPCANMsg eight_byte_frame(std::uint32_t id) {
  TPCANMsg m;
  m.ID = id;
  m.MSGTYPE = PCAN_MESSAGE_EXTENDED;
  m.LEN = 8;
  return m;
}

// Bursts of eight-byte extended frames to an id no node answers, written
// faster than the bus can carry them; a second channel receives them.
void BM_SimulatedBusThroughput(benchmark::State& state) {
  const auto burst = static_cast<int>(state.range(0));
  auto clock = std::make_shared<ManualClock>();
  SimulatedArm arm(clock);
  arm.set_log_capacity(0);
  arm.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K);
  arm.Initialize(PCAN_USBBUS2, PCAN_BAUD_500K);
  const TPCANMsg frame = eight_byte_frame(0x7F0);
  std::int64_t carried = 0;
  Clock::Duration bus_time{0};
  for (auto _ : state) {
    const Clock::Duration begin = clock->now();
    for (int i = 0; i < burst; ++i) arm.Write(PCAN_USBBUS1, frame);
    clock->advance(frame_duration(true, 8) * burst);
    TPCANMsg m;
    TPCANTimestamp ts;
    Clock::Duration last{0};
    int received = 0;
    while (arm.Read(PCAN_USBBUS2, m, ts) == PCAN_ERROR_OK) {
      ++received;
      last = std::chrono::microseconds(timestamp_micros(ts));
    }
    if (received != burst) state.SkipWithError("frames lost on the simulated bus");
    carried += received;
    bus_time += last - begin;
  }
  state.SetItemsProcessed(carried);
  state.counters["bus_frames_per_s"] = static_cast<double>(carried) / duration_to_seconds(bus_time);
  state.counters["modelled_capacity"] = frames_per_second(true, 8);
}
BENCHMARK(BM_SimulatedBusThroughput)->Arg(64)->Arg(1000);

// Six angle requests (0x100 ... 0x600), optionally spaced as the controller
// spaces them, until the sixth reply has been read; the reader polls every
// 10 us of arm time. Reports the arm-time round trip against the bus time
// the twelve frames occupy.
void BM_SixAngleRequestsRoundTrip(benchmark::State& state) {
  const Clock::Duration spacing = std::chrono::microseconds(state.range(0));
  auto clock = std::make_shared<ManualClock>();
  SimulatedArm arm(clock);
  arm.set_log_capacity(0);
  arm.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K);
  TPCANMsg request;
  request.MSGTYPE = PCAN_MESSAGE_EXTENDED;
  request.LEN = 2;
  request.DATA[0] = 0x36;
  request.DATA[1] = 0x6B;
  Clock::Duration round_trips{0};
  std::int64_t reads = 0;
  for (auto _ : state) {
    const Clock::Duration begin = clock->now();
    for (std::uint32_t motor = 1; motor <= 6; ++motor) {
      request.ID = 0x100 * motor;
      arm.Write(PCAN_USBBUS1, request);
      clock->advance(spacing);
    }
    int replies = 0;
    TPCANMsg m;
    TPCANTimestamp ts;
    Clock::Duration last{0};
    while (replies < 6) {
      if (arm.Read(PCAN_USBBUS1, m, ts) == PCAN_ERROR_OK) {
        ++replies;
        last = std::chrono::microseconds(timestamp_micros(ts));
      } else {
        clock->advance(std::chrono::microseconds(10));
      }
    }
    round_trips += last - begin;
    ++reads;
  }
  const double bus_us = 6.0 * (frame_bits(true, 2) + frame_bits(true, 8)) / BUS_BIT_RATE * 1e6;
  state.counters["round_trip_us"] = duration_to_seconds(round_trips) * 1e6 / static_cast<double>(reads);
  state.counters["bus_time_us"] = bus_us;
}
BENCHMARK(BM_SixAngleRequestsRoundTrip)->Arg(0)->Arg(500);

}  // namespace
}  // namespace quorvel::can

BENCHMARK_MAIN();

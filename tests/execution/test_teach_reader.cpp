// The teach reader on a scripted server whose reads take clock time.
#include "execution/teach_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/execution/scripted_server.h"

namespace quorvel::execution {
namespace {

using testing::ScriptedServer;

// Runs a teach reader to its end in the calling thread and then looks at what it kept. The
// scripted server drives the run: its reads move the clock, and after a set number of them it asks
// the reader to stop. Each test adjusts the script first, then calls run() and checks the newest
// sample, the counters and the elapsed clock time.
struct ReaderRun : ::testing::Test {
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::unique_ptr<TeachReader> reader;
  void run() {
    reader = std::make_unique<TeachReader>(server, server->clock);
    // Must be set before the loop starts, since the server ends it through this pointer.
    server->reader = reader.get();
    reader->run();
  }
};

TEST_F(ReaderRun, BeforeAnyReadThereIsNoSampleAndNoRate) {
  TeachReader r(server, server->clock);
  EXPECT_FALSE(r.latest());
  EXPECT_EQ(0.0, r.rate_hz());
}

TEST_F(ReaderRun, KeepsTheNewestSampleStampedAtItsReadAndMeasuresTheRate) {
  run();
  ASSERT_TRUE(reader->latest());
  EXPECT_EQ(100u, reader->latest()->seq);
  EXPECT_EQ(100u, reader->reads());
  EXPECT_EQ(0u, reader->drops());
  // 100 reads of 5 ms each put the last sample at 0.5 s, so the time of the final read is
  // included.
  EXPECT_NEAR(0.5, reader->latest()->t, 1e-9) << "stamped when the read returned";
  EXPECT_NEAR(200.0, reader->rate_hz(), 1e-6) << "47 intervals of 5 ms";
  ASSERT_TRUE(reader->latest()->tcp);
  EXPECT_NEAR(302.0, reader->latest()->tcp->xyz_mm[0], 1e-9);
}

TEST_F(ReaderRun, FailedReadsCountAsDropsAndBackOff) {
  // With reads that take no time, the clock moves by the back-offs alone, which lets the sum below
  // be checked exactly.
  server->read_s = 0;  // a controller that answers nothing at once
  server->stop_after = 11;
  server->answer = [](int n) -> std::optional<valdris::Joints6> {
    // Read 5 throws, while reads 2, 4, 6, 8 and 10 give nothing.
    if (n == 5) throw std::runtime_error("bus gone");
    if (n % 2 == 0) return std::nullopt;
    return valdris::Joints6{1, 2, 3, 4, 5, 6};
  };
  run();
  // Reads 1, 3, 7, 9 and 11 are good; five null reads and one exception,
  // each followed by its back-off.
  EXPECT_EQ(5u, reader->reads());
  EXPECT_EQ(6u, reader->drops());
  EXPECT_NEAR(5 * TeachReader::NULL_BACKOFF_S + TeachReader::ERROR_BACKOFF_S, server->clock->seconds(), 1e-9);
  // The sequence number counts good samples, so it is 5 although the last read was the eleventh.
  EXPECT_EQ(5u, reader->latest()->seq);
}

TEST_F(ReaderRun, APoseThatFailsStillGivesASample) {
  server->pose_throws = true;
  server->stop_after = 3;
  run();
  EXPECT_EQ(3u, reader->reads());
  ASSERT_TRUE(reader->latest());
  // The joint reading is kept and counted; just the pose is left empty.
  EXPECT_FALSE(reader->latest()->tcp);
}

}  // namespace
}  // namespace quorvel::execution

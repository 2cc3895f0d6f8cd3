// The teach reader on a scripted server whose reads take clock time.
#include "execution/teach_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace quorvel::execution {
namespace {

// Each read advances the clock by read_s and answers what `answer` gives for
// the read's number (from 1); after `stop_after` reads the reader is stopped.
class ScriptedServer final : public server::ControlServer {
 public:
  std::shared_ptr<can::ManualClock> clock = std::make_shared<can::ManualClock>(true);
  double read_s = 0.005;
  int reads = 0;
  int stop_after = 100;
  TeachReader* reader = nullptr;
  std::function<std::optional<valdris::Joints6>(int n)> answer = [](int) { return valdris::Joints6{180, 90, 83, 30, 110, 30}; };
  bool pose_throws = false;

  std::optional<valdris::Joints6> read_motor_angles() override {
    clock->advance_seconds(read_s);
    const int n = ++reads;
    if (n >= stop_after) reader->request_stop();
    return answer(n);
  }
  std::optional<kinematics::SE3> calculate_T(const valdris::Joints6&) override {
    if (pose_throws) throw std::runtime_error("no solver");
    kinematics::SE3 T;
    T.A = Eigen::Matrix4d::Identity();
    T.A(0, 3) = 0.302;
    return T;
  }
  void set_language(const std::string&) override {}
  std::string lang() const override { return "zh"; }
  bool start_server(const std::string&, int, bool, int) override { return false; }
  void stop_server() override {}
  void check_exceptions() override {}
  bool is_running() const override { return true; }
  std::uint16_t listening_port() const override { return 0; }
  void test_points() override {}
  bool is_ready() const override { return true; }
  bool is_initialized() const override { return true; }
  bool is_emergency_stopped() const override { return false; }
  void set_emergency_stop(bool) override {}
  void gripper_on() override {}
  void gripper_off() override {}
  void servo_gripper(std::int64_t) override {}
  double apply_joint_angles(const valdris::Joints6&) override { return 0; }
  std::shared_ptr<valdris::Controller> controller() const override { return nullptr; }
};

struct ReaderRun : ::testing::Test {
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::unique_ptr<TeachReader> reader;
  void run() {
    reader = std::make_unique<TeachReader>(server, server->clock);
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
  EXPECT_NEAR(0.5, reader->latest()->t, 1e-9) << "stamped when the read returned";
  EXPECT_NEAR(200.0, reader->rate_hz(), 1e-6) << "47 intervals of 5 ms";
  ASSERT_TRUE(reader->latest()->tcp);
  EXPECT_NEAR(302.0, reader->latest()->tcp->xyz_mm[0], 1e-9);
}

TEST_F(ReaderRun, FailedReadsCountAsDropsAndBackOff) {
  server->read_s = 0;  // a controller that answers nothing at once
  server->stop_after = 11;
  server->answer = [](int n) -> std::optional<valdris::Joints6> {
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
  EXPECT_EQ(5u, reader->latest()->seq);
}

TEST_F(ReaderRun, APoseThatFailsStillGivesASample) {
  server->pose_throws = true;
  server->stop_after = 3;
  run();
  EXPECT_EQ(3u, reader->reads());
  ASSERT_TRUE(reader->latest());
  EXPECT_FALSE(reader->latest()->tcp);
}

}  // namespace
}  // namespace quorvel::execution

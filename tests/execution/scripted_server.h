// A control server whose angle reads are scripted: each read advances the
// clock by read_s and answers what `answer` gives for the read's number
// (from 1); after `stop_after` reads the reader is stopped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "execution/teach_reader.h"

namespace quorvel::execution::testing {

// Feeds a teach reader with readings while keeping time and the end of the run under the test's
// control. The reader's loop calls read_motor_angles(), which moves the shared clock, counts the
// read, asks the reader to stop once enough were made, and then answers from the script. The pose
// methods return one fixed position, or throw when pose_throws is set. The remaining methods are
// inert answers that satisfy the interface.
class ScriptedServer final : public server::ControlServer {
 public:
  // The reader under test must be built on this same clock, or it would not see the time its reads
  // take.
  std::shared_ptr<can::ManualClock> clock = std::make_shared<can::ManualClock>(true);
  double read_s = 0.005;
  int reads = 0;
  int stop_after = 100;
  // Not owned, and it must be set before the reader runs: with null, nothing here ends the loop.
  TeachReader* reader = nullptr;  // stopped after stop_after reads, when set
  std::function<std::optional<valdris::Joints6>(int n)> answer = [](int) {
    return valdris::Joints6{180, 90, 83, 30, 110, 30};
  };
  bool pose_throws = false;

  std::optional<valdris::Joints6> read_motor_angles() override {
    // Moved before answering, so a time taken when the call returns includes the read: the first
    // one ends at 0.005.
    clock->advance_seconds(read_s);
    const int n = ++reads;
    // The stop is requested before the answer is given, so with stop_after at 100 the hundredth
    // reading is still delivered.
    if (n >= stop_after && reader) reader->request_stop();
    // The script may also return nullopt or throw; the read has been counted by then.
    return answer(n);
  }
  std::optional<kinematics::SE3> calculate_T(const valdris::Joints6&) override {
    if (pose_throws) throw std::runtime_error("no solver");
    kinematics::SE3 T;
    T.A = Eigen::Matrix4d::Identity();
    // The last column of a homogeneous matrix holds the translation. 0.302 here and 302 in
    // flange_pose() are the same x at scales a thousand apart, so change both together.
    T.A(0, 3) = 0.302;
    return T;
  }
  std::optional<server::FlangePose> flange_pose(const valdris::Joints6&) override {
    if (pose_throws) throw std::runtime_error("no solver");
    return server::FlangePose{{302, 0, 0}, {0, 0, 0}};
  }
  void set_language(const std::string&) override {}
  std::string lang() const override { return "zh"; }
  bool start_server(const std::string&, int, bool, int) override { return false; }
  void stop_server() override {}
  void abandon_start() override {}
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

}  // namespace quorvel::execution::testing

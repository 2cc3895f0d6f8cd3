// The program's start-up sequence and window with a server link that has no
// control server behind it: what the program maps and draws before the
// server is first used, for the start-up tests and the first-paint benchmark.
#include <stdexcept>

#include "gui/app_main.h"

namespace {

class NoServerLink final : public quorvel::gui::ServerLink {
 public:
  void create(const std::string&) override { throw std::runtime_error("no control server in this build"); }
  void start(const quorvel::gui::StartRequest&) override {}
  bool exists() const override { return false; }
  void stop() override {}
  void abandon_start() override {}
  void set_language(const std::string&) override {}
  bool is_ready() const override { return false; }
  bool is_emergency_stopped() const override { return false; }
  void set_emergency_stop(bool) override {}
  std::uint16_t listening_port() const override { return 0; }
  bool start_test_tour() override { return false; }
  bool test_tour_running() const override { return false; }
  double apply_joint_angles(const quorvel::gui::JointList&) override { return -1; }
  std::optional<quorvel::gui::JointList> read_motor_angles() override { return std::nullopt; }
  std::optional<quorvel::gui::ToolPose> forward_pose(const quorvel::gui::JointList&) override {
    return std::nullopt;
  }
  void gripper_on() override {}
  void gripper_off() override {}
  void servo_gripper(int) override {}
  std::vector<std::string> controller_texts(std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  quorvel::gui::ProgramParts parts;
  parts.make_link = [] { return std::make_unique<NoServerLink>(); };
  return quorvel::gui::program_main(argc, argv, std::move(parts));
}

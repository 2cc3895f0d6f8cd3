// Pose moves and straight lines on a scripted IK library.
#include <gtest/gtest.h>

#include <cmath>

#include "common/console.h"
#include "fake_bus.h"
#include "ik_solver/mervane.h"
#include "kinematics/pose_math.h"

namespace quorvel::valdris::test {
namespace {

// Every pose of x below 20 mm has the wrist solution `near`; from 20 mm on
// only `far`, whose two wrist rolls are turned half a revolution.
class ScriptedIk final : public ik_solver::IkBackend {
 public:
  std::vector<std::vector<double>> fixed;  // when set: the answer for every pose
  int get_num_joints() const override { return 6; }
  // The pose is fixed at x 0, z 0.3 m without rotation, whatever the joints are, so a line planned
  // from it starts at (0, 0, 300) mm and its x alone decides which solution it meets.
  void compute_fk(const double*, double* t, double* r) const override {
    t[0] = 0, t[1] = 0, t[2] = 0.3;
    for (int i = 0; i < 9; ++i) r[i] = (i % 4 == 0) ? 1 : 0;
  }
  int compute_ik(const double* t, const double*, double* out, int* count) const override {
    std::vector<std::vector<double>> rows = fixed;
    // Positions arrive in metres, so 0.02 is the 20 mm border; x of exactly 0.02 already gets
    // `far`.
    if (rows.empty()) rows = {t[0] < 0.02 ? near : far};
    *count = static_cast<int>(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
      for (int j = 0; j < 6; ++j) out[r * 6 + j] = rows[r][j];
    return *count > 0;
  }
  void rot_to_quat(const double*, double* q) const override { q[0] = 1, q[1] = q[2] = q[3] = 0; }
  void quat_to_rot(const double*, double* r) const override {
    for (int i = 0; i < 9; ++i) r[i] = (i % 4 == 0) ? 1 : 0;
  }
  std::vector<double> near{0, 0, 0, 0, 0.5, 0};
  // 3.0 rad is 171.9 degrees, the jump on joints 4 and 6 that the refusal message quotes.
  std::vector<double> far{0, 0, 0, 3.0, 0.5, 3.0};
};

struct PoseRig : Rig {
  std::shared_ptr<ScriptedIk> ik = std::make_shared<ScriptedIk>();
  PoseRig() {
    // The solver shares `ik` with the rig, so a test can change `fixed` between calls.
    mc->ikfast_solver = std::make_shared<ik_solver::IKFastSolver>(ik);
    // Commanded at the `near` solution: 0.5 rad on joint 5 is 138.65 degrees.
    const double j5 = 110 + 0.5 * 180 / M_PI;
    // last_degrees holds motor degrees, the joint angle times its gear ratio: 138.65 x 4 for joint
    // 5.
    mc->last_degrees = Joints6{180 * 25, 90 * 20, 83 * 25, 30 * 10, j5 * 4, 30};
  }
};

TEST(NearestSolution, OneIsTakenAsItIsTiesKeepTheFirst) {
  PoseRig rig;
  const Joints6 reference{180, 90, 83, 30, 110, 30};
  Joints6 current;
  for (int i = 0; i < 6; ++i) current[i] = reference[i] * rig.mc->motor_ratios[i];
  const Joints6 far_away{0, 0, 0, 0, 0, 0};
  // a and b are 1 degree off on joint 1, c is 1.5 degrees off on joint 6. In motor degrees a would
  // be 25 off and c still 1.5, so a winning over c shows that joint degrees are compared.
  const Joints6 a{181, 90, 83, 30, 110, 30}, b{179, 90, 83, 30, 110, 30}, c{180, 90, 83, 30, 110, 31.5};
  EXPECT_EQ(rig.mc->_select_nearest_ik_solution({}, current), std::nullopt);
  EXPECT_EQ(rig.mc->_select_nearest_ik_solution({far_away}, current), far_away);
  EXPECT_EQ(rig.mc->_select_nearest_ik_solution({c, a, b}, current), a);
  EXPECT_EQ(rig.mc->_select_nearest_ik_solution({c, b, a}, current), b);
}

TEST(PoseMove, CountsSolutionsAndPicksTheNearest) {
  PoseRig rig;
  // The solution nearest to the commanded joint 4 (0 rad) stands in the middle, so taking the
  // first or the last row would fail.
  rig.ik->fixed = {{0, 0, 0, 1.0, 0.5, 0}, {0, 0, 0, 0.01, 0.5, 0}, {0, 0, 0, 2.0, 0.5, 0}};
  LineCapture out;
  const auto joints = rig.mc->ik_normal_move({100, 0, 200}, {90, 0, 180, 99}, "ZyX");
  ASSERT_TRUE(joints);
  EXPECT_NEAR((*joints)[3], 30 + 0.01 * 180 / M_PI, 1e-9);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"Found 3 IK solution(s)"});
  EXPECT_TRUE(rig.bus->frames().empty());

  rig.ik->fixed = {};
  try {
    rig.mc->ik_normal_move({0, 0, 0}, {0, 0, 0}, "XZY");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The order is lowercased before it is checked, which is why "ZyX" passed above and "XZY" is
    // quoted as xzy.
    EXPECT_STREQ(e.what(), "Invalid euler_order: xzy. Must be 'xyz' or 'zyx'");
  }
  rig.mc->emergency_stop_active = true;
  out.clear();
  EXPECT_EQ(rig.mc->ik_normal_move(), std::nullopt);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"紧急停止状态，无法执行新的运动命令！"});
}

TEST(LinearMove, AJointJumpIsRefusedWithTheExplanation) {
  PoseRig rig;
  LineCapture out;
  // On the way to 40 mm x crosses the 20 mm border, so two neighbouring samples get `near` and
  // `far`.
  EXPECT_EQ(rig.mc->ik_linear_move({40, 0, 300}, {0, 0, 0}, "xyz"), std::nullopt);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("IK计算时间: ", 0), 0u);
  EXPECT_EQ(lines[1],
            "直线不可执行：第 6/10 步翻腕，J4、J6 突跳 171.9°（采样点都在直线上，但两步之间末端"
            "会甩出直线）。建议改用关节模式 / 拆成两段 / 调整起始或目标姿态。");
  EXPECT_EQ(lines[2], "规划数据点不足，无法完成直线运动");
}

TEST(LinearMove, WholeChainPlansAndRunsEveryStep) {
  PoseRig rig;
  // A line to 10 mm stays on `near`, where the joints already stand, so both steps run but take
  // 0.0 s.
  const auto result = rig.mc->ros2_linear_move_execute({10, 0, 300}, {0, 0, 0}, "xyz", 4);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.total_steps, 2);
  EXPECT_EQ(result.message, "直线运动成功 - 时间: 0.0秒, 步数: 2");

  const auto refused = rig.mc->ros2_linear_move_execute({40, 0, 300}, {0, 0, 0}, "xyz");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "IK无解或插值失败 - 位置: [40.0, 0.0, 300.0], 姿态: [0.0, 0.0, 0.0]");
  // Only the letter case differs from the call above, yet the result is the execution error and
  // not the no-solution text: this path does not accept the capitals that ik_normal_move takes.
  const auto wrong_order = rig.mc->ros2_linear_move_execute({40, 0, 300}, {0, 0, 0}, "XYZ");
  EXPECT_FALSE(wrong_order.success);
  EXPECT_EQ(wrong_order.message.rfind("直线运动执行出错: ", 0), 0u);
}

}  // namespace
}  // namespace quorvel::valdris::test

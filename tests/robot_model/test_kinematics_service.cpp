// The kinematics service: the move-time estimates (hand-computed values of
// the drivers' ramp model), and fk / ik_ex / linear_path_ex on the real IK
// library with the shipped robot model.
#include "robot_model/kinematics_service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "robot_model/self_collision.h"
#include "tests/ik_solver/real_library.h"

namespace quorvel::robot_model {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Joints HOME = {180, 90, 83, 30, 110, 30};

// The pose is taken by value, so HOME stays as it is and calls can be nested to change two joints.
// The index counts from 0, while the case names count joints from 1.
Joints with(Joints q, int joint, double delta) {
  q[joint] += delta;
  return q;
}

// --- move-time estimates ---------------------------------------------------

TEST(MoveTimeEstimates, JointMoveDurationTable) {
  // Joint 1 turns its motor 25 times, so 10 degrees are 250 motor degrees and 2 sqrt(250 / 6a) =
  // 1.4318 s. For joint 2 the 90 degrees are 1800 motor degrees: 1800 / 270 = 6.6667 s plus a ramp
  // of 0.5535 s. At a ratio of 0.1 joint 1 runs at 9 rpm: 250 / 54 + 0.1107 = 4.7403 s.
  struct Case {
    const char* name;
    Joints to;
    double ratio;
    double seconds;
  };
  // a = 1 / (246 x 50 us) rpm/s; triangle 2 sqrt(d / 6a), trapezoid d / 6v + v / a.
  const Case cases[] = {
      {"joint 1 +10 at 1: triangle", with(HOME, 0, 10), 1.0, 1.4317821063276355},
      {"joint 2 +90 at 1: trapezoid", with(HOME, 1, 90), 1.0, 7.220166666666667},
      {"ratio 0.01 is 0.1: trapezoid at 9 rpm", with(HOME, 0, 10), 0.01, 4.740329629629629},
      {"ratio 3 is 1", with(HOME, 0, 10), 3.0, 1.4317821063276355},
      {"joint 1 -10 as +10", with(HOME, 0, -10), 1.0, 1.4317821063276355},
      {"nothing moves", HOME, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(joint_move_duration(HOME, c.to, c.ratio), c.seconds, 1e-12) << c.name;
  }
}

// Speed is a divisor in the trapezoid formula, so zero and negative speeds must be caught and
// answered with 0 instead of an infinite or negative time.
TEST(MoveTimeEstimates, MotorTimeIsZeroWithoutSpeed) {
  EXPECT_EQ(motor_move_time(100, 0), 0.0);
  EXPECT_EQ(motor_move_time(100, -5), 0.0);
  EXPECT_EQ(motor_move_time(0, 90), 0.0);
}

TEST(MoveTimeEstimates, RampsTable) {
  struct Case {
    const char* name;
    Joints to;
    double duration;
    Joints ramps;
  };
  const double tri = 1.4317821063276355;
  // The expected ramp t is the smaller root of t^2 - T t + d / 6a = 0, with d in motor degrees.
  // For joint 2 and T = 7.2202 the discriminant is 52.131 - 14.76 = 37.371, so t = (7.2202 -
  // 6.1132) / 2 = 0.5535. With T = 1 it is 1 - 14.76, below zero, and half the time is used. The
  // triangle is the borderline case, where it is zero.
  const Case cases[] = {
      {"no time: zeros", with(HOME, 0, 10), 0.0, {}},
      {"a triangle in its own time ramps half of it", with(HOME, 0, 10), tri, {tri / 2, 0, 0, 0, 0, 0}},
      // 270 deg/s peak reached after v / a = 0.5535 s.
      {"a trapezoid ramps v / a", with(HOME, 1, 90), 7.220166666666667, {0, 0.5535, 0, 0, 0, 0}},
      {"too short a time (disc < 0) ramps T / 2", with(HOME, 1, 90), 1.0, {0, 0.5, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Joints got = joint_move_ramps(HOME, c.to, c.duration);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[j], c.ramps[j], 1e-9) << c.name << " joint " << j + 1;
  }
}

TEST(MoveTimeEstimates, LineStepTimesAreMotorDegreesOver180) {
  // Each row is timed from the row before it, the first from HOME. Joint 6 turns 1.8 motor degrees
  // in the first step, 1.8 / 180 = 0.01 s. The second row repeats that joint value, so only joint
  // 1 moves.
  const std::vector<Joints> path = {with(HOME, 5, 1.8), with(with(HOME, 5, 1.8), 0, 0.36)};
  EXPECT_THAT(linear_path_step_times(HOME, std::span(path.data(), 1)),
              ElementsAre(::testing::DoubleNear(0.01, 1e-15)));
  // Second step: joint 1 turns 0.36 x 25 = 9 motor degrees.
  const auto times = linear_path_step_times(HOME, path);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_NEAR(times[1], 0.05, 1e-12);
  // The cumulative times include the current step: 0.01 + 0.05 = 0.06, which is also the duration
  // of the whole path.
  const auto cum = linear_path_cum_times(HOME, path);
  EXPECT_NEAR(cum[1], 0.06, 1e-12);
  EXPECT_NEAR(linear_path_duration(HOME, path), 0.06, 1e-12);
}

// --- the solver service ------------------------------------------------------

TEST(SolverService, MissingLibraryIsRememberedForTheProcess) {
  const fs::path dir = fs::temp_directory_path() / "quorvel_service_missing";
  fs::create_directories(dir);
  const fs::path lib = dir / "libmervane.so";
  // The folder name is fixed, so a file left by an interrupted run could still be there. Removing
  // a file that does not exist is no error.
  fs::remove(lib);
  KinematicsService service(KinematicsServiceOptions{[lib] { return lib.string(); }, {}, nullptr});
  EXPECT_FALSE(service.available());
  // The message keeps its fixed library name whatever the path's ending; only the path after it
  // comes from the option.
  EXPECT_EQ(service.error_message(), "mervane.dll not found: " + lib.string());
  // Adding the file later changes nothing.
  { std::ofstream(lib) << "x"; }
  // The file now exists, so these calls would notice a service that looked again. Forward
  // kinematics answers with an empty optional, the solving calls with a reason code.
  EXPECT_FALSE(service.available());
  EXPECT_FALSE(service.fk(HOME));
  EXPECT_FALSE(service.fk_position(HOME));
  const double xyz[] = {0, 0, 0}, euler[] = {0, 0, 0};
  EXPECT_EQ(service.ik_ex(xyz, euler, HOME).reason, "no_dll");
  EXPECT_EQ(service.linear_path_ex(HOME, xyz, euler).reason, "no_dll");
  fs::remove_all(dir);
}

TEST(SolverService, FailedConstructionKeepsItsText) {
  const fs::path lib = fs::temp_directory_path() / "quorvel_service_bad.so";
  { std::ofstream(lib) << "not a library"; }
  // Here the file is present but cannot be loaded, which is a different failure from a missing one
  // and must keep its own text.
  KinematicsService service(KinematicsServiceOptions{[lib] { return lib.string(); }, {}, nullptr});
  EXPECT_FALSE(service.available());
  ASSERT_TRUE(service.error_message());
  // Only the path is checked, because the rest of the loader's wording depends on the system.
  EXPECT_THAT(*service.error_message(), ::testing::HasSubstr(lib.string()));
  fs::remove(lib);
}

// The fixture's members are built before SetUp runs, so the model and the service are constructed
// even when the test is then skipped.
class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::real_solver()) GTEST_SKIP() << "libmervane not built";
  }
  // This must stay declared before service_, which keeps a pointer to it: members are built in
  // this order and destroyed in reverse. The second option discards the model's log lines.
  SelfCollisionModel model_{
      SelfCollisionOptions{[] { return fs::path(QUORVEL_SOURCE_DIR) / "web"; }, [](std::string_view) {}}};
  KinematicsService service_{KinematicsServiceOptions{{}, {}, &model_}};
};

TEST_F(RealService, FkPositionMovesAlongTheFlangeAxis) {
  const auto fk = service_.fk(HOME);
  ASSERT_TRUE(fk);
  const auto p = service_.fk_position(HOME, 100);
  ASSERT_TRUE(p);
  // The third column of the rotation is the flange's z axis in base coordinates, so an offset of
  // 100 must shift the point 100 mm along it.
  EXPECT_LT((*p - (fk->xyz_mm + 100 * fk->rotation.col(2))).norm(), 1e-9);
  // The Euler angles rebuild the rotation: Rz(c) Ry(b) Rx(a).
  const Eigen::Vector3d e = fk->euler_xyz_deg * M_PI / 180;
  // Matrices are compared instead of angles because different Euler triples can describe the same
  // rotation.
  const Eigen::Matrix3d R =
      (Eigen::AngleAxisd(e[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(e[1], Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(e[0], Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  EXPECT_LT((R - fk->rotation).norm(), 1e-9);
}

TEST_F(RealService, IkAnswersTable) {
  ASSERT_TRUE(model_.available());
  // A pose whose links collide and that the solver reaches again, found on
  // the model itself.
  std::optional<Joints> colliding;
  // A colliding pose alone is not enough, since the solver may answer its target with another arm
  // configuration that is clear. Each candidate therefore goes through fk and back through ik_ex,
  // with the collision test switched off so that a colliding solution is still returned.
  for (double j3 : {2.0, 5.0, 10.0, 20.0, 150.0, 155.0, 160.0}) {
    for (double j5 : {5.0, 30.0, 190.0, 215.0}) {
      const Joints q = {180, 90, j3, 30, j5, 30};
      if (model_.colliding_links(q).empty()) continue;
      const auto fk = service_.fk(q);
      const auto r = service_.ik_ex(std::span<const double>(fk->xyz_mm.data(), 3),
                                    std::span<const double>(fk->euler_xyz_deg.data(), 3), q, false);
      if (r.solution && !model_.colliding_links(*r.solution).empty()) {
        // The solver's own answer is kept, not the candidate, because the last table row uses it
        // as both target and seed.
        colliding = *r.solution;
        break;
      }
    }
    // The break above leaves only the inner loop; this one ends the search.
    if (colliding) break;
  }
  // The table below dereferences the value, so the test has to stop here when nothing was found.
  ASSERT_TRUE(colliding) << "no colliding pose among the candidates";

  struct Case {
    const char* name;
    Joints pose_of;  // the target is the FK of these joints
    Joints seed;
    bool continuity;
    std::optional<std::string> reason;
  };
  // The second and third rows share target and seed, so the refusal can come only from the
  // continuity test. The last row switches that test off, leaving the collision test to refuse it.
  const Case cases[] = {
      {"reachable from a near seed", with(HOME, 0, 5), HOME, true, std::nullopt},
      {"refused for continuity: joint 1 turns 60", with(HOME, 0, 60), HOME, true, "discontinuity"},
      {"the same without the continuity test", with(HOME, 0, 60), HOME, false, std::nullopt},
      {"refused for self-collision", *colliding, *colliding, false, "self_collision"},
  };
  for (const Case& c : cases) {
    const auto fk = service_.fk(c.pose_of);
    ASSERT_TRUE(fk) << c.name;
    const auto r =
        service_.ik_ex(std::span<const double>(fk->xyz_mm.data(), 3),
                       std::span<const double>(fk->euler_xyz_deg.data(), 3), c.seed, true, c.continuity);
    EXPECT_EQ(r.reason, c.reason) << c.name;
    if (!c.reason) {
      ASSERT_TRUE(r.solution) << c.name;
      const auto back = service_.fk(*r.solution);
      // The check goes through forward kinematics because a valid solution need not have the joint
      // values the target was made from.
      EXPECT_LT((back->xyz_mm - fk->xyz_mm).norm(), 1e-3) << c.name;
    } else if (*c.reason == "discontinuity") {
      // Joints are reported by index from 0, so joint 1 appears as 0.
      EXPECT_EQ(r.info["joints"], nlohmann::ordered_json::array({0})) << c.name;
      EXPECT_NEAR(r.info["max_delta_deg"].get<double>(), 60.0, 0.1) << c.name;
      EXPECT_EQ(r.info["wrist_flip"], false) << c.name;
    } else {
      // The expected links come from the target pose, which works because that pose is itself a
      // solver answer and is also the seed.
      const auto links = model_.colliding_links(c.pose_of);
      EXPECT_EQ(r.info["links"], nlohmann::ordered_json(links)) << c.name;
    }
  }
  // The target lies 5 m from the base, out of the arm's reach.
  const double far[] = {5000, 0, 0}, euler[] = {0, 0, 0};
  EXPECT_EQ(service_.ik_ex(far, euler, HOME).reason, "no_solution");
}

TEST_F(RealService, StraightLineAndItsFailureReasons) {
  const auto fk = service_.fk(HOME);
  ASSERT_TRUE(fk);
  // The goal is 40 mm lower along the base z axis with the orientation unchanged.
  const Eigen::Vector3d to = fk->xyz_mm + Eigen::Vector3d(0, 0, -40);
  int reports = 0;
  const auto r = service_.linear_path_ex(HOME, std::span<const double>(to.data(), 3),
                                         std::span<const double>(fk->euler_xyz_deg.data(), 3), 4.0,
                                         [&](std::size_t, std::size_t) { ++reports; });
  ASSERT_TRUE(r.path) << (r.reason ? *r.reason : "");
  EXPECT_GT(reports, 0);
  const auto end = service_.fk(r.path->back());
  EXPECT_LT((end->xyz_mm - to).norm(), 1e-3);

  const double far[] = {5000, 0, 0};
  const auto bad = service_.linear_path_ex(HOME, far, std::span<const double>(fk->euler_xyz_deg.data(), 3));
  EXPECT_FALSE(bad.path);
  EXPECT_EQ(bad.reason, "no_solution");
  // Only the presence of the keys is checked, since the row at which the solver gives up is its
  // own affair.
  EXPECT_TRUE(bad.info.contains("step"));
  EXPECT_TRUE(bad.info.contains("total"));

  // Wrist pitch 160 -> 190 with the elbow folded: link 6 runs into link 2
  // on the way. The same line without a collision model is the oracle: the
  // refusal names its first colliding row.
  ASSERT_TRUE(model_.available());
  // The two poses differ only in joint 5, 160 against 190. The start has to be free of collision,
  // or the first hit would say nothing about the way between.
  const Joints clear = {180, 90, 160, 30, 160, 30};
  const Joints folded = {180, 90, 160, 30, 190, 30};
  ASSERT_THAT(model_.colliding_links(clear), IsEmpty());
  const auto goal = service_.fk(folded);
  ASSERT_TRUE(goal);
  // The spans only view the vectors inside goal, so goal must outlive them.
  const std::span<const double> goal_xyz(goal->xyz_mm.data(), 3), goal_euler(goal->euler_xyz_deg.data(), 3);
  // A null model turns the collision test off, so this service returns every row of the line,
  // colliding ones included.
  KinematicsService unchecked{KinematicsServiceOptions{{}, {}, nullptr}};
  const auto free_line = unchecked.linear_path_ex(clear, goal_xyz, goal_euler, 4.0);
  ASSERT_TRUE(free_line.path) << (free_line.reason ? *free_line.reason : "");
  const auto& rows = *free_line.path;
  const auto first_hit = std::find_if(rows.begin(), rows.end(),
                                      [&](const Joints& q) { return !model_.colliding_links(q).empty(); });
  ASSERT_NE(first_hit, rows.end());
  // A hit before the last row shows that the rows along the way are tested, not just the goal.
  ASSERT_LT(first_hit + 1, rows.end()) << "the line should collide before its end";
  // The arguments must match those of the unchecked line, or the two would not have the same rows
  // to compare.
  const auto hit = service_.linear_path_ex(clear, goal_xyz, goal_euler, 4.0);
  EXPECT_FALSE(hit.path);
  EXPECT_EQ(hit.reason, "self_collision");
  // The step is an index from 0 into the rows: if the third row is the first to collide, it is 2.
  // The whole object is compared, so an additional key would fail too.
  EXPECT_EQ(hit.info, (nlohmann::ordered_json{{"step", first_hit - rows.begin()},
                                              {"total", static_cast<int>(rows.size())}}));
}

TEST_F(RealService, ForwardKinematicsNeverWaitsForAStraightLineBeingSolved) {
  const auto fk = service_.fk(HOME);
  ASSERT_TRUE(fk);
  const Eigen::Vector3d to = fk->xyz_mm + Eigen::Vector3d(0, 0, -40);
  // While the line's solve holds the service, another thread's forward
  // kinematics answers (the callback waits for it, so a lock would hang).
  // (The other thread's future outlives the solve, so that a failing run
  // ends instead of waiting on the lock.)
  std::future<std::optional<FkResult>> other;
  // This also serves as the flag that the probe has run: it is empty until the first report sets
  // it.
  std::optional<std::future_status> answered;
  std::optional<FkResult> pose;
  const auto r = service_.linear_path_ex(
      HOME, std::span<const double>(to.data(), 3), std::span<const double>(fk->euler_xyz_deg.data(), 3), 4.0,
      [&](std::size_t, std::size_t) {
        // The callback runs for each reported step, but one probe is enough.
        if (answered) return;
        other = std::async(std::launch::async, [&] { return service_.fk(HOME); });
        // The time limit turns a blocked fk into a timeout status that the test can report.
        answered = other.wait_for(std::chrono::seconds(20));
        // Calling get on an unfinished future would block inside the callback, so the result is
        // fetched only when it is ready.
        if (answered == std::future_status::ready) pose = other.get();
      });
  ASSERT_TRUE(r.path);
  ASSERT_TRUE(answered) << "the line reported no step";
  EXPECT_EQ(answered, std::future_status::ready) << "fk waited for the line's lock";
  ASSERT_TRUE(pose);
  // Exact equality is meant: the same joints must give the same position, whether or not a line is
  // being solved.
  EXPECT_EQ(pose->xyz_mm, fk->xyz_mm);
}

}  // namespace
}  // namespace quorvel::robot_model

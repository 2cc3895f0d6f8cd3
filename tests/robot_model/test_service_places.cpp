// The process-wide solver service and collision model take their files from
// the places the 3-D host gives them. In a process of its own (each test
// case runs alone), since both are created once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>

#include "robot_model/kinematics_service.h"
#include "robot_model/self_collision.h"

namespace quorvel::robot_model {
namespace {

namespace fs = std::filesystem;

TEST(ServicePlaces, TheProcessWideServiceAndModelUseTheGivenPlaces) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel_places_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path library = dir / "ik_solver" / "libmervane.so";
  set_service_places({[&] { return library.string(); }, [&] { return dir; }});

  EXPECT_EQ(kinematics_service().error_message(), "mervane.dll not found: " + library.string());
  const std::array<double, 6> home = {180, 90, 83, 30, 110, 30};
  EXPECT_FALSE(kinematics_service().fk(home));

  SelfCollisionModel& model = shared_collision_model();
  EXPECT_FALSE(model.available());
  ASSERT_TRUE(model.error_message());
  EXPECT_NE(model.error_message()->find(dir.string()), std::string::npos) << *model.error_message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::robot_model

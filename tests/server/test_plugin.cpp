// The program's way to the control server: the valdris plug-in, opened at
// the first use and reached only through the interfaces. This test links
// the loader and the lower layers, never the plug-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "can/backend.h"
#include "can/simulated_arm.h"
#include "server/plugin.h"

namespace quorvel::server::testing {
namespace {

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

TEST(ServerPlugin, OpensAtFirstUseAndServesThroughTheInterfaces) {
  ASSERT_FALSE(plugin_loaded());
  EXPECT_FALSE(mapped("libvaldris")) << "the plug-in was mapped before its first use";

  const Plugin& p = plugin();
  EXPECT_TRUE(plugin_loaded());
  EXPECT_TRUE(mapped("libvaldris"));
  EXPECT_EQ(&p, &plugin());  // opened once
  EXPECT_EQ(p.controller_messages().text("en", "emergency_on"), "Emergency stop activated!");

  // The plug-in's controller runs on the same simulated arm this test sees:
  // the CAN layer exists once in the process.
  setenv(can::CAN_BACKEND_VARIABLE, "sim", 1);
  const auto arm = can::SimulatedArm::shared();
  for (int m = 0; m < 6; ++m) arm->set_homed(m, true);  // homed by an earlier run, as a resume needs
  const std::size_t frames_before = arm->frames().size();
  const std::shared_ptr<ControlServer> server = p.create_server();
  ASSERT_TRUE(server->start_server("127.0.0.1", 0, /*resume=*/true, 1));
  EXPECT_TRUE(server->is_running());
  EXPECT_NE(server->listening_port(), 0);
  EXPECT_TRUE(arm->is_initialized(can::PCAN_USBBUS1));
  EXPECT_GT(arm->frames().size(), frames_before);  // the resume's angle read
  const auto controller = server->controller();
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->is_initialized());
  const auto angles = controller->read_motor_angles();
  ASSERT_TRUE(angles.has_value());
  EXPECT_EQ(server->read_motor_angles(), angles);
  server->stop_server();
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(arm->is_initialized(can::PCAN_USBBUS1));
  unsetenv(can::CAN_BACKEND_VARIABLE);
}

}  // namespace
}  // namespace quorvel::server::testing

// The run-time loader against the stand-in library: symbol lookup, record
// layout and status codes, end to end to a simulated arm.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "can/pcan_library.h"
#include "sim_fixture.h"

namespace quorvel::can::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StandinLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader's dlopen of the same path gets this very library.
    handle = dlopen(QUORVEL_PCAN_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    attach = reinterpret_cast<void (*)(PcanBasic*)>(dlsym(handle, "quorvel_pcan_standin_attach"));
    ASSERT_NE(attach, nullptr);
    attach(arm.get());
  }
  // TearDown also runs when an assertion in SetUp failed, hence the null checks. The arm is
  // detached first, since the fixture destroys it afterwards and the library must not keep a
  // pointer to it.
  void TearDown() override {
    if (attach) attach(nullptr);
    if (handle) dlclose(handle);
  }

  void* handle = nullptr;
  void (*attach)(PcanBasic*) = nullptr;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimulatedArm> arm = std::make_shared<SimulatedArm>(clock);
  PcanLibrary lib{QUORVEL_PCAN_STANDIN_PATH};
};

TEST_F(StandinLibraryTest, FramesAndTimeStampsPassByteForByte) {
  ASSERT_EQ(lib.Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_TRUE(arm->is_initialized(PCAN_USBBUS2));
  arm->set_motor_position(5, 360.0);
  const TPCANMsg first = frame(0x300, {0xFD, 0x00, 0x00, 0xC8, 0x0A, 0x00, 0x01, 0x86});
  ASSERT_EQ(lib.Write(PCAN_USBBUS2, first), PCAN_ERROR_OK);
  // Id 0x600 addresses motor 5, by the same rule as the fixture's position helper: 0x100 * (5 +
  // 1).
  ASSERT_EQ(lib.Write(PCAN_USBBUS2, frame(0x600, {0x36, 0x6B})), PCAN_ERROR_OK);
  const auto log = arm->frames();
  ASSERT_EQ(log.size(), 1u);  // the second waits for the bus
  EXPECT_EQ(log[0].msg.ID, 0x300u);
  EXPECT_EQ(log[0].msg.MSGTYPE, PCAN_MESSAGE_EXTENDED);
  EXPECT_THAT(payload(log[0].msg), ElementsAre(0xFD, 0x00, 0x00, 0xC8, 0x0A, 0x00, 0x01, 0x86));

  TPCANMsg m;
  TPCANTimestamp ts;
  // The reply depends on the simulated clock, which has not moved yet, so the queue is still
  // empty.
  EXPECT_EQ(lib.Read(PCAN_USBBUS2, m, ts), PCAN_ERROR_QRCVEMPTY);
  clock->advance_seconds(0.001);
  ASSERT_EQ(lib.Read(PCAN_USBBUS2, m, ts), PCAN_ERROR_OK);
  EXPECT_EQ(m.ID, 0x600u);
  EXPECT_EQ(m.MSGTYPE, PCAN_MESSAGE_EXTENDED);
  EXPECT_EQ(m.LEN, 8);
  EXPECT_THAT(payload(m), ElementsAre(0x36, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x6B));
  // The terms add up to 790 microseconds, within the 1 ms the clock was advanced, which is why the
  // reply could be read. The exact match also shows that the time stamp record has the same layout
  // on both sides of the library.
  EXPECT_EQ(timestamp_micros(ts), 262u + 166 + 100 + 262);
  EXPECT_EQ(lib.Uninitialize(PCAN_USBBUS2), PCAN_ERROR_OK);
  EXPECT_FALSE(arm->is_initialized(PCAN_USBBUS2));
}

// Each code is produced by the simulated arm and must reach the caller through the loaded library
// as the same number.
TEST_F(StandinLibraryTest, StatusCodesComeThroughUnchanged) {
  arm->fail_initialize(0x1400);
  EXPECT_EQ(lib.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), 0x1400u);
  arm->clear_faults();
  ASSERT_EQ(lib.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  arm->fail_writes(PCAN_ERROR_BUSOFF, 1);
  EXPECT_EQ(lib.Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_BUSOFF);
  TPCANMsg m;
  TPCANTimestamp ts;
  // Only PCAN_USBBUS1 was opened, so a read on another channel reports that it is not initialised.
  EXPECT_EQ(lib.Read(PCAN_USBBUS3, m, ts), PCAN_ERROR_INITIALIZE);
}

TEST(PcanLibrary, MissingLibraryOrEntryPointIsALoadError) {
  try {
    PcanLibrary lib("libquorvel_no_such_library.so");
    FAIL() << "loaded a library that does not exist";
  } catch (const PcanLoadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("libquorvel_no_such_library.so"));
  }
  try {
    // The maths library can be opened but has no CAN functions, so this reaches the symbol lookup,
    // which the first case never gets to. The error must name the missing entry point.
    PcanLibrary lib("libm.so.6");
    FAIL() << "accepted a library without the entry points";
  } catch (const PcanLoadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("CAN_Initialize"));
  }
}

}  // namespace
}  // namespace quorvel::can::testing

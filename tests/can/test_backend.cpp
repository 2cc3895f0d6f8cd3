/*
 * Checks how the CAN backend is chosen: by parsing a name, from the environment variable, and by
 * default when the variable is unset. The tests change the environment of the whole process, so
 * each change sits in a ScopedBackendVariable that puts the old value back at the end of its
 * scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "can/backend.h"
#include "can/pcan_library.h"
#include "can/simulated_arm.h"
#include "can/socketcan.h"

namespace quorvel::can {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Sets QUORVEL1_CAN for the scope of a test.
class ScopedBackendVariable {
 public:
  explicit ScopedBackendVariable(const char* value) {
    const char* old = std::getenv(CAN_BACKEND_VARIABLE);
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (old) saved_ = old;
    if (value)
      setenv(CAN_BACKEND_VARIABLE, value, 1);
    else
      unsetenv(CAN_BACKEND_VARIABLE);
  }
  ~ScopedBackendVariable() {
    if (saved_)
      setenv(CAN_BACKEND_VARIABLE, saved_->c_str(), 1);
    else
      unsetenv(CAN_BACKEND_VARIABLE);
  }

 private:
  // Empty when the variable was unset, which the destructor restores as unset, not as an empty
  // value.
  std::optional<std::string> saved_;
};

TEST(CanBackend, ValuesNameTheBackends) {
  EXPECT_EQ(parse_can_backend("pcan"), CanBackend::Pcan);
  EXPECT_EQ(parse_can_backend("socketcan"), CanBackend::SocketCan);
  EXPECT_EQ(parse_can_backend("sim"), CanBackend::Sim);
  // An empty value counts as no choice and is not an error.
  EXPECT_EQ(parse_can_backend(""), std::nullopt);
  // Names must match exactly: upper case, a leading space or a longer word is refused.
  for (const char* bad : {"PCAN", "simulator", " sim", "can0"}) {
    try {
      parse_can_backend(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const PcanLoadError& e) {
      EXPECT_THAT(e.what(),
                  AllOf(HasSubstr("QUORVEL1_CAN"), HasSubstr(bad), HasSubstr("pcan, socketcan or sim")));
    }
  }
}

TEST(CanBackend, EnvironmentPicksTheBackend) {
  {
    ScopedBackendVariable v("sim");
    // Compares pointers, so the backend must be the one shared arm and not merely another
    // simulated one.
    EXPECT_EQ(open_can_backend(), std::static_pointer_cast<PcanBasic>(SimulatedArm::shared()));
  }
  {
    ScopedBackendVariable v("socketcan");
    EXPECT_NE(std::dynamic_pointer_cast<SocketCanBus>(open_can_backend()), nullptr);
  }
  {
    ScopedBackendVariable v("serial");
    EXPECT_THROW(open_can_backend(), PcanLoadError);
  }
}

TEST(CanBackend, DefaultIsTheVendorLibraryElseSocketCan) {
  ScopedBackendVariable v(nullptr);
  // Whether the vendor library is installed depends on the machine, so a probe decides which
  // outcome to expect.
  bool vendor_present = true;
  try {
    PcanLibrary probe;
  } catch (const PcanLoadError&) {
    vendor_present = false;
  }
  const auto backend = open_can_backend();
  if (vendor_present) {
    EXPECT_NE(std::dynamic_pointer_cast<PcanLibrary>(backend), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<PcanLibrary>(open_can_backend(CanBackend::Pcan)), nullptr);
  } else {
    EXPECT_NE(std::dynamic_pointer_cast<SocketCanBus>(backend), nullptr);
    // Only the default falls back to SocketCAN; asking for Pcan by name must fail when its library
    // cannot be loaded.
    EXPECT_THROW(open_can_backend(CanBackend::Pcan), PcanLoadError);
  }
}

}  // namespace
}  // namespace quorvel::can

// Values and matchers shared by the planner tests.
#pragma once

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "valdris/motion_plan.h"

namespace quorvel::valdris::test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

// The upright default pose [180, 90, 83, 30, 110, 30] as motor angles.
inline constexpr Joints6 DEFAULT_MOTOR_DEG = {4500, 1800, 2075, 300, 440, 30};

}  // namespace quorvel::valdris::test

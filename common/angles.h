// The factors between degrees and radians.
#pragma once

#include <numbers>

namespace quorvel {

inline constexpr double DEG_TO_RAD = std::numbers::pi / 180.0;
inline constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;

}  // namespace quorvel

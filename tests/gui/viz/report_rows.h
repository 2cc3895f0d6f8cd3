// Reading the diagnostics report in tests: the value of a row by its label.
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace quorvel::testing {

// The value of the report row with this label (the label, blanks, the
// value); nothing when there is no such row.
inline std::optional<std::string> row_value(const std::string& report, const std::string& label) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label + " ", 0) != 0) continue;
    const auto at = line.find_first_not_of(' ', label.size());
    return at == std::string::npos ? std::string() : line.substr(at);
  }
  return std::nullopt;
}

}  // namespace quorvel::testing

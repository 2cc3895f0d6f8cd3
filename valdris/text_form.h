// Printed forms of the values the controller's messages carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::valdris {

// A double as the messages show it: shortest form that reads back the same,
// at least one digit after the point, exponent form below 1e-4 and from 1e16.
std::string number_text(double value);
// A number that came in as a whole number shows without a decimal point.
std::string whole_or_number_text(double value);
std::string optional_list_text(const std::vector<std::optional<double>>& values);
std::string hex_text(std::uint64_t value);
// `value` rounded to `digits` decimals, correctly rounded, ties to even.
double round_to(double value, int digits);
// Replaces every {name} of `text` by its value; a name without value throws.
std::string fill_placeholders(const std::string& text,
                              const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace quorvel::valdris

/*
 * Reads a double from a JSON number or from a text, trimming and sign handling coming before
 * std::from_chars does the parsing.
 */
#include "robot_model/json_number.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::robot_model {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<double> number_in_text(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // from_chars takes no leading '+', so it is removed here; the second test keeps "+-5" from then
  // passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "1.5 mm" is refused.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of double: a negative exponent reads as zero, any
    // other as an infinity, each with the text's sign.
    const bool negative = text.front() == '-';
    const bool tiny = text.find("e-") != std::string_view::npos ||
                      text.find("E-") != std::string_view::npos;
    // from_chars leaves v unset here, so the value is rebuilt: "1e400" gives infinity, "-1e-400"
    // gives -0.0.
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// A JSON true or false is not a number to the library and gives nothing.
std::optional<double> json_number(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return number_in_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace quorvel::robot_model

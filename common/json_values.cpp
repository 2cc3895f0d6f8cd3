#include "common/json_values.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole of text read by from_chars in format; `in_range` tells whether
// the value fits a double. Nothing when text is not wholly a number.
struct Parsed {
  double value = 0;
  bool in_range = true;
};
std::optional<Parsed> parse_whole(std::string_view text, std::chars_format format) {
  if (text.empty()) return std::nullopt;
  Parsed out;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out.value, format);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    out.in_range = false;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return out;
}

// Whether the unsigned decimal digits, which from_chars found beyond the
// range of a double, lie below it (true) or above it.
bool below_range(std::string_view digits) {
  const std::size_t e = digits.find_first_of("eE");
  if (e != std::string_view::npos) return digits.substr(e + 1).starts_with('-');
  return digits.substr(0, digits.find('.')).find_first_not_of('0') == std::string_view::npos;
}

// strtod's reading of a magnitude (no sign) in the C locale: decimal, or
// hexadecimal after "0x"; what leaves the normal range of a double, where
// strtod reports ERANGE, gives nothing.
std::optional<double> c_magnitude(std::string_view body) {
  std::optional<Parsed> parsed;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    const std::string_view hex = body.substr(2);
    if (hex.empty() || !(is_hex_digit(hex[0]) || hex[0] == '.')) return std::nullopt;
    parsed = parse_whole(hex, std::chars_format::hex);
  } else {
    parsed = parse_whole(body, std::chars_format::general);
  }
  if (!parsed || !parsed->in_range) return std::nullopt;
  const double v = parsed->value;
  if (v != 0 && std::fabs(v) < DBL_MIN) return std::nullopt;
  return v;
}

// A finite decimal magnitude (no sign); too small for a double reads as zero.
std::optional<double> finite_magnitude(std::string_view body) {
  const std::optional<Parsed> parsed = parse_whole(body, std::chars_format::general);
  if (!parsed) return std::nullopt;
  if (!parsed->in_range) {
    if (below_range(body)) return 0.0;
    return std::nullopt;
  }
  if (!std::isfinite(parsed->value)) return std::nullopt;
  return parsed->value;
}

}  // namespace

std::optional<double> number_in_text(std::string_view text, NumberPolicy policy) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  const std::optional<double> magnitude =
      policy == NumberPolicy::page ? c_magnitude(text) : finite_magnitude(text);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

std::optional<double> number_of(const nlohmann::ordered_json& value, NumberPolicy policy) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) {
    if (policy == NumberPolicy::settings) return std::nullopt;
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_string()) return number_in_text(value.get_ref<const std::string&>(), policy);
  return std::nullopt;
}

bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return false;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::binary: return !value.get_binary().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !value.empty();
    case nlohmann::ordered_json::value_t::discarded: return false;
  }
  return false;
}

bool truthy_member(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && truthy(*it);
}

}  // namespace quorvel

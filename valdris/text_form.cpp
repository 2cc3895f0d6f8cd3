/*
 * Turns numbers into message text and fills message templates. number_text is the base:
 * whole_or_number_text falls back to it for values that are fractional, very large or not finite,
 * and optional_list_text calls it for each element that is present. The functions share no state,
 * so no order of calls matters.
 */
#include "valdris/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::valdris {

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // Scientific form keeps digits and exponent apart: 1234.5 gives "1.2345e+03", hence digits
  // "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string sign;
  std::string mantissa = sci.substr(0, e_pos);
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
  }
  std::string int_part, frac_part;
  if (exponent < 0) {
    int_part = "0";
    // 0.00123 has exponent -3 and digits "123", so two zeros go in front: "0.00123".
    frac_part = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    // Number of digits before the decimal point. 1500 has digits "15" and point 4, so two zeros
    // are appended.
    const auto point = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= point) {
      int_part = digits + std::string(point - digits.size(), '0');
    } else {
      int_part = digits.substr(0, point);
      frac_part = digits.substr(point);
    }
  }
  if (frac_part.empty()) frac_part = "0";
  return sign + int_part + "." + frac_part;
}

std::string whole_or_number_text(double value) {
  // The 1e15 limit keeps the cast within long long.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  return number_text(value);
}

std::string optional_list_text(const std::vector<std::optional<double>>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i] ? number_text(*values[i]) : "None";
  }
  return out + "]";
}

std::string hex_text(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

std::string fill_placeholders(const std::string& text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const auto open = text.find('{', pos);
    // Without an opening brace, close is npos too, so plain text and an unclosed "{" both end in
    // the copy of the remainder.
    const auto close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out.append(text, pos, std::string::npos);
      return out;
    }
    out.append(text, pos, open - pos);
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::string* found = nullptr;
    for (const auto& [k, v] : values)
      if (k == name) found = &v;
    if (!found) throw std::invalid_argument("no value for placeholder {" + name + "}");
    // The inserted value is not scanned again, so braces inside it stay as they are.
    out += *found;
    pos = close + 1;
  }
}

}  // namespace quorvel::valdris

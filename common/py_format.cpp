/*
 * Turns JSON values, doubles, texts and bytes into Python-style printed text. format_value()
 * starts a recursive walk in append_value(), which appends to one shared string and calls on
 * format_double(), quote_text() and format_byte_list() for the leaves. format_double() takes the
 * shortest digits from to_chars and lays them out again under its own rules for the point and the
 * exponent. The functions keep no state between calls.
 */
#include "common/py_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace quorvel {
namespace {

// Decimal exponent range printed in positional form: 1e-4 <= |x| < 1e16.
constexpr int MIN_POSITIONAL_POINT = -3;
// Both limits are compared with the decimal exponent plus one: 1e-4 has point -3 and is still
// positional, while 1e16 has point 17 and takes the exponent form.
constexpr int MAX_POSITIONAL_POINT = 16;

void append_joined(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
}

// Whether c stands as it is inside a quoted text. Controls, line and
// paragraph separators, blanks other than the space, format characters and
// private-use characters are written as escapes instead.
bool printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Both ends of a range are included.
  static constexpr Range HIDDEN[] = {
      {0x00, 0x1f},     {0x7f, 0xa0},     {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},   {0x70f, 0x70f},   {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},
      {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f},   {0x3000, 0x3000},   {0xe000, 0xf8ff},
      {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const Range& r : HIDDEN) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

// \xNN, \uNNNN or \UNNNNNNNN, whichever is the shortest that holds c.
void append_escape(std::string& out, char32_t c) {
  static constexpr char HEX[] = "0123456789abcdef";
  int width = 8;
  if (c < 0x100) {
    out += "\\x";
    width = 2;
  } else if (c < 0x10000) {
    out += "\\u";
    width = 4;
  } else {
    out += "\\U";
  }
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xf];
}

void append_value(std::string& out, const nlohmann::ordered_json& value, bool nested);

template <typename Range, typename Each>
void append_list(std::string& out, char open, char close, const Range& items, Each each) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
  out += close;
}

// nested changes strings alone: they are quoted inside a list or object and copied bare at the
// top. The recursive calls pass true.
void append_value(std::string& out, const nlohmann::ordered_json& value, bool nested) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: out += "None"; break;
    case value_t::boolean: out += value.get<bool>() ? "True" : "False"; break;
    case value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case, since values above the int64_t maximum would not survive
    // that conversion.
    case value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case value_t::number_float: out += format_double(value.get<double>()); break;
    case value_t::string:
      if (nested) {
        out += quote_text(value.get_ref<const std::string&>());
      } else {
        out += value.get_ref<const std::string&>();
      }
      break;
    case value_t::array:
      append_list(out, '[', ']', value, [&](const auto& item) { append_value(out, item, true); });
      break;
    case value_t::object:
      append_list(out, '{', '}', value.items(), [&](const auto& member) {
        out += quote_text(member.key());
        out += ": ";
        append_value(out, member.value(), true);
      });
      break;
    case value_t::binary: out += format_byte_list(value.get_binary()); break;
  }
}

}  // namespace

std::string format_double(double value) {
  // nan and the infinities must leave first, because the parsing below counts on finding an 'e'.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)dd.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const std::size_t sign = sci.front() == '-' ? 1 : 0;
  // from_chars accepts a minus sign but not a plus, so only '+' is skipped: "e+16" is read from
  // "16", "e-05" from "-05".
  const std::string_view exponent_text = sci.substr(e_pos + (sci[e_pos + 1] == '+' ? 2 : 1));
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The significant digits without the point.
  char digit_buf[20];
  std::size_t digit_count = 0;
  for (std::size_t k = sign; k < e_pos; ++k) {
    // A double needs at most 17 significant digits here, so digit_buf has room to spare.
    if (sci[k] != '.') digit_buf[digit_count++] = sci[k];
  }
  const std::string_view digits(digit_buf, digit_count);

  // The longest text, "-0.000" and 17 digits or "-d." 16 digits "e+308", fits.
  char text[40];
  std::size_t n = 0;
  const auto put = [&](std::string_view part) {
    for (char c : part) text[n++] = c;
  };
  const auto zeros = [&](int count) {
    for (int k = 0; k < count; ++k) text[n++] = '0';
  };
  if (sign) put("-");
  const int count = static_cast<int>(digits.size());
  // The value is 0.<digits> times 10^point.
  const int point = exponent + 1;

  if (point >= MIN_POSITIONAL_POINT && point <= MAX_POSITIONAL_POINT) {
    if (point <= 0) {
      // 0.05 has digits "5" and point -1: "0.", one zero, then "5".
      put("0.");
      zeros(-point);
      put(digits);
    } else if (point >= count) {
      // 180 has digits "18" and point 3: one zero fills up to the point, then ".0" follows. Zero
      // has the digit "0" and point 1, which gives "0.0".
      put(digits);
      zeros(point - count);
      put(".0");
    } else {
      // The point falls among the digits: 12.5 has "125" and point 2, so "12", ".", "5".
      put(digits.substr(0, static_cast<std::size_t>(point)));
      put(".");
      put(digits.substr(static_cast<std::size_t>(point)));
    }
  } else {
    // 1e-05 has digit "1" and point -4, below the limit. With a single digit no point is written,
    // and shown is -5.
    put(digits.substr(0, 1));
    if (count > 1) {
      put(".");
      put(digits.substr(1));
    }
    const int shown = point - 1;
    put(shown < 0 ? "e-" : "e+");
    const int magnitude = std::abs(shown);
    // Pads the exponent to two digits; 100 and above take three.
    if (magnitude < 10) put("0");
    const auto end = std::to_chars(text + n, text + sizeof text, magnitude).ptr;
    // to_chars wrote past n directly, so n has to catch up before the text is cut to length.
    n = static_cast<std::size_t>(end - text);
  }
  return std::string(text, n);
}

std::string format_value(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value, false);
  return out;
}

std::string quote_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote gets single quotes, and its own single quotes are then
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // The loop relies on this call moving i forward even when it yields no code point. start keeps
    // the place where the character began, so its bytes can be copied unchanged.
    const auto code = next_code_point(text, i);
    if (!code) {
      out.append(text, start, i - start);  // not UTF-8: kept byte for byte
    } else if (*code == '\\' || *code == static_cast<char32_t>(quote)) {
      // Only the chosen quote is escaped; the other kind is copied as it stands.
      out += '\\';
      out += static_cast<char>(*code);
    } else if (*code == '\n') {
      out += "\\n";
    } else if (*code == '\r') {
      out += "\\r";
    } else if (*code == '\t') {
      out += "\\t";
    } else if (!printable(*code)) {
      // Newline, carriage return and tab also count as not printable, so their short forms have to
      // be tested before this branch.
      append_escape(out, *code);
    } else {
      out.append(text, start, i - start);
    }
  }
  out += quote;
  return out;
}

std::string format_byte_tuple(std::span<const std::uint8_t> bytes) {
  std::string out = "(";
  append_joined(out, bytes);
  // The trailing comma marks a tuple of one; no bytes at all give "()".
  if (bytes.size() == 1) out += ',';
  out += ')';
  return out;
}

std::string format_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  append_joined(out, bytes);
  out += ']';
  return out;
}

nlohmann::ordered_json whole_as_integer(double value) {
  // nan fails the first test because it equals nothing, and the infinities fail the size limit, so
  // the cast only sees values that fit a long long. 1e15 itself stays a double.
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return static_cast<long long>(value);
  return value;
}

std::string format_hex(std::int64_t value) {
  // Negate in unsigned arithmetic so that the most negative value works too.
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
  // The sign goes before the prefix and the digits come from the magnitude: -255 gives "-0xff".
  std::string out = negative ? "-0x" : "0x";
  out.append(buf, result.ptr);
  return out;
}

}  // namespace quorvel

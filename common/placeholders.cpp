/*
 * Expands a message in one pass from left to right, copying plain runs whole and replacing each
 * field with the printed form of its value. The two-argument form sorts its values into positional
 * or named and hands over to the three-argument one, which checks both kinds before it reads the
 * text. Inserted values go straight to the output and are not scanned again, so braces inside a
 * value stay as they are. A malformed text or a missing value ends the pass with an exception, and
 * the partial output is lost.
 */
#include "common/placeholders.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/py_format.h"

namespace quorvel {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string positional_value(const nlohmann::ordered_json& positional, std::size_t index,
                             const std::string& key) {
  // Null positional values pass check_kind and end here, as does an index past the end.
  if (!positional.is_array() || index >= positional.size()) throw missing_placeholder(key);
  return format_value(positional[index]);
}

std::string named_value(const nlohmann::ordered_json& named, const std::string& key) {
  if (!named.is_object()) throw missing_placeholder(key);
  const auto found = named.find(key);
  if (found == named.end()) throw missing_placeholder(key);
  return format_value(*found);
}

// Where the next c lies from i on; the text's end when there is none.
std::size_t next_brace(std::string_view text, std::size_t i, char c) {
  // i may equal the text's size: the search then covers no bytes and gives the end.
  const void* at = std::memchr(text.data() + i, c, text.size() - i);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : text.size();
}

void check_kind(const nlohmann::ordered_json& values, bool want_array) {
  if (values.is_null() || (want_array ? values.is_array() : values.is_object())) return;
  throw std::invalid_argument(want_array ? "placeholder values: positional values must be a list"
                                         : "placeholder values: named values must be an object");
}

}  // namespace

// The base class is built before key_, so the message reads key before it is moved from. Key "0"
// gives "{} at position 0", key "name" gives "{name}".
missing_placeholder::missing_placeholder(std::string key)
    : placeholder_error("no value for placeholder {" +
                        (all_digits(key) ? "} at position " + key : key + "}")),
      key_(std::move(key)) {}

bool has_braces(std::string_view text) {
  return next_brace(text, 0, '{') != text.size() || next_brace(text, 0, '}') != text.size();
}

std::string fill_placeholders(std::string_view text, const nlohmann::ordered_json& values) {
  static const nlohmann::ordered_json NONE;
  // Whatever is not an array goes in as named, so a bare number or string is refused by
  // check_kind.
  if (values.is_array()) return fill_placeholders(text, values, NONE);
  return fill_placeholders(text, NONE, values);
}

std::string fill_placeholders(std::string_view text, const nlohmann::ordered_json& positional,
                              const nlohmann::ordered_json& named) {
  check_kind(positional, true);
  check_kind(named, false);

  // The first '{' and '}' from i on, once looked for (a brace is never at i
  // where they are used again), so that the text is scanned for each once.
  std::size_t next_open = next_brace(text, 0, '{'), next_close = next_brace(text, 0, '}');
  if (next_open == text.size() && next_close == text.size()) return std::string(text);  // nothing to fill
  std::string out;
  out.reserve(text.size());
  std::size_t next_auto = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw placeholder_error("single '}' in text: " + std::string(text));
    }
    if (c != '{') {
      // The text up to the next brace, as it is.
      if (next_open <= i) next_open = next_brace(text, i, '{');
      // A brace not found is remembered as the text's size, which stays above i, so it is not
      // searched for again.
      if (next_close <= i) next_close = next_brace(text, i, '}');
      const std::size_t brace = std::min(next_open, next_close);
      out.append(text.substr(i, brace - i));
      i = brace;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // Stopping at either brace catches a field opened inside another: "{a{b}" fails at the second
    // '{' instead of taking "a{b" as a name.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') {
      throw placeholder_error("unclosed '{' in text: " + std::string(text));
    }
    const std::string field(text.substr(i + 1, close - i - 1));
    if (field.find_first_of(":!") != std::string::npos) {
      throw placeholder_error("format options are not supported: {" + field + "}");
    }
    if (field.empty()) {
      // Only "{}" moves the counter: "{} {0} {}" with [7, 8] gives "7 7 8".
      out += positional_value(positional, next_auto, std::to_string(next_auto));
      ++next_auto;
    } else if (all_digits(field)) {
      // An index too large for strtoull comes back as its maximum, which lies past the end of the
      // array and so counts as missing.
      out += positional_value(positional, std::strtoull(field.c_str(), nullptr, 10), field);
    } else {
      out += named_value(named, field);
    }
    i = close + 1;
  }
  return out;
}

}  // namespace quorvel

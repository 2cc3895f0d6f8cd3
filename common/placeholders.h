// Filling the placeholders of message texts: "{name}" takes a named value,
// "{}" the next positional value and "{0}" the positional value by index.
// Values are written in their printed form (format_value). "{{" and "}}"
// stand for literal braces.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvel {

// A malformed text: a lone brace, or a field with format options after a colon.
class placeholder_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A placeholder for which no value was given. key() is the name, or the
// position as digits for a positional field.
class missing_placeholder : public placeholder_error {
 public:
  explicit missing_placeholder(std::string key);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// True when text holds a brace (a placeholder, or a brace written twice):
// a text without any, fill_placeholders gives back as it stands.
bool has_braces(std::string_view text);

// values: an object of named values, or an array of positional values.
// Values that no placeholder uses are ignored.
std::string fill_placeholders(std::string_view text, const nlohmann::ordered_json& values);

// Both kinds at once: positional is an array (or null), named an object (or null).
std::string fill_placeholders(std::string_view text, const nlohmann::ordered_json& positional,
                              const nlohmann::ordered_json& named);

}  // namespace quorvel

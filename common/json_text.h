// The JSON texts the system writes: replies on the control port, the
// settings files and the scene files, all with one number printing (the
// shortest form that reads back to the same double, integers without a
// point; see py_format.h).
#pragma once

#include <string>

#include "common/json.h"

namespace quorvel {

struct JsonTextStyle {
  // Below zero: one line, ", " between elements and ": " after keys.
  // Zero or more: every element and member on a line of its own, indented
  // by this many blanks per level, "," ending a line and ": " after keys;
  // empty lists and objects stay "[]" and "{}".
  int indent = -1;
  // Write characters outside ASCII as \uXXXX escapes (lower-case hex,
  // surrogate pairs above U+FFFF); otherwise as UTF-8, unchanged.
  bool ascii_only = true;
  // Zero or more: round every double to this many places first (round_to)
  // and write a zero result as 0.0, never -0.0. Integers stay as they are.
  int round_digits = -1;
  // Write the members of every object in the byte order of their names
  // (for UTF-8, code point order) instead of their order in the value.
  bool sort_keys = false;
};

// Reply bodies of the control port: one line, ASCII only, numbers unrounded.
inline constexpr JsonTextStyle REPLY_TEXT_STYLE{-1, true, -1};
// Settings files: indent 2, UTF-8 unescaped.
inline constexpr JsonTextStyle SETTINGS_TEXT_STYLE{2, false, -1};
// Scene documents: indent 2, UTF-8 unescaped, doubles rounded to 3 places.
inline constexpr JsonTextStyle SCENE_TEXT_STYLE{2, false, 3};

// The JSON text of value in the given style, with no trailing line break.
// Non-finite doubles are written NaN, Infinity and -Infinity (the usual
// extension of JSON for them). A text that is not valid UTF-8 throws
// std::invalid_argument.
std::string write_json(const nlohmann::ordered_json& value, const JsonTextStyle& style = REPLY_TEXT_STYLE);

}  // namespace quorvel

// The readers of a single JSON value that every layer shares: the number a
// page, document or settings value stands for, and a value's truth the way
// Python tests it.
//
// Units: none; a number comes back as written. Threads: pure functions, safe
// from any thread; the C locale plays no part ("3.5" reads the same whatever
// LC_NUMERIC says). Ownership: nothing is kept. Errors: nothing here throws;
// a value that does not read gives nothing.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace quorvel {

// How a value is read as a number, where the callers' rules differ. In every
// policy a JSON number comes back as it is (the JSON reader never makes a
// non-finite one; only values built in memory can hold one), a text may have
// blanks (space, tab, CR, LF, VT, FF) around it and one leading '+', and
// null, arrays and objects give nothing.
enum class NumberPolicy {
  // The page bridge's values: a text reads as C's strtod reads it in the C
  // locale, decimal or hexadecimal ("0x10" is 16), "nan" and "inf" as they
  // are; a text whose value lies outside the normal range of a double
  // ("1e400", "1e-310", "1e-400") gives nothing. Booleans are 1 and 0.
  page,
  // Documents and the kinematics jobs' page values: a text holds a finite
  // decimal number ("0x10", "nan", "inf" and "1e400" give nothing); one too
  // small for a double reads as a zero of its sign ("1e-400" is 0).
  // Booleans are 1 and 0.
  document,
  // Settings files and the robot model's tool state: the texts of
  // `document`, but a boolean is not a number.
  settings,
};

// The number a text holds under policy (booleans do not arise); nothing when
// the whole text, blanks aside, is not one.
std::optional<double> number_in_text(std::string_view text, NumberPolicy policy);

// The number a JSON value stands for under policy; nothing when it stands
// for none.
std::optional<double> number_of(const nlohmann::ordered_json& value, NumberPolicy policy);

// Python's truth of a value: null, false, zero, "", [] and {} are false (and
// empty binary data); every other value is true.
bool truthy(const nlohmann::ordered_json& value);
// The truth of member `key` of object; false when object is not an object
// or has no such member.
bool truthy_member(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace quorvel

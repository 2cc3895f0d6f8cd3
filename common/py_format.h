// Plain text form of printed values: how numbers, lists, texts and absent
// values appear when they fill a message or log line.
//
//   whole number stored as an integer   7            (no decimal point)
//   any other number                    180.0  0.1  1e-05  1e+16  nan  inf  -0.0
//   list                                [180, 90, 83]
//   text at the top level               as it stands
//   text inside a list or object        'abc'
//   object                              {'a': 1, 'b': [1, 2]}
//   true / false / null                 True / False / None
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvel {

// Shortest decimal text that reads back to the same double, written the way
// the rest of the system expects: at least one digit after the point, the
// exponent form below 1e-4 and from 1e16 up (two exponent digits at least,
// always signed), "nan", "inf", "-inf", "-0.0".
std::string format_double(double value);

// The printed form of a JSON value (see the table at the top of this file).
std::string format_value(const nlohmann::ordered_json& value);

// A number as a value to print or store: a whole number (below 1e15 in
// size) as a JSON integer, so it reads "177" rather than "177.0"; any other
// number, nan and the infinities as the double. -0.0 becomes 0.
nlohmann::ordered_json whole_as_integer(double value);

// A text in the quoted form used inside printed lists: single quotes unless
// the text holds a single quote and no double quote; backslashes and the
// chosen quote escaped, \n \r \t, and other invisible characters (controls,
// separators, blanks other than the space) as \xNN, \uNNNN or \UNNNNNNNN.
std::string quote_text(std::string_view text);

// A fixed byte payload as a tuple: "(173, 1, 0, 107)"; one byte is "(5,)".
std::string format_byte_tuple(std::span<const std::uint8_t> bytes);

// A byte payload as a list: "[253, 1, 107]".
std::string format_byte_list(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal with a "0x" prefix: 256 -> "0x100", -1 -> "-0x1".
std::string format_hex(std::int64_t value);

}  // namespace quorvel

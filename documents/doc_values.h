// The small pieces every document module shares: what counts as a number
// in a document, range tests that no value outside the range can pass
// (NaN and the infinities included), values shown as received in error
// texts, JSON reading with a nesting cap, the creation time stamp and a
// floor that keeps exact multiples.
//
// Pure functions on JSON values; safe from any thread; nothing here throws
// except where a function says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvel::documents {

using Json = nlohmann::ordered_json;

// A validator's answer: nothing when valid, else the first error text.
using Problem = std::optional<std::string>;

// A document read from text: the document, or the reason there is none.
struct Loaded {
  std::optional<Json> document;
  std::string error;  // empty when document is set

  explicit operator bool() const { return document.has_value(); }
};

// Deepest nesting of arrays and objects a document read from text may have.
// Every document of this system is a few levels deep; the cap keeps the
// recursive walks over carried-through members far from any stack limit.
inline constexpr int MAX_JSON_DEPTH = 256;

// The member `key` of obj, or nullptr when obj is not an object or lacks it.
const Json* member(const Json& obj, std::string_view key);

// True when v is absent (nullptr) or JSON null.
inline bool absent_or_null(const Json* v) { return v == nullptr || v->is_null(); }

// A JSON number that is not a boolean.
inline bool is_number(const Json* v) { return v != nullptr && v->is_number(); }
// A JSON number or a boolean (true as 1, false as 0).
inline bool is_number_or_bool(const Json* v) { return v != nullptr && (v->is_number() || v->is_boolean()); }
// The value of a number or boolean as a double.
double as_double(const Json& v);

// Range tests: v is a number (booleans excluded unless with_bool), finite,
// and lo <= v <= hi, lo <= v, or lo < v.
bool in_range(const Json* v, double lo, double hi, bool with_bool = false);
bool at_least(const Json* v, double lo, bool with_bool = false);
bool above(const Json* v, double lo, bool with_bool = false);

// True when v is the text `text`.
bool is_text(const Json* v, std::string_view text);

// A value as received, for error texts: its printed form (format_value), a
// text as it stands, "None" when absent.
std::string shown(const Json* v);
// A value in the printed form of an element of a list: a text in single
// quotes (quote_text), anything else as shown().
std::string quoted(const Json* v);
// A bound that is a whole number, without a point: 340.0 -> "340".
std::string whole(double bound);

// The opening rules of a document: it is an object ("not a JSON object"),
// its `format` is the text format ("unknown format: {format}") and its
// `version` a number equal to version ("unsupported version: {version}").
Problem check_document_header(const Json& doc, std::string_view format, int version);

// The joint-list rule of targets, poses and waypoints: joints is an array of
// exactly six values (else list_error); joint by joint, k from 1, the value
// is a number ("{word} {k} is not a number") within its row of JOINT_RANGES
// ("{word} {k} = {value} out of range [{lo}, {hi}]"). with_bool lets
// booleans count as numbers.
Problem check_joints(const Json* joints, std::string_view list_error, std::string_view word, bool with_bool);

// Parses text as JSON. A syntax fault, or nesting deeper than
// MAX_JSON_DEPTH, gives "JSON parse error: " and the reader's description
// of the fault with its position.
Loaded parse_json(std::string_view text);

// The local time now as "%Y-%m-%dT%H:%M:%S".
std::string local_timestamp();

// The floor of x, except that an x within a relative 1e-9 below a whole
// number counts as that whole number: a count that is whole in exact
// arithmetic but lands a few ulps below it in floating point (119 x 0.04 /
// 0.02 = 237.99999999999997) keeps its last unit.
double whole_floor(double x);

}  // namespace quorvel::documents

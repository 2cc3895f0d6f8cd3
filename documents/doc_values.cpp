/*
 * Reads and checks JSON values for the document modules. member yields a pointer or nullptr, and
 * the tests take that pointer directly, so an absent member fails a test without a branch of its
 * own. The range tests go through number_of, which gives nothing for a value that is not finite.
 * The check functions return the first problem found as a text, and parse_json turns the reader's
 * faults into texts too.
 */
#include "documents/doc_values.h"

#include <cmath>
#include <ctime>
#include <string>

#include "arm/arm_description.h"
#include "common/json_read.h"
#include "common/py_format.h"
#include "foundation/fd_io.h"

namespace quorvel::documents {
namespace {

std::optional<double> number_of(const Json* v, bool with_bool) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number() || (with_bool && v->is_boolean())) {
    const double d = as_double(*v);
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into obj and stays good only while obj is not changed: ordered_json keeps its
// members in a vector, so adding one may move the rest. A member set to null gives a pointer, not
// nullptr.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

double as_double(const Json& v) {
  // get<double> throws for a JSON boolean, so the conversion is made by hand.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

bool in_range(const Json* v, double lo, double hi, bool with_bool) {
  const auto d = number_of(v, with_bool);
  return d && *d >= lo && *d <= hi;
}

bool at_least(const Json* v, double lo, bool with_bool) {
  const auto d = number_of(v, with_bool);
  return d && *d >= lo;
}

bool above(const Json* v, double lo, bool with_bool) {
  const auto d = number_of(v, with_bool);
  return d && *d > lo;
}

bool is_text(const Json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

std::string shown(const Json* v) { return v == nullptr ? "None" : format_value(*v); }

std::string quoted(const Json* v) {
  if (v != nullptr && v->is_string()) return quote_text(v->get_ref<const std::string&>());
  return shown(v);
}

std::string whole(double bound) { return std::to_string(static_cast<long long>(bound)); }

Problem check_document_header(const Json& doc, std::string_view format, int version) {
  if (!doc.is_object()) return "not a JSON object";
  const Json* f = member(doc, "format");
  if (!is_text(f, format)) return "unknown format: " + shown(f);
  const Json* v = member(doc, "version");
  // is_number comes first because as_double must not see an absent value or a text. The comparison
  // is by value, so 1.0 passes for version 1.
  if (!is_number(v) || as_double(*v) != version) return "unsupported version: " + shown(v);
  return std::nullopt;
}

Problem check_joints(const Json* joints, std::string_view list_error, std::string_view word, bool with_bool) {
  if (joints == nullptr || !joints->is_array() || joints->size() != arm::JOINT_COUNT) {
    return std::string(list_error);
  }
  for (std::size_t k = 0; k < arm::JOINT_COUNT; ++k) {
    const Json* v = &(*joints)[k];
    const std::string name = std::string(word) + " " + std::to_string(k + 1);
    if (!(with_bool ? is_number_or_bool(v) : is_number(v))) return name + " is not a number";
    const arm::JointRange range = arm::JOINT_RANGES[k];
    if (!in_range(v, range.low, range.high, with_bool)) {
      return name + " = " + shown(v) + " out of range [" + whole(range.low) + ", " + whole(range.high) + "]";
    }
  }
  return std::nullopt;
}

Loaded parse_json(std::string_view text) {
  Loaded out;
  JsonParse parsed = parse_json_capped(text, MAX_JSON_DEPTH);
  switch (parsed.fault) {
    case JsonParse::Fault::none: out.document = std::move(parsed.value); break;
    case JsonParse::Fault::too_deep:
      out.error = "JSON parse error: nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      break;
    case JsonParse::Fault::syntax: out.error = "JSON parse error: " + parsed.error; break;
    case JsonParse::Fault::too_large: out.error = "JSON parse error: too large"; break;  // no memory cap here
  }
  return out;
}

std::string local_timestamp() { return local_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S"); }

double whole_floor(double x) {
  const double below = std::floor(x);
  const double next = below + 1.0;
  // 237.99999999999997 lies about 3e-14 below 238, inside the tolerance of about 2.4e-7, and gives
  // 238; 237.9 gives 237. The tolerance grows with x and reaches 1 at 1e9, so the rule suits
  // counts far below that.
  if (next - x <= 1e-9 * std::fmax(1.0, std::fabs(x))) return next;
  return below;
}

}  // namespace quorvel::documents

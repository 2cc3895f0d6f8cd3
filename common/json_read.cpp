#include "common/json_read.h"

namespace quorvel {
namespace {

// Thrown by the parse callback to stop at the first level beyond the cap.
struct TooDeep {};

}  // namespace

JsonParse parse_json_capped(std::string_view text, int max_depth) {
  using Json = nlohmann::ordered_json;
  JsonParse out;
  try {
    out.value = Json::parse(text.begin(), text.end(), [max_depth](int depth, Json::parse_event_t, Json&) {
      if (depth > max_depth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    out.fault = JsonParse::Fault::too_deep;
  } catch (const Json::exception& e) {  // syntax faults and numbers beyond a double
    out.fault = JsonParse::Fault::syntax;
    out.error = e.what();
  }
  return out;
}

}  // namespace quorvel

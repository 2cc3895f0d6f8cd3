// Fuzz target: the point strings of a teach recording. The input is a JSON
// value standing for a recording's "points" (when it parses as JSON) or one
// point string per line. Decoding gives rows of finite numbers or an error
// text; rows written as point strings decode to rows that write the same
// strings; a recording of rows that validates plays back and prechecks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/fuzz_support.h"
#include "common/json_read.h"
#include "documents/teach_model.h"

using namespace quorvel::documents;
using quorvel::fuzz::expect;

namespace {

Json points_of(std::string_view text) {
  if (quorvel::JsonParse parsed = quorvel::parse_json_capped(text)) return std::move(parsed.value);
  Json lines = Json::array();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(std::string(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json points = points_of(quorvel::fuzz::input_text(data, size));
  const teach_model::Decoded decoded = teach_model::decode_points(points);
  if (!decoded) {
    expect(!decoded.error->empty(), "refused points say why");
    return 0;
  }
  for (const teach_model::Row& row : decoded.rows) {
    for (double v : row) expect(std::isfinite(v), "decoded points are finite");
  }
  const std::vector<std::string> written = teach_model::encode_points(decoded.rows);
  const teach_model::Decoded again =
      teach_model::decode_points(teach_model::encode_points_json(decoded.rows));
  expect(static_cast<bool>(again), "written points decode");
  expect(teach_model::encode_points(again.rows) == written, "written points decode to the same points");

  const teach_model::Rows clamped = teach_model::clamp_to_limits(decoded.rows);
  const Json recording = {{"name", "fuzz"},
                          {"hz", 50},
                          {"speed", 1.0},
                          {"sync_real", false},
                          {"points", teach_model::encode_points_json(clamped)}};
  if (teach_model::validate_teach(recording)) return 0;
  const teach_model::Playback play = teach_model::playback(clamped);
  expect(play.points.size() == play.rows.size(), "one trajectory point per played row");
  (void)teach_model::precheck(play.rows, play.speeds);
  (void)teach_model::max_safe_speed(clamped);
  return 0;
}

// Fuzz target: the Range header of a request to the asset server. The input
// is the file's size in decimal, a line break, then the header's value. The
// server parses the value and plans the reply from it: what parses prints
// back to the same ranges, and the plan never sends a byte outside the
// file, never sends a byte twice, has at most MAX_PARTS parts, and is 416
// only when no range lies in the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/fuzz_support.h"
#include "workspace/byte_ranges.h"

using namespace quorvel::workspace;
using quorvel::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::input_text(data, size);
  const std::size_t line = input.find('\n');
  if (line == std::string_view::npos || line == 0 || line > 12) return 0;
  std::uint64_t file_size = 0;
  for (char c : input.substr(0, line)) {
    if (c < '0' || c > '9') return 0;
    file_size = file_size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::optional<std::vector<RangeSpec>> parsed = parse_range_header(input.substr(line + 1));
  if (!parsed) return 0;
  const std::vector<RangeSpec>& specs = *parsed;
  std::string printed = "bytes=";
  for (const RangeSpec& r : specs) {
    if (printed.size() > 6) printed += ',';
    if (r.first >= 0) printed += std::to_string(r.first);
    printed += '-';
    if (r.last >= 0) printed += std::to_string(r.last);
  }
  const auto again = parse_range_header(printed);
  expect(again && again->size() == specs.size(), "a parsed set prints back to the same ranges");
  for (std::size_t i = 0; i < specs.size(); ++i) {
    expect((*again)[i].first == specs[i].first && (*again)[i].last == specs[i].last,
           "a parsed set prints back to the same ranges");
  }
  const RangePlan plan = plan_ranges(specs, file_size);

  expect(plan.parts.size() <= MAX_PARTS, "at most MAX_PARTS parts");
  expect((plan.reply == RangePlan::Reply::partial) == !plan.parts.empty(), "only a partial reply has parts");
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const ByteRange& b = plan.parts[i];
    expect(b.first <= b.last && b.last < file_size, "every part lies in the file");
    bytes += b.last - b.first + 1;
    for (std::size_t k = 0; k < i; ++k) {
      expect(plan.parts[k].last < b.first || b.last < plan.parts[k].first, "no byte is sent twice");
    }
  }
  expect(bytes <= file_size, "no more bytes than the file holds");
  bool any_in_file = false;
  for (const RangeSpec& r : specs) {
    any_in_file = any_in_file || (r.first < 0 ? r.last > 0 && file_size > 0
                                              : static_cast<std::uint64_t>(r.first) < file_size);
  }
  expect((plan.reply == RangePlan::Reply::unsatisfiable) == (!specs.empty() && !any_in_file),
         "416 exactly when no range lies in the file");
  return 0;
}

/*
 * Takes a Range header's text to the pieces of a reply in three steps: parse_range_header reads it
 * into specs, plan_ranges settles these against the file's size, and reply_body lays out the
 * chosen parts. A -1 for a number left out passes from the parser to in_file, which turns it into
 * real offsets. From there on both ends of a part are included and first never exceeds last.
 */
#include "workspace/byte_ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace quorvel::workspace {
namespace {

// The bytes of the file a range names, or nothing when it names none.
std::optional<ByteRange> in_file(const RangeSpec& r, std::uint64_t size) {
  // An empty file has no last byte, and size - 1 below would wrap round.
  if (size == 0) return std::nullopt;
  if (r.first < 0) {
    if (r.last <= 0) return std::nullopt;
    // A suffix longer than the file means all of it: "-500" of 200 bytes gives 0 to 199.
    const auto n = std::min(static_cast<std::uint64_t>(r.last), size);
    return ByteRange{size - n, size - 1};
  }
  const auto first = static_cast<std::uint64_t>(r.first);
  if (first >= size || (r.last >= 0 && r.last < r.first)) return std::nullopt;
  const std::uint64_t last = r.last < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(r.last), size - 1);
  return ByteRange{first, last};
}

// True when `next` overlaps `before`, begins before it or lies within
// GAP_BYTES after its end.
bool close_after(const ByteRange& before, const ByteRange& next) {
  // The first test also keeps the unsigned subtraction from wrapping. After a range ending at 99,
  // one beginning at 179 is close (80), one at 180 is not.
  return next.first <= before.last || next.first - before.last <= GAP_BYTES;
}

// A decimal number of digits at `at` (none: -1); false past 2^63 - 1.
bool number_at(std::string_view text, std::size_t& at, std::int64_t& out) {
  out = -1;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    if (out < 0) out = 0;
    // Tested before the multiplication, so the signed value never overflows.
    if (out > (max - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<std::vector<RangeSpec>> parse_range_header(std::string_view value) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return std::nullopt;
  std::vector<RangeSpec> out;
  std::size_t at = unit.size();
  for (;;) {
    if (!out.empty()) {
      while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    }
    RangeSpec r;
    if (!number_at(value, at, r.first) || at == value.size() || value[at] != '-') return std::nullopt;
    ++at;
    if (!number_at(value, at, r.last)) return std::nullopt;
    // A lone "-" fails here, but "-0" passes and is dropped later by in_file, so on its own it
    // leads to unsatisfiable.
    if ((r.first < 0 && r.last < 0) || (r.first >= 0 && r.last >= 0 && r.first > r.last)) return std::nullopt;
    out.push_back(r);
    // The end counts only straight after a range, so a trailing comma goes round again and is
    // refused.
    if (at == value.size()) return out;
    if (value[at] != ',') return std::nullopt;
    ++at;
  }
}

RangePlan plan_ranges(std::span<const RangeSpec> ranges, std::uint64_t file_size) {
  RangePlan plan;
  if (ranges.empty()) return plan;
  for (const RangeSpec& r : ranges) {
    if (const auto b = in_file(r, file_size)) plan.parts.push_back(*b);
  }
  if (plan.parts.empty()) {
    plan.reply = RangePlan::Reply::unsatisfiable;
    return plan;
  }
  plan.reply = RangePlan::Reply::partial;
  bool as_asked = plan.parts.size() <= MAX_PARTS;
  // Comparing neighbours is enough: when none is close, the whole set ascends without overlap.
  for (std::size_t i = 1; as_asked && i < plan.parts.size(); ++i) {
    as_asked = !close_after(plan.parts[i - 1], plan.parts[i]);
  }
  if (as_asked) return plan;
  std::sort(plan.parts.begin(), plan.parts.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged{plan.parts.front()};
  for (std::size_t i = 1; i < plan.parts.size(); ++i) {
    ByteRange& last = merged.back();
    if (close_after(last, plan.parts[i])) {
      // A range may end inside the one before: 0-999 followed by 100-199 must keep 999.
      last.last = std::max(last.last, plan.parts[i].last);
    } else {
      merged.push_back(plan.parts[i]);
    }
  }
  if (merged.size() > MAX_PARTS) return RangePlan{};
  plan.parts = std::move(merged);
  return plan;
}

std::string content_range(const ByteRange& part, std::uint64_t file_size) {
  return "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
         std::to_string(file_size);
}

std::vector<BodyPiece> reply_body(std::span<const ByteRange> parts, std::uint64_t file_size,
                                  std::string_view content_type, std::string_view boundary) {
  std::vector<BodyPiece> out;
  if (parts.size() == 1) {
    out.push_back({true, parts.front(), {}});
    return out;
  }
  std::string head;
  for (const ByteRange& part : parts) {
    head += "--" + std::string(boundary) + "\r\nContent-Type: " + std::string(content_type) +
            "\r\nContent-Range: " + content_range(part, file_size) + "\r\n\r\n";
    out.push_back({false, {}, std::move(head)});
    out.push_back({true, part, {}});
    // The line break before a boundary belongs to the boundary, not to the file's bytes, so every
    // boundary but the first starts with one.
    head = "\r\n";
  }
  out.push_back({false, {}, head + "--" + std::string(boundary) + "--\r\n"});
  return out;
}

}  // namespace quorvel::workspace

/*
 * Decides which text keys and which box answer a graphics failure, and formats the report's rows.
 * The caller carries out probe_fail_step's choice first, then hands the outcome to probe_fail_plan
 * as `saved` or `fails`. Both test the system and mode alike, so the plan matches the step taken.
 */
#include "workspace/gl_failure.h"

#include <cstdint>

namespace quorvel::workspace {

ProbeFailStep probe_fail_step(bool mac, std::string_view startup_mode) {
  return !mac && startup_mode == "auto" ? ProbeFailStep::save_software : ProbeFailStep::count_failure;
}

ProbeFailPlan probe_fail_plan(bool mac, std::string_view startup_mode, bool saved, int fails, int max_fails) {
  // The box still shows at the limit itself: with max_fails 3 the third failure warns and the
  // fourth gets none.
  if (mac) return {"gl_err_body_mac", fails <= max_fails ? GlBox::warning : GlBox::none};
  if (startup_mode == "auto")
    return saved ? ProbeFailPlan{"gl_err_body_switch", GlBox::restart_question}
                 : ProbeFailPlan{"gl_err_body_switch_nosave", GlBox::warning};
  return {"gl_err_body_stuck", fails <= max_fails ? GlBox::warning : GlBox::none};
}

LoadFailKeys load_fail_keys(std::string_view kind) {
  if (kind == "load") return {"log_viz_page_load_failed", "viz_fail_title_load", "viz_fail_body_load"};
  if (kind == "render-process")
    return {"log_viz_render_process_gone", "viz_fail_title_rp", "viz_fail_body_rp"};
  return {"log_viz_probe_timeout", "viz_fail_title_timeout", "viz_fail_body_timeout"};
}

namespace {

// Code points of a UTF-8 text, and whether each is wide (CJK and full-width).
std::vector<std::pair<std::uint32_t, bool>> code_points(std::string_view s) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the lead byte's payload bits: E4 BD A0 starts as 4 and ends as 0x4F60, which is wide.
    std::uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    // The bound on i + k stops a sequence cut off at the text's end from reading past it.
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6);
    out.emplace_back(cp, wide);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string pad(std::string_view label, std::size_t width, bool wide_counts_two) {
  std::size_t cols = 0;
  for (const auto& [cp, wide] : code_points(label)) cols += wide && wide_counts_two ? 2 : 1;
  std::string out(label);
  // A longer label is kept whole. Two wide characters counted as two take 4 columns, so width 21
  // adds 17 spaces.
  if (cols < width) out.append(width - cols, ' ');
  return out;
}

}  // namespace

std::string report_row(std::string_view label, std::string_view value) {
  return pad(label, 22, false) + " " + std::string(value);
}

std::string gl_probe_row(std::string_view label, std::string_view value) {
  return pad(label, 21, true) + " " + std::string(value);
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty string is found at every position, so the loop below would never end.
    if (s.empty()) continue;
    // The search resumes after the three asterisks, so a secret such as "*" is not found again in
    // its own replacement.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  }
  return text;
}

}  // namespace quorvel::workspace

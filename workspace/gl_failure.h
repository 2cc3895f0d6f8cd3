// The window's answer to how the 3-D page came up, as plain decisions: what
// a failed graphics probe does per system and start-up render mode, which
// texts a failure before the probe uses, and the diagnostics report's text.
// The Qt side (gui/viz/viz_graphics.h) carries the decisions out.
//
// Threads: any; pure. Ownership: values. Errors: none thrown.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::workspace {

// What a failed probe does first: save "software" as the next mode (any
// system but macOS, start-up mode "auto") or count the failure.
enum class ProbeFailStep { save_software, count_failure };
ProbeFailStep probe_fail_step(bool mac, std::string_view startup_mode);

enum class GlBox { none, warning, restart_question };
struct ProbeFailPlan {
  std::string body_key;  // the text under the title, with {mode} filled in by the caller
  GlBox box = GlBox::none;
};
// After the first step: `saved` is the save's result, `fails` the count
// note_probe_fail returned (unused for the other step).
ProbeFailPlan probe_fail_plan(bool mac, std::string_view startup_mode, bool saved, int fails, int max_fails);

// The texts of a failure before the probe, by kind ("load", "render-process",
// anything else a time-out).
struct LoadFailKeys {
  std::string log, title, body;
};
LoadFailKeys load_fail_keys(std::string_view kind);

// One row of the report: label padded to 22 characters, a space, the value.
std::string report_row(std::string_view label, std::string_view value);
// A GL probe row: label padded to 21 display columns (a wide character
// counts as two), then the value.
std::string gl_probe_row(std::string_view label, std::string_view value);

// Replaces every occurrence of each non-empty secret by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace quorvel::workspace

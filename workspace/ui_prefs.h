// The 3-D page's layout choices kept between runs (folded panels, folded
// entries, the teach timeline, one display switch) in viz_ui_prefs.json in
// the data directory.
//
// Threads: any; calls on one file are not serialised. Ownership: values.
// Errors: clean_prefs and load_prefs never fail (any content cleans to a
// valid object; a missing, unreadable or broken file, one nested too deeply
// included, reads as the default); save_prefs reports a failed write in its
// result.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace quorvel::workspace::ui_prefs {

inline constexpr std::array<std::string_view, 3> SECTION_KEYS = {"targets", "motions", "teaches"};
inline constexpr std::array<std::string_view, 2> ITEM_KEYS = {"motions", "teaches"};
inline constexpr std::size_t MAX_ITEMS = 200;
inline constexpr std::size_t MAX_NAME = 64;  // characters (code points)

// viz_ui_prefs.json in the data directory.
std::filesystem::path PREFS_FILE();

nlohmann::ordered_json default_prefs();
// The default with every valid field of `data` taken over (see the header).
nlohmann::ordered_json clean_prefs(const nlohmann::ordered_json& data);

nlohmann::ordered_json load_prefs(const std::filesystem::path& file = PREFS_FILE());
// (true, "") after writing the cleaned data in place; (false, error) else.
std::pair<bool, std::string> save_prefs(const nlohmann::ordered_json& data,
                                        const std::filesystem::path& file = PREFS_FILE());

}  // namespace quorvel::workspace::ui_prefs

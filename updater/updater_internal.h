// Small helpers the updater's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

#include "updater/http_seam.h"

namespace quorvel::updater {

// The first n characters (code points) of text.
std::string cut_chars(std::string_view text, std::size_t n);

// ASCII lower case.
std::string ascii_lower(std::string text);

// Blanks (and line ends) removed at both ends.
std::string trimmed(std::string_view text);

// A whole number as the state file and the service write it: integers, the
// whole part of finite numbers, and texts of digits (blanks around them and a
// sign allowed); nothing for anything else.
std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value);

// The cloud link's HTTP routine.
HttpFn default_http();

// The signed-in cloud user's id, 0 when not signed in or unreadable.
std::int64_t default_cloud_uid();

}  // namespace quorvel::updater

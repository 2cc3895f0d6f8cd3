// Reading whole files without exceptions: any file's bytes, and a settings
// file of the data directory as JSON for every reader whose rule is "a file
// that cannot be used gives the defaults".
//
// Threads: no state; any thread. Ownership: what is returned is the
// caller's. Errors: none escape; every problem reads as nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace quorvel {

// The file's bytes, or nothing when it is missing or cannot be read (a
// folder in its place, a read error, no permission); errno then holds the
// reason the failed open or read gave.
std::optional<std::string> read_file_bytes(const std::filesystem::path& file) noexcept;

// The file's JSON document (any JSON value, the caller checks its shape), or
// nothing when read_file_bytes gives nothing or the text is not JSON or is
// nested deeper than MAX_JSON_DEPTH (common/json_read.h).
std::optional<nlohmann::ordered_json> read_settings_json(const std::filesystem::path& file) noexcept;

}  // namespace quorvel

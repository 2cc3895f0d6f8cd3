// Whole-file replacement that a crash cannot leave half done: the bytes go
// to a temporary file beside the target, are forced to disk, and the
// temporary file is then renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel {

// Throws std::filesystem::filesystem_error naming `path` on any failure; the
// previous content of `path` is then untouched and no temporary file stays.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvel

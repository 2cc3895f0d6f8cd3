// Whole-file replacement that a crash cannot leave half done: the bytes go
// to a temporary file beside the target ("<name>.tmp<pid>_<n>"), are forced
// to disk, the temporary file is renamed over the target and the folder is
// forced to disk too, so that after a power loss the target holds the old or
// the new content. Temporary files of the same target that writers killed
// mid-write left behind (their process no longer runs) are removed first.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel {

// The file is created with the permission bits `mode` (narrowed by the
// process's umask) before any byte is written, so a secret never lies in a
// file others may read; a file replaced this way takes the new bits. The
// bits are ignored on Windows.
//
// Throws std::filesystem::filesystem_error naming `path` on any failure; the
// previous content of `path` is then untouched and no temporary file stays.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace quorvel

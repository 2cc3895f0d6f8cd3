// The one rule for a file named by outside input inside a folder: the asset
// server's request paths and the tool descriptions' mesh paths both go
// through it.
//
// A relative path names a file inside a root when the root joined with it
// stays under the root both as written (after "." and ".." are folded) and
// in reality (after every link is followed), and the real path is a regular
// file. An absolute path, or one whose ".." steps climb out, is outside even
// when nothing exists there; one that climbs out and back in again is inside.
//
// Units: none. Threads: reads the file system only; any thread. Ownership:
// values only. Errors: none is thrown; the outcome says why a path is
// refused.
#pragma once

#include <filesystem>

namespace quorvel {

struct ContainedFile {
  enum class Status {
    found,        // `real` is a regular file under the root's real path
    missing,      // nothing there (or the root itself is missing)
    outside,      // the path leaves the root, as written or through a link
    not_regular,  // a directory, device, pipe or socket
  };
  Status status = Status::missing;
  std::filesystem::path real;  // set when found
};

ContainedFile contained_file(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace quorvel

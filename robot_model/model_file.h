// Reading one robot model file (a URDF or an STL mesh) from the asset
// folder, where a person may put a tool of their own: only a regular file is
// read (a device or a pipe never is), and only up to a cap, checked against
// its size first and again while reading, so that a file that grows or lies
// about its size stops at the cap too.
//
// Units: bytes. Threads: a free function without state; any thread.
// Ownership: the bytes are the caller's. Errors: none is thrown but
// std::bad_alloc; the status says why nothing was read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::robot_model {

struct ModelFileRead {
  enum class Status {
    ok,           // `bytes` holds the whole file
    missing,      // nothing there
    not_regular,  // a directory, device, pipe or socket
    too_large,    // more than the cap, by its size or while reading
    cannot_open,
    cannot_read,
  };
  Status status = Status::missing;
  std::string bytes;
};

ModelFileRead read_model_file(const std::filesystem::path& file, std::uintmax_t max_bytes);

}  // namespace quorvel::robot_model

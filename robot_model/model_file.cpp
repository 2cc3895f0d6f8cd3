/*
 * Reads one file into memory through a row of checks, setting the status before each to what a
 * return there would mean, so `ok` needs a complete read.
 */
#include "robot_model/model_file.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::robot_model {

ModelFileRead read_model_file(const fs::path& file, std::uintmax_t max_bytes) {
  using Status = ModelFileRead::Status;
  ModelFileRead out;
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return out;
  out.status = Status::not_regular;
  if (!fs::is_regular_file(status)) return out;
  out.status = Status::too_large;
  const std::uintmax_t size = fs::file_size(file, ec);
  // A failed size query refuses nothing here; the read loop still enforces the cap.
  if (!ec && size > max_bytes) return out;
  out.status = Status::cannot_open;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  out.status = Status::too_large;
  if (!ec) out.bytes.reserve(static_cast<std::size_t>(size));  // one buffer, not doubled copies
  char chunk[1 << 16];
  // The last, short chunk makes read() fail but leaves gcount() above 0, so it is still appended.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (out.bytes.size() > max_bytes) {
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      return out;
    }
  }
  // Plain end of file does not set badbit.
  if (in.bad()) {
    out.bytes.clear();
    out.status = Status::cannot_read;
    return out;
  }
  out.status = Status::ok;
  return out;
}

}  // namespace quorvel::robot_model

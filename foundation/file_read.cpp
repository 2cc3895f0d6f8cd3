#include "foundation/file_read.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "common/json_read.h"

namespace quorvel {

std::optional<std::string> read_file_bytes(const std::filesystem::path& file) noexcept {
  std::ifstream in;
  try {
    in.open(file, std::ios::binary);
    if (!in) return std::nullopt;
    // A read error (a folder opens but cannot be read) throws
    // std::ios_base::failure out of the stream buffer.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {  // the read's failure, no memory
    return std::nullopt;
  }
}

std::optional<nlohmann::ordered_json> read_settings_json(const std::filesystem::path& file) noexcept {
  try {
    const std::optional<std::string> text = read_file_bytes(file);
    if (!text) return std::nullopt;
    JsonParse parsed = parse_json_capped(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value);
  } catch (const std::exception&) {  // no memory
    return std::nullopt;
  }
}

}  // namespace quorvel

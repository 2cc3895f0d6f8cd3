// SHA-256 digests, written as 64 lower-case hexadecimal digits (OpenSSL).
// Threads: any. Errors: none (OpenSSL's digest does not fail on memory
// input).
#pragma once

#include <string>
#include <string_view>

namespace quorvel::cloud {

std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::cloud

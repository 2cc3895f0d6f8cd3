// Decoding of UTF-8 text, one code point at a time.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel {

// The code point that starts at text[i]; i moves past it. A byte that does
// not start a well-formed sequence (truncated, overlong, a surrogate, above
// U+10FFFF) gives nothing and i moves past that one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

}  // namespace quorvel

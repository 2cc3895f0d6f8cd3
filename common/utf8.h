// Decoding of UTF-8 text, one code point at a time, and cuts of text at
// whole characters.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The code point that starts at text[i]; i moves past it. A byte that does
// not start a well-formed sequence (truncated, overlong, a surrogate, above
// U+10FFFF) gives nothing and i moves past that one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The first max_chars characters of text, never cutting inside a code point
// (a byte that starts no well-formed sequence counts as one character).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// A text of at most max_bytes as it stands; a longer one cut to at most
// max_bytes, never inside a code point, and marked as cut with the number of
// bytes left out: "abc… [1000 bytes cut]". For lines that carry outside
// input into a log.
std::string cut_with_mark(std::string_view text, std::size_t max_bytes);

// A path named by UTF-8 text, whatever the locale's narrow encoding.
std::filesystem::path utf8_path(std::string_view text);

}  // namespace quorvel

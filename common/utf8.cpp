/*
 * Decodes UTF-8 by stepping an index through the text; validation and both cuts are built on
 * next_code_point. It moves the index by at least one byte on success and on failure, which is
 * what ends the callers' loops. Callers must keep the index below the text's size, as text[i] is
 * read unchecked.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvel {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t extra = 0;
  char32_t code = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if ((lead & 0xe0) == 0xc0) {
    extra = 1, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    extra = 2, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    extra = 3, code = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + extra >= text.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    code = (code << 6) | (next & 0x3f);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence must
  // reach.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += extra + 1;
  return code;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Runs of ASCII, the bulk of every document here, pass eight bytes at a
    // time.
    std::uint64_t block;
    if (i + sizeof block <= n) {
      std::memcpy(&block, text.data() + i, sizeof block);
      // An ASCII byte has its top bit clear, so a zero result passes all eight; otherwise one code
      // point is decoded and the block test is tried again.
      if ((block & HIGH_BITS) == 0) {
        i += sizeof block;
        continue;
      }
    }
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) next_code_point(text, i);
  return text.substr(0, i);
}

std::string cut_with_mark(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    // "aéb" is 4 bytes; with max_bytes 2 the é would end at 3, so "a" is kept and 3 bytes are
    // reported cut.
    if (i > max_bytes) break;
    kept = i;
  }
  return std::string(text.substr(0, kept)) + "\u2026 [" + std::to_string(text.size() - kept) + " bytes cut]";
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace quorvel

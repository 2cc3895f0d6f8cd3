/*
 * Turns a JSON value into text by one recursive walk that appends to a single string. write_json
 * starts a Writer at depth 0; value() picks a branch by kind, and lists and objects go through
 * container(), which handles brackets, separators and line breaks and calls back into value() one
 * level deeper. Keys and text values share string(), so both get the same escaping. Text that is
 * not valid UTF-8 throws midway, and the partial output is lost with the Writer.
 */
#include "common/json_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/py_format.h"
#include "common/rounding.h"
#include "common/utf8.h"

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xf];
}

class Writer {
 public:
  explicit Writer(const JsonTextStyle& style) : style_(style) {}

  std::string take() { return std::move(out_); }

  void value(const Json& v, int depth) {
    if (v.is_array()) {
      container('[', ']', v, depth, [&](const Json& item) { value(item, depth + 1); });
    } else if (v.is_object() && style_.sort_keys) {
      // Sorts pointers, so no member is copied. They stay valid because an object's items() hands
      // out references into v itself, which is not changed here.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (const auto& item : v.items()) members.emplace_back(&item.key(), &item.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      container('{', '}', members, depth, [&](const auto& member) {
        string(*member.first);
        out_ += ": ";
        value(*member.second, depth + 1);
      });
    } else if (v.is_object()) {
      container('{', '}', v.items(), depth, [&](const auto& member) {
        string(member.key());
        out_ += ": ";
        value(member.value(), depth + 1);
      });
    } else if (v.is_string()) {
      string(v.get_ref<const std::string&>());
    } else if (v.is_number_float()) {
      number(v.get<double>());
    } else if (v.is_binary()) {
      // Binary data becomes a list of byte values, written at the same depth so that it is laid
      // out like any other list.
      Json list = Json::array();
      for (std::uint8_t byte : v.get_binary()) list.push_back(byte);
      value(list, depth);
    } else if (v.is_discarded()) {
      out_ += "null";
    } else {
      out_ += v.dump();  // null, true, false and integers read the same everywhere
    }
  }

 private:
  bool pretty() const { return style_.indent >= 0; }

  // Call only when pretty() holds: a negative indent cast to size_t would ask for a huge run of
  // blanks.
  void line_break(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(style_.indent), ' ');
  }

  template <typename Range, typename Each>
  void container(char open, char close, const Range& items, int depth, Each each) {
    out_ += open;
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += pretty() ? "," : ", ";
      if (pretty()) line_break(depth + 1);
      first = false;
      each(item);
    }
    // first is still true for an empty container, which keeps its brackets together. With indent
    // 2, a top-level [1] breaks to two blanks before the 1 and to none before the bracket.
    if (!first && pretty()) line_break(depth);
    out_ += close;
  }

  void number(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
      return;
    }
    if (style_.round_digits >= 0) {
      d = round_to(d, style_.round_digits);
      // -0.0 compares equal to 0.0, so the assignment replaces it: -0.0004 at 3 places prints as
      // 0.0.
      if (d == 0.0) d = 0.0;  // drops the sign of -0.0
    }
    out_ += format_double(d);
  }

  void string(std::string_view text) {
    // Printable ASCII but the quote and the backslash: written as it is, a
    // whole run at a time.
    static constexpr auto PLAIN = [] {
      std::array<bool, 256> plain{};
      for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
      return plain;
    }();
    // Room for the whole text at once: a long one (a scene's megabytes)
    // would otherwise be copied and faulted in anew at every doubling.
    if (text.size() + 2 > out_.capacity() - out_.size()) out_.reserve(out_.size() + text.size() + 2);
    out_ += '"';
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t run = i;
      while (run < text.size() && PLAIN[static_cast<unsigned char>(text[run])]) ++run;
      if (run > i) {
        out_.append(text, i, run - i);
        i = run;
        continue;
      }
      const std::size_t start = i;
      // next_code_point moves i past the character, so start to i spans its bytes for the
      // unescaped copy below.
      const auto decoded = next_code_point(text, i);
      if (!decoded) {
        throw std::invalid_argument("JSON text: invalid UTF-8 at byte " + std::to_string(start));
      }
      const char32_t code = *decoded;
      switch (code) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\r': out_ += "\\r"; continue;
        case '\t': out_ += "\\t"; continue;
        case '\b': out_ += "\\b"; continue;
        case '\f': out_ += "\\f"; continue;
        default: break;
      }
      if (code < 0x20 || (style_.ascii_only && code >= 0x7f)) {
        if (code >= 0x10000) {
          // Surrogate pair: U+1F600 leaves v = 0xf600, whose top bits 0x3d give d83d and low ten
          // bits 0x200 give de00.
          const char32_t v = code - 0x10000;
          append_u_escape(out_, 0xd800 + (v >> 10));
          append_u_escape(out_, 0xdc00 + (v & 0x3ff));
        } else {
          append_u_escape(out_, code);
        }
      } else {
        out_.append(text, start, i - start);
      }
    }
    out_ += '"';
  }

  // Held by reference, so the style must outlive the Writer.
  const JsonTextStyle& style_;
  std::string out_;
};

}  // namespace

std::string write_json(const nlohmann::ordered_json& value, const JsonTextStyle& style) {
  Writer writer(style);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace quorvel

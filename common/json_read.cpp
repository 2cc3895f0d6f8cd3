#include "common/json_read.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

// Objects up to this many members look for repeated keys pair by pair.
constexpr std::size_t FEW_MEMBERS = 16;

// Builds the document from the parser's events in one pass, refusing the
// first value beyond the cap.
//
// The members of an open object gather in a list of their own and enter the
// object when it closes: the object's own insert looks for the key among all
// members before it (quadratic in their number), and growing its list copies
// every member with its whole value. A key seen twice keeps the place of its
// first appearance and the value of its last, as the library's own parse
// does; repeats are found by sorting the keys of the closing object, so no
// choice of keys can make the search slow.
class CappedBuilder {
 public:
  CappedBuilder(Json& root, int max_depth) : root_(root), max_depth_(static_cast<std::size_t>(max_depth)) {}

  bool too_deep = false;
  std::string error;  // the parser's text of a syntax fault

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }

  bool key(Json::string_t& k) {
    if (!room()) return false;
    Level& top = levels_[depth_ - 1];
    top.members.emplace_back(std::move(k), nullptr);
    return true;
  }

  bool end_object() {
    Level& top = levels_[--depth_];
    if (top.members.empty()) return true;
    Json::object_t& object = top.node->get_ref<Json::object_t&>();
    drop_repeats(top.members);
    object.reserve(top.members.size());
    for (auto& [k, v] : top.members) {
      if (!v.is_discarded()) object.emplace_back(std::move(k), std::move(v));
    }
    top.members.clear();  // keeps its room for the next object at this level
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error = e.what();
    return false;
  }

 private:
  struct Level {
    Json* node = nullptr;
    std::vector<std::pair<std::string, Json>> members;  // of an object, until it closes
  };

  // The value about to be placed lies at depth_ levels below the top value.
  bool room() {
    if (depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  template <class Value>
  Json* place(Value&& v) {
    if (depth_ == 0) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Level& top = levels_[depth_ - 1];
    if (top.node->is_array()) {
      Json::array_t& items = top.node->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    Json& slot = top.members.back().second;
    slot = Json(std::forward<Value>(v));
    return &slot;
  }

  template <class Value>
  bool put(Value&& v) {
    if (!room()) return false;
    place(std::forward<Value>(v));
    return true;
  }

  bool open(Json::value_t type) {
    if (!room()) return false;
    Json* node = place(type);
    if (levels_.size() == depth_) levels_.emplace_back();
    levels_[depth_++].node = node;
    return true;
  }

  // Of members with the same key, the first takes the value of the last and
  // the others are marked discarded. A few members are compared pair by
  // pair; more are sorted by key (then place), which bounds the work by the
  // number of members times its logarithm.
  void drop_repeats(std::vector<std::pair<std::string, Json>>& members) {
    const std::size_t n = members.size();
    const auto repeat = [&](std::size_t first, std::size_t again) {
      members[first].second = std::move(members[again].second);
      members[again].second = Json(Json::value_t::discarded);
    };
    if (n <= FEW_MEMBERS) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[j].first == members[i].first) {  // j is the key's first
            repeat(j, i);
            break;
          }
        }
      }
      return;
    }
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      const int c = members[a].first.compare(members[b].first);
      return c < 0 || (c == 0 && a < b);
    });
    // Sorted by place within a key, each run of one key starts at its first.
    std::size_t first = order_[0];
    for (std::size_t i = 1; i < n; ++i) {
      if (members[order_[i]].first == members[first].first) {
        repeat(first, order_[i]);
      } else {
        first = order_[i];
      }
    }
  }

  Json& root_;
  const std::size_t max_depth_;
  std::vector<Level> levels_;  // levels_[0 .. depth_) are open
  std::size_t depth_ = 0;
  std::vector<std::size_t> order_;
};

// The reader's own pass over a text: no recursion (the open containers sit
// on a list of their own), runs of plain characters skipped a byte at a time
// without copying, and for a well-formed text the same events in the same
// order as the library's parser sends them. It stops at the first thing it
// does not take, without saying why: the library's parser then reads the
// text again for the exact fault and its description, so the scanner has
// only to agree with it on the texts it takes (a number it cannot turn into
// a value exactly as the library would, it simply does not take).
//
// A handler takes: null_value, boolean(bool), number(token, integer,
// negative, magnitude), string(raw, escaped), key(raw, escaped),
// open_object, close_object, open_array, close_array; each returns false to
// stop. raw is a string's text between its quotes, escapes as written;
// magnitude bounds the number's decimal exponent from above (the value is
// below 10 to that power).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  template <class Handler>
  bool run(Handler& h) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a byte order mark
    std::vector<bool> in_object;  // the open containers, innermost last
    for (;;) {
      // A value is due.
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_++ == '{';
        if (!(object ? h.open_object() : h.open_array())) return false;
        skip_blanks();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          if (!(object ? h.close_object() : h.close_array())) return false;
        } else {
          in_object.push_back(object);
          if (object && !member_key(h)) return false;
          continue;
        }
      } else if (!scalar(h)) {
        return false;
      }
      // After a value: a comma, the close of its container, or the end.
      for (;;) {
        skip_blanks();
        if (in_object.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = in_object.back();
        if (*p_ == ',') {
          ++p_;
          if (object && !member_key(h)) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        in_object.pop_back();
        if (!(object ? h.close_object() : h.close_array())) return false;
      }
    }
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  template <class Handler>
  bool member_key(Handler& h) {
    skip_blanks();
    std::string_view raw;
    bool escaped = false;
    if (p_ == end_ || *p_ != '"' || !scan_string(raw, escaped) || !h.key(raw, escaped)) return false;
    skip_blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  template <class Handler>
  bool scalar(Handler& h) {
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return scan_string(raw, escaped) && h.string(raw, escaped);
      }
      case 't': return literal("true") && h.boolean(true);
      case 'f': return literal("false") && h.boolean(false);
      case 'n': return literal("null") && h.null_value();
      default: return (*p_ == '-' || digit(*p_)) && number(h);
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  template <class Handler>
  bool number(Handler& h) {
    constexpr long FAR = 100000;  // beyond every exponent a double can take
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    const char* whole = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    const long whole_digits = std::min<long>(p_ - whole, FAR);
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool below = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) below = *p_++ == '-';
      if (p_ == end_ || !digit(*p_)) return false;
      for (; p_ != end_ && digit(*p_); ++p_)
        if (exponent < FAR) exponent = exponent * 10 + (*p_ - '0');
      if (below) exponent = -exponent;
    }
    return h.number(std::string_view(start, static_cast<std::size_t>(p_ - start)), integer, negative,
                    whole_digits + exponent);
  }

  // At the opening quote; raw is what lies between the quotes.
  bool scan_string(std::string_view& raw, bool& escaped) {
    static constexpr auto PLAIN = [] {
      std::array<bool, 256> plain{};
      for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
      return plain;
    }();
    const char* start = ++p_;
    for (;;) {
      while (p_ != end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!scan_escape()) return false;
        continue;
      }
      std::size_t i = static_cast<std::size_t>(p_ - text_.data());
      if (!next_code_point(text_, i)) return false;
      p_ = text_.data() + i;
    }
  }

  // At a backslash: one escape, a surrogate pair taken whole.
  bool scan_escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; return true;
      case 'u': break;
      default: return false;
    }
    ++p_;
    char32_t unit = 0;
    if (!hex4(p_, end_, unit)) return false;
    p_ += 4;
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;
    if (unit < 0xd800 || unit > 0xdbff) return true;
    char32_t low = 0;
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, end_, low) || low < 0xdc00 ||
        low > 0xdfff)
      return false;
    p_ += 6;
    return true;
  }

 public:
  static bool hex4(const char* p, const char* end, char32_t& unit) {
    if (end - p < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = p[k];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

 private:
  std::string_view text_;
  const char* p_;
  const char* end_;
};

// A string's raw text, escapes as the scanner passed them, as the library
// decodes it.
void decode_string(std::string_view raw, bool escaped, std::string& out) {
  if (!escaped) {
    out.assign(raw);
    return;
  }
  out.clear();
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p != end) {
    const char* run = p;
    while (p != end && *p != '\\') ++p;
    out.append(run, p);
    if (p == end) break;
    ++p;
    switch (*p++) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t code = 0, low = 0;
        Scanner::hex4(p, end, code);
        p += 4;
        if (code >= 0xd800 && code <= 0xdbff) {
          Scanner::hex4(p + 2, end, low);
          p += 6;
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xf0 | (code >> 18));
          out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
        break;
      }
      default: out += p[-1]; break;  // '"', '\\', '/'
    }
  }
}

// Whether a number's value is a finite double: always so while its
// magnitude stays below a double's largest exponent.
bool finite_number(std::string_view token, long magnitude) {
  if (magnitude <= 307) return true;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size() && std::isfinite(value);
}

// The scanner's events into the builder.
class BuildEvents {
 public:
  explicit BuildEvents(CappedBuilder& builder) : b_(builder) {}
  bool null_value() { return b_.null(); }
  bool boolean(bool v) { return b_.boolean(v); }
  bool number(std::string_view token, bool integer, bool negative, long) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (integer && negative) {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return b_.number_integer(v);
    } else if (integer) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && end == last) return b_.number_unsigned(v);
    }
    // An integer beyond 64 bits becomes a double, as in the library. A value
    // out of a double's range (too large, or too small to be read exactly
    // here) is left to the library.
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last || !std::isfinite(v)) return false;
    return b_.number_float(v, no_token_);
  }
  bool string(std::string_view raw, bool escaped) {
    Json::string_t s;
    decode_string(raw, escaped, s);
    return b_.string(s);
  }
  bool key(std::string_view raw, bool escaped) {
    Json::string_t s;
    decode_string(raw, escaped, s);
    return b_.key(s);
  }
  bool open_object() { return b_.start_object(0); }
  bool close_object() { return b_.end_object(); }
  bool open_array() { return b_.start_array(0); }
  bool close_array() { return b_.end_array(); }

 private:
  CappedBuilder& b_;
  const Json::string_t no_token_;
};

// The scanner's events counted against the cap, keeping only the keys of a
// top object.
class CheckEvents {
 public:
  CheckEvents(JsonCheck& out, int max_depth) : out_(out), max_depth_(static_cast<std::size_t>(max_depth)) {}
  bool null_value() { return room(); }
  bool boolean(bool) { return room(); }
  bool number(std::string_view token, bool, bool, long magnitude) {
    return room() && finite_number(token, magnitude);
  }
  bool string(std::string_view, bool) { return room(); }
  bool key(std::string_view raw, bool escaped) {
    if (!room()) return false;
    if (depth_ == 1) decode_string(raw, escaped, out_.keys.emplace_back());
    return true;
  }
  bool open_object() {
    if (!room()) return false;
    if (depth_++ == 0) out_.object = true;
    return true;
  }
  bool open_array() {
    if (!room()) return false;
    ++depth_;
    return true;
  }
  bool close_object() {
    --depth_;
    return true;
  }
  bool close_array() {
    --depth_;
    return true;
  }

 private:
  // As the builder: the value or key about to come lies depth_ levels below
  // the top value.
  bool room() const { return depth_ <= max_depth_; }

  JsonCheck& out_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

JsonParse parse_json_capped(std::string_view text, int max_depth) {
  {
    JsonParse fast;
    CappedBuilder builder(fast.value, max_depth);
    BuildEvents events(builder);
    if (Scanner(text).run(events)) return fast;
  }
  // Refused, or taken only by the library: its own reading decides, with
  // its own words.
  JsonParse out;
  CappedBuilder builder(out.value, max_depth);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    out.value = nullptr;
    if (builder.too_deep) {
      out.fault = JsonParse::Fault::too_deep;
    } else {
      out.fault = JsonParse::Fault::syntax;
      out.error = std::move(builder.error);
    }
  }
  return out;
}

JsonCheck check_json_capped(std::string_view text, int max_depth) {
  JsonCheck out;
  CheckEvents events(out, max_depth);
  if (Scanner(text).run(events)) return out;
  // As above: the library decides what the scanner does not take.
  JsonParse parsed = parse_json_capped(text, max_depth);
  out = JsonCheck{};
  out.fault = parsed.fault;
  if (parsed && parsed.value.is_object()) {
    out.object = true;
    for (const auto& [key, value] : parsed.value.items()) out.keys.push_back(key);
  }
  return out;
}

}  // namespace quorvel

#include "common/json_read.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

// Texts this thread handed to the library's parser (json_library_reads).
thread_local std::size_t library_reads = 0;

using Json = nlohmann::ordered_json;

// Texts up to this long are built under a memory cap without a pass that
// checks them first: the check would cost about as much as the build.
constexpr std::size_t BUILT_AT_ONCE_UP_TO = 4096;

// Objects up to this many members look for repeated keys pair by pair.
constexpr std::size_t FEW_MEMBERS = 16;

// Sizes the memory cap counts, as the library lays a document out: every
// value is a slot in its parent; a container, and a text value, is a heap
// block of its own; a text longer than the short-text room has its
// characters on the heap as well. A heap block is counted with the
// allocator's usual overhead.
constexpr std::size_t HEAP_BLOCK = 16;
constexpr std::size_t SLOT = sizeof(Json);
constexpr std::size_t CONTAINER = std::max(sizeof(Json::object_t), sizeof(Json::array_t)) + HEAP_BLOCK;
constexpr std::size_t SHORT_TEXT = 15;  // characters kept inside the string object

std::size_t text_heap(std::size_t length) { return length > SHORT_TEXT ? length + 1 + HEAP_BLOCK : 0; }
std::size_t key_bytes(std::size_t length) { return sizeof(Json::string_t) + text_heap(length); }
std::size_t text_value_bytes(std::size_t length) {
  return SLOT + sizeof(Json::string_t) + HEAP_BLOCK + text_heap(length);
}

// The caps both walks keep: depth_ counts the containers open around the
// next value, used_ the memory of what the walk has met so far; the first
// value beyond either cap stops the walk.
class Caps {
 public:
  Caps(int max_depth, std::size_t max_bytes)
      : max_depth_(static_cast<std::size_t>(max_depth)), max_bytes_(max_bytes) {}

  bool too_deep = false;
  bool too_large = false;

  JsonParse::Fault fault() const {
    return too_deep    ? JsonParse::Fault::too_deep
           : too_large ? JsonParse::Fault::too_large
                       : JsonParse::Fault::syntax;
  }

 protected:
  // The value (or key) about to be placed lies at depth_ levels below the
  // top value and takes `bytes`.
  bool room(std::size_t bytes) {
    if (depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    if (bytes > max_bytes_ - used_) {
      too_large = true;
      return false;
    }
    used_ += bytes;
    return true;
  }

  std::size_t depth_ = 0;

 private:
  const std::size_t max_depth_;
  const std::size_t max_bytes_;
  std::size_t used_ = 0;
};

// Of n members whose keys key(i) gives, those whose key came before are
// marked in `repeat` (which is resized to n), and give(first, again) is
// called for each, the key's first place first. A few members are compared
// pair by pair; more are sorted by key (then place), which bounds the work
// by the number of members times its logarithm. Returns how many repeat.
template <class Key, class Give>
std::size_t mark_repeats(std::size_t n, const Key& key, std::vector<char>& repeat,
                         std::vector<std::size_t>& order, const Give& give) {
  repeat.assign(n, 0);
  std::size_t repeats = 0;
  if (n <= FEW_MEMBERS) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (!repeat[j] && key(j) == key(i)) {  // j is the key's first
          give(j, i);
          repeat[i] = 1;
          ++repeats;
          break;
        }
      }
    }
    return repeats;
  }
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = key(a).compare(key(b));
    return c < 0 || (c == 0 && a < b);
  });
  // Sorted by place within a key, each run of one key starts at its first.
  std::size_t first = order[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (key(order[i]) == key(first)) {
      give(first, order[i]);
      repeat[order[i]] = 1;
      ++repeats;
    } else {
      first = order[i];
    }
  }
  return repeats;
}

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
class CappedBuilder : public Caps {
 public:
  CappedBuilder(Json& root, int max_depth, std::size_t max_bytes) : Caps(max_depth, max_bytes), root_(root) {}

  std::string error;  // the parser's text of a syntax fault

  bool null() { return put(nullptr, SLOT); }
  bool boolean(bool v) { return put(v, SLOT); }
  bool number_integer(Json::number_integer_t v) { return put(v, SLOT); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v, SLOT); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v, SLOT); }
  bool string(Json::string_t& v) { return put(std::move(v), text_value_bytes(v.size())); }
  bool binary(Json::binary_t& v) { return put(std::move(v), text_value_bytes(v.size())); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }

  bool key(Json::string_t& k) {
    if (!room(key_bytes(k.size()))) return false;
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
  bool put(Value&& v, std::size_t bytes) {
    if (!room(bytes)) return false;
    place(std::forward<Value>(v));
    return true;
  }

  bool open(Json::value_t type) {
    if (!room(SLOT + CONTAINER)) return false;
    Json* node = place(type);
    if (levels_.size() == depth_) levels_.emplace_back();
    levels_[depth_++].node = node;
    return true;
  }

  // Of members with the same key, the first takes the value of the last and
  // the others are marked discarded.
  void drop_repeats(std::vector<std::pair<std::string, Json>>& members) {
    mark_repeats(
        members.size(), [&](std::size_t i) -> std::string_view { return members[i].first; }, repeat_, order_,
        [&](std::size_t first, std::size_t again) {
          members[first].second = std::move(members[again].second);
          members[again].second = Json(Json::value_t::discarded);
        });
  }

  Json& root_;
  std::vector<Level> levels_;  // levels_[0 .. depth_) are open
  std::vector<char> repeat_;
  std::vector<std::size_t> order_;
};

// The same walk as CappedBuilder's without building anything: the depth of
// each value against the cap, and the top object's keys.
class CappedChecker : public Caps {
 public:
  CappedChecker(JsonCheck& out, int max_depth, std::size_t max_bytes)
      : Caps(max_depth, max_bytes), out_(out) {}

  bool null() { return room(SLOT); }
  bool boolean(bool) { return room(SLOT); }
  bool number_integer(Json::number_integer_t) { return room(SLOT); }
  bool number_unsigned(Json::number_unsigned_t) { return room(SLOT); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return room(SLOT); }
  bool string(Json::string_t& v) { return room(text_value_bytes(v.size())); }
  bool binary(Json::binary_t& v) { return room(text_value_bytes(v.size())); }

  bool start_object(std::size_t) {
    if (depth_ == 0) out_.object = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool key(Json::string_t& k) {
    if (!room(key_bytes(k.size()))) return false;
    if (depth_ == 1) out_.keys.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  bool open() {
    if (!room(SLOT + CONTAINER)) return false;
    ++depth_;
    return true;
  }

  JsonCheck& out_;
};

// The plain builder: every well-formed text built straight from its bytes
// without the library's parser, in one pass (two under a memory cap for a
// text beyond BUILT_AT_ONCE_UP_TO: one that only counts goes first). A text
// it cannot vouch for (broken, or a number beyond a double) is left to the
// library's parser from its start, which gives the verdict and the error
// text; so does a text that meets a cap, for the same verdict. A text this
// builder takes it builds as the library does: members in order, a repeated
// key at its first place with its last value, texts decoded (escapes, UTF-8
// checked as the library checks it), the same kind of number (a whole
// number as an unsigned or, when negative, a signed integer while it fits,
// any other as the nearest double), counted as CappedBuilder counts.
class PlainBuilder : public Caps {
 public:
  // With `keep`, a top object is not built: its members of keep's names go
  // to keep's values, and the document is null. With `count_only` nothing
  // is built at all: only the caps are checked.
  PlainBuilder(int max_depth, std::size_t max_bytes, JsonMembers* keep = nullptr, bool count_only = false)
      : Caps(max_depth, max_bytes), keep_(keep), count_only_(count_only) {}

  // True with the document in root when the text is well-formed and within
  // the caps; false, root untouched, otherwise.
  bool build(std::string_view text, Json& root) {
    if (text.starts_with("\xEF\xBB\xBF"))
      text.remove_prefix(3);  // a byte-order mark, as the library skips it
    p_ = text.data();
    end_ = p_ + text.size();
    enum class Next { value, key, after };
    Next next = Next::value;
    for (;;) {
      blanks();
      if (p_ == end_) {
        if (next == Next::after && levels_.empty()) break;
        return false;
      }
      if (next == Next::key) {
        if (*p_ != '"') return false;
        std::string_view k;
        if (!text_at(k, true) || !room(key_bytes(k.size()))) return false;
        keys_.push_back(k);
        blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        next = Next::value;
      } else if (next == Next::value) {
        const char c = *p_;
        if (c != '{' && c != '[') {
          if (!scalar()) return false;
          next = Next::after;
          continue;
        }
        if (!room(SLOT + CONTAINER)) return false;
        levels_.push_back({c == '{', values_.size(), keys_.size()});
        ++depth_;
        ++p_;
        blanks();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          close();
          next = Next::after;
        } else {
          next = c == '{' ? Next::key : Next::value;
        }
      } else {
        // After a value: a comma or the close of the innermost container.
        if (levels_.empty()) return false;  // more after the top value
        const bool object = levels_.back().object;
        if (*p_ == ',') {
          next = object ? Next::key : Next::value;
        } else if (*p_ == (object ? '}' : ']')) {
          close();
        } else {
          return false;
        }
        ++p_;
      }
    }
    root = std::move(values_[0]);
    return true;
  }

 private:
  struct Level {
    bool object;
    std::size_t values, keys;  // where its values and keys start
  };

  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Four hexadecimal digits at p_.
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // The text whose opening quote is at p_, decoded: a view into the text
  // when it holds no escape, else into a decoded copy (kept for a key, or
  // in decoded_ for a value). False when it is broken.
  bool text_at(std::string_view& out, bool key) {
    // The bytes a text holds as they are: printable ASCII but the quote and
    // the backslash.
    static constexpr auto AS_IS = [] {
      std::array<bool, 256> as_is{};
      for (int c = 0x20; c <= 0x7f; ++c) as_is[c] = c != '"' && c != '\\';
      return as_is;
    }();
    const char* start = ++p_;
    while (p_ != end_ && AS_IS[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ != end_ && *p_ == '"') {
      out = {start, static_cast<std::size_t>(p_++ - start)};
      return true;
    }
    std::string& s = key ? decoded_keys_.emplace_back() : decoded_;
    s.assign(start, p_);
    for (;;) {
      while (p_ != end_ && AS_IS[static_cast<unsigned char>(*p_)]) s += *p_++;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        break;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t i = static_cast<std::size_t>(p_ - start);
        const std::string_view rest(start, static_cast<std::size_t>(end_ - start));
        const std::size_t from = i;
        if (!next_code_point(rest, i)) return false;
        s.append(start + from, i - from);
        p_ = start + i;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          char32_t u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
          }
          append_utf8(s, u);
          break;
        }
        default: return false;
      }
    }
    out = s;
    return true;
  }

  template <class Value>
  void push(Value&& v) {
    if (count_only_) {
      values_.emplace_back();
    } else {
      values_.emplace_back(std::forward<Value>(v));
    }
  }

  // true, false or null, with its value.
  template <class Value>
  bool literal(std::string_view word, Value value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    if (!room(SLOT)) return false;
    push(value);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digit_at() const { return p_ != end_ && digit(*p_); }

  // A number as the library reads it: a whole number without a point or an
  // exponent as an integer (unsigned unless negative) while it fits, any
  // other as the nearest double. A number beyond a double is left to the
  // library (which refuses it).
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!digit_at()) return false;
    std::uint64_t whole = 0;
    bool fits = true;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit_at()) {
        const auto d = static_cast<std::uint64_t>(*p_++ - '0');
        if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, d, &whole))
          fits = false;
      }
    }
    bool whole_only = true;
    if (p_ != end_ && *p_ == '.') {
      whole_only = false;
      ++p_;
      if (!digit_at()) return false;
      while (digit_at()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole_only = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit_at()) return false;
      while (digit_at()) ++p_;
    }
    if (!room(SLOT)) return false;
    if (whole_only && fits) {
      if (!negative) {
        push(static_cast<Json::number_unsigned_t>(whole));
        return true;
      }
      if (whole <= static_cast<std::uint64_t>(std::numeric_limits<Json::number_integer_t>::max()) + 1) {
        push(static_cast<Json::number_integer_t>(0 - whole));
        return true;
      }
    }
    double d = 0;
    const auto got = std::from_chars(start, p_, d);
    if (got.ptr != p_) return false;
    if (got.ec == std::errc::result_out_of_range) {
      // Too small for a double, or beyond one: as the C library reads it.
      const std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);
    } else if (got.ec != std::errc()) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    push(d);
    return true;
  }

  // A value that is not a container, at p_.
  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string_view t;
        if (!text_at(t, false) || !room(text_value_bytes(t.size()))) return false;
        push(t);
        return true;
      }
      case 't': return literal("true", true);
      case 'f': return literal("false", false);
      case 'n': return literal("null", nullptr);
      default: return number();
    }
  }

  // Closes the innermost container: its values (and keys) become one value.
  void close() {
    const Level level = levels_.back();
    levels_.pop_back();
    --depth_;
    const std::size_t n = values_.size() - level.values;
    Json* values = values_.data() + level.values;
    if (count_only_) {
      keys_.resize(level.keys);
      values_.resize(level.values);
      values_.emplace_back();
      return;
    }
    Json node;
    if (level.object) {
      // A repeated key gives its value to the key's first place.
      const std::string_view* keys = keys_.data() + level.keys;
      const std::size_t repeats = mark_repeats(
          n, [&](std::size_t i) { return keys[i]; }, repeat_, order_,
          [&](std::size_t first, std::size_t again) { values[first] = std::move(values[again]); });
      if (keep_ && levels_.empty()) {
        keep_->object = true;
        for (std::size_t i = 0; i < n; ++i) {
          if (repeat_[i]) continue;
          for (std::size_t j = 0; j < keep_->names.size(); ++j) {
            if (keys[i] == keep_->names[j]) keep_->values[j] = std::move(values[i]);
          }
        }
        keys_.resize(level.keys);
        values_.resize(level.values);
        values_.emplace_back();
        return;
      }
      node = Json(Json::value_t::object);
      Json::object_t& object = node.get_ref<Json::object_t&>();
      object.reserve(n - repeats);
      for (std::size_t i = 0; i < n; ++i) {
        if (!repeat_[i]) object.emplace_back(std::string(keys[i]), std::move(values[i]));
      }
      keys_.resize(level.keys);
    } else {
      node = Json(Json::value_t::array);
      Json::array_t& items = node.get_ref<Json::array_t&>();
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::move(values[i]));
    }
    values_.resize(level.values);
    values_.push_back(std::move(node));
  }

  // The builder's bookkeeping, kept by each thread from text to text so
  // that a short request allocates none of it; given back after a large one.
  struct Room {
    std::vector<Level> levels;
    std::vector<std::string_view> keys;  // into the text, or into decoded_keys
    std::deque<std::string> decoded_keys;
    std::string decoded;  // the last text value with an escape or beyond ASCII
    std::vector<Json> values;
    std::vector<char> repeat;
    std::vector<std::size_t> order;
    bool taken = false;

    static constexpr std::size_t KEPT = 1024;  // elements kept beyond a text
    void give_back() {
      levels.clear();
      keys.clear();
      decoded_keys.clear();
      values.clear();
      if (levels.capacity() > KEPT) std::vector<Level>().swap(levels);
      if (keys.capacity() > KEPT) std::vector<std::string_view>().swap(keys);
      if (values.capacity() > KEPT) std::vector<Json>().swap(values);
      if (repeat.capacity() > KEPT) std::vector<char>().swap(repeat);
      if (order.capacity() > KEPT) std::vector<std::size_t>().swap(order);
      if (decoded.capacity() > KEPT) std::string().swap(decoded);
      taken = false;
    }
  };
  static Room& room_of_thread() {
    thread_local Room room;
    return room;
  }

 public:
  ~PlainBuilder() { room_.give_back(); }
  PlainBuilder(const PlainBuilder&) = delete;
  PlainBuilder& operator=(const PlainBuilder&) = delete;

 private:
  std::unique_ptr<Room> own_;  // when the thread's room is taken already
  Room& room_ = room_of_thread().taken ? *(own_ = std::make_unique<Room>()) : room_of_thread();
  bool took_ = (room_.taken = true);
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Level>& levels_ = room_.levels;
  std::vector<std::string_view>& keys_ = room_.keys;
  std::deque<std::string>& decoded_keys_ = room_.decoded_keys;
  std::string& decoded_ = room_.decoded;
  std::vector<Json>& values_ = room_.values;
  std::vector<char>& repeat_ = room_.repeat;
  std::vector<std::size_t>& order_ = room_.order;
  JsonMembers* const keep_;
  const bool count_only_;
};

JsonParse read_by_library(std::string_view text, int max_depth, JsonMemoryCap memory, JsonMembers* keep);

// parse_json_capped, and with `keep` parse_json_members.
JsonParse read_capped(std::string_view text, int max_depth, JsonMemoryCap memory, JsonMembers* keep) {
  JsonParse out;
  // Every well-formed text is built by the plain builder, which costs less
  // than the library's parser for every shape. Under a memory cap a longer
  // text is counted first, so that one beyond the cap costs no memory at
  // all; a short text is built at once (the build counts alike and stops at
  // the cap, so a refused one has held no more than its cap).
  const std::size_t cap = memory.of(text.size());
  const auto refused = [&out](const PlainBuilder& b) {
    // The first value beyond a cap, met in the text's order as the library
    // meets it: the library's verdict.
    if (!b.too_deep && !b.too_large) return false;
    out.value = nullptr;
    out.fault = b.fault();
    return true;
  };
  if (text.size() > BUILT_AT_ONCE_UP_TO && cap != SIZE_MAX) {
    Json counted;
    PlainBuilder counter(max_depth, cap, nullptr, true);
    if (!counter.build(text, counted)) {
      if (refused(counter)) return out;
      ++library_reads;
      return read_by_library(text, max_depth, memory, keep);
    }
  }
  PlainBuilder builder(max_depth, cap, keep);
  if (builder.build(text, out.value)) return out;
  if (refused(builder)) return out;
  // A broken text, or a number beyond a double: the library's parser gives
  // the verdict and the error text.
  ++library_reads;
  return read_by_library(text, max_depth, memory, keep);
}

JsonParse read_by_library(std::string_view text, int max_depth, JsonMemoryCap memory, JsonMembers* keep) {
  JsonParse out;
  CappedBuilder builder(out.value, max_depth, memory.of(text.size()));
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    out.value = nullptr;
    out.fault = builder.fault();
    if (out.fault == JsonParse::Fault::syntax) out.error = std::move(builder.error);
    return out;
  }
  if (keep && out.value.is_object()) {
    keep->object = true;
    for (std::size_t j = 0; j < keep->names.size(); ++j) {
      const auto it = out.value.find(keep->names[j]);
      if (it != out.value.end()) keep->values[j] = std::move(*it);
    }
    out.value = nullptr;
  }
  return out;
}

}  // namespace

std::size_t json_library_reads() { return library_reads; }

JsonParse parse_json_capped(std::string_view text, int max_depth, JsonMemoryCap memory) {
  return read_capped(text, max_depth, memory, nullptr);
}

JsonParse parse_json_members(std::string_view text, JsonMembers& members, int max_depth,
                             JsonMemoryCap memory) {
  members.object = false;
  JsonParse out = read_capped(text, max_depth, memory, &members);
  if (!out) members.object = false;
  out.value = nullptr;
  return out;
}

JsonCheck check_json_capped(std::string_view text, int max_depth, JsonMemoryCap memory) {
  JsonCheck out;
  CappedChecker checker(out, max_depth, memory.of(text.size()));
  if (!Json::sax_parse(text.begin(), text.end(), &checker)) {
    out.fault = checker.fault();
    out.object = false;
    out.keys.clear();
  }
  return out;
}

}  // namespace quorvel

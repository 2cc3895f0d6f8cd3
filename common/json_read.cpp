#include "common/json_read.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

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
  std::vector<Level> levels_;  // levels_[0 .. depth_) are open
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

// Values built one at a time in room of their own, N at most: only those
// built are ever constructed and destroyed.
template <std::size_t N>
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() { drop_to(0); }

  std::size_t size() const { return n_; }
  bool full() const { return n_ == N; }
  template <class Value>
  void push(Value&& v) {
    new (storage_ + n_ * sizeof(Json)) Json(std::forward<Value>(v));
    ++n_;
  }
  Json& operator[](std::size_t i) {
    return *std::launder(reinterpret_cast<Json*>(storage_ + i * sizeof(Json)));
  }
  // Destroys the values from n on.
  void drop_to(std::size_t n) {
    while (n_ > n) (*this)[--n_].~Json();
  }

 private:
  alignas(Json) unsigned char storage_[N * sizeof(Json)];
  std::size_t n_ = 0;
};

// The plainest short texts, built straight from their bytes without the
// library's parser: objects and lists nested a few levels, texts of
// printable ASCII without escapes, numbers, true, false and null. A text of
// any other kind, broken or not, or one that meets a cap, is left to the
// library's parser (from its start), which gives the verdict and the error
// text. A text this builder takes it builds as the library does (members in
// order, a repeated key at its first place with its last value, the same
// kind of number) and counts as CappedBuilder counts, in one pass; its
// bookkeeping lives on the stack, so it takes no more heap than the
// document.
class PlainBuilder : public Caps {
 public:
  // With `keep`, a top object is not built: its members of keep's names go
  // to keep's values, and the document is null.
  PlainBuilder(int max_depth, std::size_t max_bytes, JsonMembers* keep = nullptr)
      : Caps(max_depth, max_bytes), keep_(keep) {}

  // True with the document in root when the text is of the plain kind and
  // within the caps; false, root untouched, otherwise.
  bool build(std::string_view text, Json& root) {
    p_ = text.data();
    end_ = p_ + text.size();
    enum class Next { value, key, after };
    Next next = Next::value;
    for (;;) {
      blanks();
      if (p_ == end_) {
        if (next == Next::after && levels_ == 0) break;
        return false;
      }
      if (next == Next::key) {
        if (*p_ != '"' || keys_ == MAX_KEYS) return false;
        const std::string_view k = text_at();
        if (k.data() == nullptr || !room(key_bytes(k.size()))) return false;
        key_[keys_++] = k;
        blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        next = Next::value;
      } else if (next == Next::value) {
        if (values_.full()) return false;
        const char c = *p_;
        if (c != '{' && c != '[') {
          if (!scalar()) return false;
          next = Next::after;
          continue;
        }
        if (levels_ == MAX_LEVELS || !room(SLOT + CONTAINER)) return false;
        level_[levels_++] = {c == '{', values_.size(), keys_};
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
        if (levels_ == 0) return false;  // more after the top value
        const bool object = level_[levels_ - 1].object;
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
  // Beyond these a text is left to the library's parser.
  static constexpr std::size_t MAX_LEVELS = 16;  // containers open at once
  static constexpr std::size_t MAX_VALUES = 64;  // values of the open containers
  static constexpr std::size_t MAX_KEYS = 32;    // keys of the open objects
  static_assert(MAX_KEYS <= 32, "the repeats among an object's keys are marked in 32 bits");

  struct Level {
    bool object;
    std::size_t values, keys;  // where its values and keys start
  };

  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The text between the quote at p_ and the next one; a null view when it
  // holds an escape or a byte outside printable ASCII (the library's part).
  std::string_view text_at() {
    // The bytes a text holds as they are: printable ASCII but the quote and
    // the backslash.
    static constexpr auto AS_IS = [] {
      std::array<bool, 256> as_is{};
      for (int c = 0x20; c <= 0x7f; ++c) as_is[c] = c != '"' && c != '\\';
      return as_is;
    }();
    const char* start = ++p_;
    while (p_ != end_ && AS_IS[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return {};
    return {start, static_cast<std::size_t>(p_++ - start)};
  }

  // true, false or null, with its value.
  template <class Value>
  bool literal(std::string_view word, Value value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    if (!room(SLOT)) return false;
    values_.push(value);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digit_at() const { return p_ != end_ && digit(*p_); }

  // A number as the library reads it: a whole number without a point or an
  // exponent as an integer (unsigned unless negative), any other as the
  // nearest double. Whole numbers of more than 18 digits, and doubles the
  // conversion refuses (beyond a double, or too small for one), are left to
  // the library.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!digit_at()) return false;
    std::uint64_t whole = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit_at()) whole = 10 * whole + static_cast<std::uint64_t>(*p_++ - '0');
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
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
    if (whole_only) {
      if (digits > 18) return false;
      if (negative) {
        values_.push(-static_cast<Json::number_integer_t>(whole));
      } else {
        values_.push(static_cast<Json::number_unsigned_t>(whole));
      }
      return true;
    }
    double d = 0;
    const auto got = std::from_chars(start, p_, d);
    if (got.ec != std::errc() || got.ptr != p_ || !std::isfinite(d)) return false;
    values_.push(d);
    return true;
  }

  // A value that is not a container, at p_.
  bool scalar() {
    switch (*p_) {
      case '"': {
        const std::string_view t = text_at();
        if (t.data() == nullptr || !room(text_value_bytes(t.size()))) return false;
        values_.push(t);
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
    const Level level = level_[--levels_];
    --depth_;
    const std::size_t n = values_.size() - level.values;
    Json node;
    if (level.object) {
      // A repeated key gives its value to the key's first place.
      const std::string_view* keys = key_ + level.keys;
      std::uint32_t repeats = 0;
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (!(repeats >> j & 1) && keys[j] == keys[i]) {
            values_[level.values + j] = std::move(values_[level.values + i]);
            repeats |= std::uint32_t{1} << i;
            break;
          }
        }
      }
      if (keep_ && levels_ == 0) {
        keep_->object = true;
        for (std::size_t i = 0; i < n; ++i) {
          if (repeats >> i & 1) continue;
          for (std::size_t j = 0; j < keep_->names.size(); ++j) {
            if (keys[i] == keep_->names[j]) keep_->values[j] = std::move(values_[level.values + i]);
          }
        }
        keys_ = level.keys;
        values_.drop_to(level.values);
        values_.push(nullptr);
        return;
      }
      node = Json(Json::value_t::object);
      Json::object_t& object = node.get_ref<Json::object_t&>();
      object.reserve(n - static_cast<std::size_t>(std::popcount(repeats)));
      for (std::size_t i = 0; i < n; ++i) {
        if (!(repeats >> i & 1))
          object.emplace_back(std::string(keys[i]), std::move(values_[level.values + i]));
      }
      keys_ = level.keys;
    } else {
      node = Json(Json::value_t::array);
      Json::array_t& items = node.get_ref<Json::array_t&>();
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::move(values_[level.values + i]));
    }
    values_.drop_to(level.values);
    values_.push(std::move(node));
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  Level level_[MAX_LEVELS];
  std::size_t levels_ = 0;
  std::string_view key_[MAX_KEYS];  // into the text
  std::size_t keys_ = 0;
  ValueStack<MAX_VALUES> values_;
  JsonMembers* const keep_;
};

// parse_json_capped, and with `keep` parse_json_members.
JsonParse read_capped(std::string_view text, int max_depth, JsonMemoryCap memory, JsonMembers* keep) {
  JsonParse out;
  // A short text of the plainest kind (every request of the control port)
  // is built without the library's parser, which costs several times more
  // for it; any other text is read by the library's parser alone.
  if (text.size() <= BUILT_AT_ONCE_UP_TO &&
      PlainBuilder(max_depth, memory.of(text.size()), keep).build(text, out.value))
    return out;
  // Under a memory cap a pass that builds nothing goes first, so that a
  // document beyond it costs no memory at all; a short text is built at once
  // (the build counts alike and stops at the cap, so a refused one has held
  // no more than its cap, and at most some 32 bytes per byte of it).
  if (text.size() > BUILT_AT_ONCE_UP_TO && memory.of(text.size()) != SIZE_MAX &&
      check_json_capped(text, max_depth, memory).fault == JsonParse::Fault::too_large) {
    out.fault = JsonParse::Fault::too_large;
    return out;
  }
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

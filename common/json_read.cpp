#include "common/json_read.h"

#include <algorithm>
#include <cstddef>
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

}  // namespace

JsonParse parse_json_capped(std::string_view text, int max_depth, JsonMemoryCap memory) {
  JsonParse out;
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
  }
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

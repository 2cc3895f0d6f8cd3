#include "common/json_read.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

// Objects up to this many members look for repeated keys pair by pair.
constexpr std::size_t FEW_MEMBERS = 16;

// The nesting cap both walks keep: depth_ counts the containers open around
// the next value, and the first value beyond the cap stops the walk.
class DepthCap {
 public:
  explicit DepthCap(int max_depth) : max_depth_(static_cast<std::size_t>(max_depth)) {}

  bool too_deep = false;

 protected:
  // The value about to be placed lies at depth_ levels below the top value.
  bool room() {
    if (depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;

 private:
  const std::size_t max_depth_;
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
class CappedBuilder : public DepthCap {
 public:
  CappedBuilder(Json& root, int max_depth) : DepthCap(max_depth), root_(root) {}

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
  std::vector<Level> levels_;  // levels_[0 .. depth_) are open
  std::vector<std::size_t> order_;
};

// The same walk as CappedBuilder's without building anything: the depth of
// each value against the cap, and the top object's keys.
class CappedChecker : public DepthCap {
 public:
  CappedChecker(JsonCheck& out, int max_depth) : DepthCap(max_depth), out_(out) {}

  bool null() { return room(); }
  bool boolean(bool) { return room(); }
  bool number_integer(Json::number_integer_t) { return room(); }
  bool number_unsigned(Json::number_unsigned_t) { return room(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return room(); }
  bool string(Json::string_t&) { return room(); }
  bool binary(Json::binary_t&) { return room(); }

  bool start_object(std::size_t) {
    if (depth_ == 0) out_.object = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool key(Json::string_t& k) {
    if (!room()) return false;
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
    if (!room()) return false;
    ++depth_;
    return true;
  }

  JsonCheck& out_;
};

}  // namespace

JsonParse parse_json_capped(std::string_view text, int max_depth) {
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
  CappedChecker checker(out, max_depth);
  if (!Json::sax_parse(text.begin(), text.end(), &checker)) {
    out.fault = checker.too_deep ? JsonParse::Fault::too_deep : JsonParse::Fault::syntax;
    out.object = false;
    out.keys.clear();
  }
  return out;
}

}  // namespace quorvel

// MessageTable: texts of one layer's messages in the program's languages,
// "zh" and "en", looked up by key. Texts hold named ("{name}") or positional
// ("{}") placeholders, filled by common/placeholders.h.
//
// A table is built once (from entries of a key with its two texts, or from
// one list of keys and texts per language) and only read afterwards, so any
// number of threads may look up at once. Tables that may be read after
// static destruction (motor and client threads still printing at the
// program's end) are made with `new` and never destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// One key with its text in both languages.
struct MessageEntry {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

class MessageTable {
 public:
  // The languages of every table, "zh" first.
  static constexpr std::string_view LANGUAGES[] = {"zh", "en"};

  // Key to text, of one language: looked up by hash, with a key given as a
  // view, as a line printed on a request's path looks its text up.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Texts = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;
  // One language's keys and texts, as written in a table's source.
  using LanguageTexts =
      std::pair<std::string_view, std::initializer_list<std::pair<std::string_view, std::string_view>>>;

  explicit MessageTable(std::span<const MessageEntry> entries);
  MessageTable(std::initializer_list<LanguageTexts> languages);

  // True when lang is "zh" or "en".
  static bool has_language(std::string_view lang) { return language_index(lang).has_value(); }
  // Where lang stands in LANGUAGES; nothing for another code.
  static std::optional<std::size_t> language_index(std::string_view lang);

  // The number of languages the table holds.
  std::size_t size() const { return texts_.size(); }
  // Every key and text of lang; std::out_of_range for a language it lacks.
  const Texts& at(std::string_view lang) const;

  // The text of key in lang; nothing when the key (or language) is unknown.
  std::optional<std::string_view> find(std::string_view lang, std::string_view key) const;
  // The text of key in lang; the key itself when the table lacks it.
  std::string_view text(std::string_view lang, std::string_view key) const;

 private:
  // The texts of lang, made when missing.
  Texts& language(std::string_view lang);
  // The texts of lang; null when the table lacks it.
  const Texts* language_texts(std::string_view lang) const;

  // Each language's texts, in the order the table first named them: two
  // of them, so found by a glance rather than a tree.
  std::vector<std::pair<std::string, Texts>> texts_;
};

}  // namespace quorvel

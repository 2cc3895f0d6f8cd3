/*
 * Fills and reads one map of texts for each language. Both constructors get a language's map from
 * language(), which appends it when missing, and add texts to it. The lookups go through
 * language_texts() and differ on a miss: at() throws, find() gives nothing and text() hands back
 * the key.
 */
#include "common/message_table.h"

#include <stdexcept>

namespace quorvel {

MessageTable::MessageTable(std::span<const MessageEntry> entries) {
  // Room for both languages up front: zh refers into texts_, and appending en would leave it
  // dangling if the vector had to grow.
  texts_.reserve(2);
  Texts& zh = language(LANGUAGES[0]);
  Texts& en = language(LANGUAGES[1]);
  for (const MessageEntry& e : entries) {
    // emplace leaves an existing entry alone, so the first text of a repeated key wins.
    zh.emplace(e.key, e.zh);
    en.emplace(e.key, e.en);
  }
}

MessageTable::MessageTable(std::initializer_list<LanguageTexts> languages) {
  for (const auto& [lang, texts] : languages) {
    Texts& table = language(lang);
    for (const auto& [key, text] : texts) table.emplace(key, text);
  }
}

std::optional<std::size_t> MessageTable::language_index(std::string_view lang) {
  for (std::size_t i = 0; i < std::size(LANGUAGES); ++i) {
    if (LANGUAGES[i] == lang) return i;
  }
  return std::nullopt;
}

MessageTable::Texts& MessageTable::language(std::string_view lang) {
  if (const Texts* texts = language_texts(lang)) return const_cast<Texts&>(*texts);
  return texts_.emplace_back(std::string(lang), Texts{}).second;
}

const MessageTable::Texts* MessageTable::language_texts(std::string_view lang) const {
  for (const auto& [name, texts] : texts_) {
    if (name == lang) return &texts;
  }
  return nullptr;
}

const MessageTable::Texts& MessageTable::at(std::string_view lang) const {
  const Texts* texts = language_texts(lang);
  if (!texts) throw std::out_of_range("no messages in language " + std::string(lang));
  return *texts;
}

std::optional<std::string_view> MessageTable::find(std::string_view lang, std::string_view key) const {
  const Texts* texts = language_texts(lang);
  if (!texts) return std::nullopt;
  const auto entry = texts->find(key);
  if (entry == texts->end()) return std::nullopt;
  return std::string_view(entry->second);
}

std::string_view MessageTable::text(std::string_view lang, std::string_view key) const {
  // On a miss the result views the caller's key, not the table, and lasts only as long as that
  // key's characters.
  return find(lang, key).value_or(key);
}

}  // namespace quorvel

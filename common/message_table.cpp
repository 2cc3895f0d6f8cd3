#include "common/message_table.h"

#include <stdexcept>

namespace quorvel {

MessageTable::MessageTable(std::span<const MessageEntry> entries) {
  Texts& zh = texts_[std::string(LANGUAGES[0])];
  Texts& en = texts_[std::string(LANGUAGES[1])];
  for (const MessageEntry& e : entries) {
    zh.emplace(e.key, e.zh);
    en.emplace(e.key, e.en);
  }
}

MessageTable::MessageTable(std::initializer_list<LanguageTexts> languages) {
  for (const auto& [lang, texts] : languages) {
    Texts& table = texts_[std::string(lang)];
    for (const auto& [key, text] : texts) table.emplace(key, text);
  }
}

bool MessageTable::has_language(std::string_view lang) {
  for (std::string_view l : LANGUAGES) {
    if (l == lang) return true;
  }
  return false;
}

const MessageTable::Texts& MessageTable::at(std::string_view lang) const {
  const auto it = texts_.find(lang);
  if (it == texts_.end()) throw std::out_of_range("no messages in language " + std::string(lang));
  return it->second;
}

std::optional<std::string_view> MessageTable::find(std::string_view lang, std::string_view key) const {
  const auto by_lang = texts_.find(lang);
  if (by_lang == texts_.end()) return std::nullopt;
  const auto entry = by_lang->second.find(key);
  if (entry == by_lang->second.end()) return std::nullopt;
  return std::string_view(entry->second);
}

std::string_view MessageTable::text(std::string_view lang, std::string_view key) const {
  return find(lang, key).value_or(key);
}

}  // namespace quorvel

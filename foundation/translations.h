// The window's and the 3-D workspace's string table: one Chinese and one
// English text per key, the current language, and the lookup tr.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

#include "common/message_table.h"

namespace quorvel::translations {

// Prefix of every log line of the 3-D workspace's host code.
inline constexpr std::string_view VIZ_LOG = "[3D] ";
// Prefix of the lines the 3-D page writes to its console.
inline constexpr std::string_view VIZ_CONSOLE = "[3D-console] ";

// One key with its text in both languages.
using Entry = MessageEntry;

// Every key of the table, in order; both languages hold the same keys.
std::span<const Entry> entries();

// The languages of the table, "zh" first.
inline constexpr const auto& LANGUAGES = MessageTable::LANGUAGES;

// True when lang is "zh" or "en".
bool has_language(std::string_view lang);

// The text of key in lang; nothing when the key (or language) is unknown.
std::optional<std::string_view> find(std::string_view lang, std::string_view key);

// The text of key in lang; the key itself when the table lacks it.
std::string_view text(std::string_view lang, std::string_view key);

// The keys of the table that the 3-D page gets start with this.
inline constexpr std::string_view PAGE_KEY_PREFIX = "viz_";

// The page's texts in lang, as the host sends them in its init and locale
// messages: every key starting with PAGE_KEY_PREFIX, in table order, with its
// English text when lang is "en" and its Chinese text otherwise.
nlohmann::ordered_json page_texts(std::string_view lang);

// Makes lang the current language when the table has it; else ignored.
void set_lang(std::string_view lang);
// The current language; "zh" at every start.
std::string current_lang();

// The text of key in the current language (the key itself when missing),
// its placeholders filled from values: an array fills "{}" in order, an
// object fills "{name}". When a placeholder has no value the text comes back
// exactly as stored. Values are written in their printed form.
std::string tr(std::string_view key, const nlohmann::ordered_json& values = nlohmann::ordered_json::object());
// Both kinds of value at once.
std::string tr(std::string_view key, const nlohmann::ordered_json& positional,
               const nlohmann::ordered_json& named);

}  // namespace quorvel::translations

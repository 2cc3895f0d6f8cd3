#include "foundation/translations.h"

#include <atomic>

#include "common/console.h"
#include "common/placeholders.h"

namespace quorvel::translations {
namespace {

// Never destroyed, like the other layers' tables: a thread still printing at
// the program's end may translate after static destruction.
const MessageTable& table() {
  static const MessageTable& t = *new MessageTable(entries());
  return t;
}

// 0 for "zh", 1 for "en"; only the GUI thread changes it.
std::atomic<int> g_lang{0};

int language_index(std::string_view lang) {
  for (int i = 0; i < 2; ++i) {
    if (LANGUAGES[i] == lang) return i;
  }
  return -1;
}

// The printer's line that counts the lines standard output did not take
// speaks the current language.
void note_unwritten_lines(int li) {
  set_unwritten_lines_note(table().text(LANGUAGES[li], "log_stdout_lines_dropped"));
}

[[maybe_unused]] const bool unwritten_lines_noted = [] {
  note_unwritten_lines(0);
  return true;
}();

}  // namespace

bool has_language(std::string_view lang) { return MessageTable::has_language(lang); }

std::optional<std::string_view> find(std::string_view lang, std::string_view key) {
  return table().find(lang, key);
}

std::string_view text(std::string_view lang, std::string_view key) { return table().text(lang, key); }

nlohmann::ordered_json page_texts(std::string_view lang) {
  const bool en = lang == "en";
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  for (const Entry& e : entries())
    if (e.key.starts_with(PAGE_KEY_PREFIX)) texts[std::string(e.key)] = std::string(en ? e.en : e.zh);
  return texts;
}

void set_lang(std::string_view lang) {
  const int li = language_index(lang);
  if (li < 0) return;
  g_lang.store(li);
  note_unwritten_lines(li);
}

std::string current_lang() { return std::string(LANGUAGES[g_lang.load()]); }

std::string tr(std::string_view key, const nlohmann::ordered_json& positional,
               const nlohmann::ordered_json& named) {
  const std::string_view stored = text(LANGUAGES[g_lang.load()], key);
  try {
    return fill_placeholders(stored, positional, named);
  } catch (const placeholder_error&) {  // a value missing: the text as stored
    return std::string(stored);
  }
}

std::string tr(std::string_view key, const nlohmann::ordered_json& values) {
  if (values.is_array()) return tr(key, values, nlohmann::ordered_json());
  return tr(key, nlohmann::ordered_json(), values);
}

}  // namespace quorvel::translations

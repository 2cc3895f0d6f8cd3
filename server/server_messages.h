// The control server's own message table: per language ("zh", "en") the
// same keys, texts with named placeholders in braces.
#pragma once

#include <string>
#include <string_view>

#include "common/message_table.h"

namespace quorvel::server {

using quorvel::MessageTable;

// translations.at(lang).at(key); never destroyed: client threads that
// outlive the program's end may still print.
extern const MessageTable& translations;

// The text of key in lang; the key itself when the table has no such entry.
std::string_view message_text(std::string_view lang, std::string_view key);

bool is_known_language(std::string_view lang);

}  // namespace quorvel::server

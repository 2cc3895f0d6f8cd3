// The JSON library as every part of the program uses it: nlohmann's
// ordered_json. Include this header, never <nlohmann/json.hpp> itself.
//
// The library is all templates, and the heavy ones (the document type's own
// members, the reader of a text held in a string or a character range, the
// writer) would otherwise be compiled and optimised again in every file that
// reads or writes a document. They are declared here as instantiated
// elsewhere, and instantiated once, in quorvel_common (json.cpp); a target
// that includes this header links quorvel_common. The library's member
// templates (conversions to and from other types, the readers of other
// inputs) are still made where they are used.
//
// Threads, ownership and errors are the library's own.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#ifdef QUORVEL_JSON_INSTANTIATE
#define QUORVEL_JSON_TEMPLATE template
#else
#define QUORVEL_JSON_TEMPLATE extern template
#endif

namespace quorvel::json_detail {
using Json = nlohmann::ordered_json;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using RangeInput = nlohmann::detail::iterator_input_adapter<const char*>;
using DomReader = nlohmann::detail::json_sax_dom_parser<Json>;
using FilteredDomReader = nlohmann::detail::json_sax_dom_callback_parser<Json>;
}  // namespace quorvel::json_detail

QUORVEL_JSON_TEMPLATE class nlohmann::basic_json<nlohmann::ordered_map>;
QUORVEL_JSON_TEMPLATE struct nlohmann::ordered_map<std::string, quorvel::json_detail::Json>;
QUORVEL_JSON_TEMPLATE class std::vector<quorvel::json_detail::Json>;
QUORVEL_JSON_TEMPLATE class nlohmann::detail::serializer<quorvel::json_detail::Json>;
QUORVEL_JSON_TEMPLATE class nlohmann::detail::json_sax_dom_parser<quorvel::json_detail::Json>;
QUORVEL_JSON_TEMPLATE class nlohmann::detail::json_sax_dom_callback_parser<quorvel::json_detail::Json>;

// The reader, for each input the program hands it.
#define QUORVEL_JSON_READER(Input)                                                           \
  QUORVEL_JSON_TEMPLATE class nlohmann::detail::lexer<quorvel::json_detail::Json, Input>;    \
  QUORVEL_JSON_TEMPLATE class nlohmann::detail::parser<quorvel::json_detail::Json, Input>;   \
  QUORVEL_JSON_TEMPLATE bool nlohmann::detail::parser<quorvel::json_detail::Json, Input>::   \
      sax_parse_internal<quorvel::json_detail::DomReader>(quorvel::json_detail::DomReader*); \
  QUORVEL_JSON_TEMPLATE bool nlohmann::detail::parser<quorvel::json_detail::Json, Input>::   \
      sax_parse_internal<quorvel::json_detail::FilteredDomReader>(quorvel::json_detail::FilteredDomReader*)
QUORVEL_JSON_READER(quorvel::json_detail::StringInput);
QUORVEL_JSON_READER(quorvel::json_detail::RangeInput);
#undef QUORVEL_JSON_READER
#undef QUORVEL_JSON_TEMPLATE

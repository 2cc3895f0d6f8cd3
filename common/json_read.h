// Reading JSON text with a cap on its nesting, for every text that comes
// from outside the program: requests on the control port, settings files and
// documents.
//
// The parser itself keeps its levels on the heap, but much of what is done
// with a document afterwards (copying, printing, comparing) recurses once per
// level; a document refused while it is parsed can never take those walks
// near a thread's stack limit. The parse stops at the first value beyond the
// cap, so a refused document costs no more than the cap's levels.
//
// Every well-formed text, of any shape and size (every request of the
// control port, from a 50-byte stop to a megabyte of rows), is built
// straight from its bytes in one pass. Under the control port's memory cap
// no shape of request costs more than the library's own parse of it
// (bench_json_read); without a cap, a long list of empty lists or objects,
// where every item is a heap block and allocation is nearly all the work,
// can cost up to about a quarter more, and every other shape less. Only a
// text that is broken, holds a number beyond a double, or meets a cap is
// read again by the library's parser (from its start), so the document, the
// verdict and the error text are the library's either way.
// parse_json_members reads as parse_json_capped does and keeps only some
// members of a top object, building nothing else.
//
// Time and memory grow with the text's length whatever its shape (members
// of one object add a logarithmic factor): a megabyte of any shape reads in
// tens of milliseconds. An object's members keep their order; a key given
// twice keeps the place of its first appearance and the value of its last.
//
// Memory: a document takes up to about 32 bytes per byte of its text (a
// list of empty lists or objects, each a heap block of its own). A caller
// that holds many texts at once, or reads them from a stranger, gives a
// memory cap in proportion to the text's size: the reader counts what it
// builds (each value, container, member key and text at the size the
// library gives it) in a pass that builds nothing, before the pass that
// builds, so a refused document costs no memory beyond its text. A text of
// at most 4 KiB is built at once, counted alike: refused, it has held no
// more than its cap for the moment of the build.
//
// Threads: no state; any thread. Errors: returned, never thrown (but for a
// lack of memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace quorvel {

// Deepest nesting of arrays and objects accepted from outside: far beyond
// any document of this system, far below what a recursive walk could not
// take.
inline constexpr int MAX_JSON_DEPTH = 1000;

// The most memory a document may take, in bytes as the reader counts them:
// `fixed` plus `per_text_byte` for each byte of its text.
struct JsonMemoryCap {
  std::size_t fixed = 0;
  std::size_t per_text_byte = 0;

  // No cap: any document the depth cap lets through is built.
  static constexpr JsonMemoryCap none() { return {SIZE_MAX, 0}; }
  // The cap for a text of n bytes (saturating).
  constexpr std::size_t of(std::size_t n) const {
    if (per_text_byte != 0 && n > (SIZE_MAX - fixed) / per_text_byte) return SIZE_MAX;
    return fixed + per_text_byte * n;
  }
};

struct JsonParse {
  enum class Fault {
    none,       // value holds the document
    syntax,     // not JSON, or a number beyond a double; error holds the reader's text
    too_deep,   // nested deeper than the cap
    too_large,  // would take more memory than its memory cap
  };
  nlohmann::ordered_json value;  // null unless fault is none
  Fault fault = Fault::none;
  // For a syntax fault the parser's description with its position, e.g.
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
  std::string error;

  explicit operator bool() const { return fault == Fault::none; }
};

// Parses text as one JSON document whose nesting is at most max_depth levels
// below the top value and whose memory stays within the cap.
JsonParse parse_json_capped(std::string_view text, int max_depth = MAX_JSON_DEPTH,
                            JsonMemoryCap memory = JsonMemoryCap::none());

// The members of a top object that parse_json_members keeps: values[i]
// takes the value of the member names[i] (of its last appearance when the
// key repeats) and stays as it was when there is none. After a fault the
// values are unspecified.
struct JsonMembers {
  std::span<const std::string_view> names;
  std::span<nlohmann::ordered_json> values;  // as many as names
  bool object = false;                       // the text was read and its top value is an object
};

// parse_json_capped's reading and verdict, for a caller that wants only some
// members of a top object: those go to `members` and the document is not
// built (its value stays null); a top value of another kind is read and
// dropped, with members.object false.
JsonParse parse_json_members(std::string_view text, JsonMembers& members, int max_depth = MAX_JSON_DEPTH,
                             JsonMemoryCap memory = JsonMemoryCap::none());

// What check_json_capped finds of a text without building its document.
struct JsonCheck {
  JsonParse::Fault fault = JsonParse::Fault::none;
  bool object = false;            // the top value is an object
  std::vector<std::string> keys;  // its members' keys, decoded, in order; a repeated one may repeat
  explicit operator bool() const { return fault == JsonParse::Fault::none; }
};

// The verdict parse_json_capped gives on the text (with the same caps), for
// a caller that keeps the text rather than the document: nothing is built,
// so a long text is checked in about the time of one pass over it.
JsonCheck check_json_capped(std::string_view text, int max_depth = MAX_JSON_DEPTH,
                            JsonMemoryCap memory = JsonMemoryCap::none());

// How many texts the calling thread has handed to the library's parser
// (broken ones, numbers beyond a double, texts beyond a cap); for tests
// and measurements.
std::size_t json_library_reads();

}  // namespace quorvel

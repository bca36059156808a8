// Reading the start of a JSON document that was cut short.
//
// Captured messages are kept as bounded samples, so a long JSON text (an
// event carrying seconds of base64 audio) arrives as its first bytes only.
// `ParseJsonPrefix` reads such a start as far as it goes: every container
// still open at the end is closed, a string cut in its middle keeps the text
// read so far (whole escapes and whole UTF-8 characters only), and a number,
// literal or object key cut in its middle is left out together with its
// member, since its value is unknown (12 may be the start of 125). Bytes that
// break the grammar before the end are not JSON: nothing is returned. A
// complete document reads exactly as ParseJson reads it (common/json.h).
//
// Linear in the input; nesting is bounded by kMaxJsonDepth as in ParseJson.
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace nimbet {

struct JsonPrefix {
  JsonValue value;
  // The bytes held the whole document.
  bool complete = false;
  // When they ended inside a string: where that string's text (after its
  // opening quote) starts. The cut string is then the last value read.
  std::optional<std::size_t> cut_string_at;
};

// Nullopt when the bytes are empty, hold only white space, or are not the
// start of a JSON document.
std::optional<JsonPrefix> ParseJsonPrefix(std::string_view bytes);

}  // namespace nimbet

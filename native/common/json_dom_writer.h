// The canonical JSON writer over a parsed simdjson DOM document, for readers
// that write members' canonical texts straight from the document instead of
// building a JsonValue first. Part of the core's JSON (common/json.h is the
// face the rest of the code uses); thread-safe as that writer is.
#pragma once

#include <simdjson.h>

#include <string>

namespace nimbet {

// Appends the canonical text of `e`: the text AppendCanonicalJson writes for
// the value ParseJson reads from the same document. Cannot fail: DOM strings
// are valid UTF-8, its doubles finite and its nesting within kMaxJsonDepth
// (the parser's bound).
void AppendCanonicalDom(std::string& out, simdjson::dom::element e);

}  // namespace nimbet

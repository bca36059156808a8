// The pieces of the JSON reader that work on simdjson's DOM, for the readers
// in common/ that keep a parsed document instead of building a JsonValue
// (json_document.cc). Part of the core's JSON: users include common/json.h or
// common/json_document.h, which keep simdjson out of their includes.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace nimbet::json_internal {

// Parsers are kept for reuse while they hold room for documents up to this
// size, and dropped after larger ones. Parser memory is about 14 bytes per
// input byte, of which only what a document touched is resident, so a kept
// parser holds at most a few MiB; a parser reallocated for every 100 KB
// document spends a third of its time faulting in fresh pages.
inline constexpr std::size_t kKeptParserCapacity = 256 * 1024;

// Parses `bytes` with `parser` (given the reader's depth bound first) into
// `root`. `padded`: kJsonPadding readable bytes follow `bytes`, so the text is
// read where it is instead of being copied. DOM refuses integers beyond 64
// bits, which ParseJsonOnDemand accepts.
simdjson::error_code ParseDomWith(simdjson::dom::parser& parser, std::string_view bytes,
                                  bool padded, simdjson::dom::element& root);

// The full reader (simdjson On Demand), which decides every document and
// names its errors; ParseJson uses it for what DOM refuses.
Result<JsonValue> ParseJsonOnDemand(std::string_view bytes);

// The JsonValue of a DOM value (what ParseJson builds from it).
bool ReadDom(simdjson::dom::element e, JsonValue& out);

JsonValue::Kind DomKind(simdjson::dom::element_type type);

}  // namespace nimbet::json_internal

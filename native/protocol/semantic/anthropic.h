// Anthropic Messages: filling the LlmSemantics record from request and
// response bodies, and reassembling a streamed response (an event stream)
// into the JSON text of one message.
//
// Pure functions, safe from any thread. Nothing here fails: a body that
// cannot be read leaves its half of the record untouched.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_document.h"
#include "protocol/semantic/llm_semantics.h"
#include "protocol/sse.h"

namespace nimbet::semantic {

// Response half first (id, model, stop reason, usage, output messages unless
// already set), then the request half (model, sampling parameters, stream
// flag, stop sequences, and through fill_anthropic_input the system
// instructions and input messages). Each half is skipped when its body is
// not a readable JSON object of the expected shape. The response body is read
// in place when it carries kJsonPadding spare bytes (as decoded bodies do).
void fill_anthropic(LlmSemantics& record, std::string_view request_body,
                    const std::string& response_body);

// Sets `system_instructions` and `input_messages` (both, even when absent)
// from the request's "system" value (absent when missing) and "messages",
// and raises `input_messages_has_unmapped` for blocks with no mapping.
// `size_hint` (the request body's size) is room reserved for the input
// messages text.
void fill_anthropic_input(LlmSemantics& record, JsonView system,
                          std::span<const JsonView> messages, std::size_t size_hint = 0);

// One message from the events of a streamed response: all text in one
// "text" block and all thinking in one "thinking" block (arrival order),
// then tool-use, server-tool-use and web-search-result blocks by index; id,
// model, stop reason and usage from message_start, with the counts a
// message_delta carries (output, and input and cache counts when present)
// replacing the opening ones. Events
// whose data is not JSON are skipped. Returns the canonical JSON text; empty
// only if it cannot be written.
std::string reassemble_anthropic(const std::vector<SseEvent>& events);

}  // namespace nimbet::semantic

// OpenAI Responses API (POST .../responses): filling the LlmSemantics record
// from request and response bodies, and rebuilding a streamed response (an
// event stream of "response.*" events) into the JSON text of one response.
//
// Conversation items map to message parts as follows, on both sides:
// "message" content ("input_text"/"output_text" and "refusal" as text,
// "input_image" as a uri or blob, "input_file" as a blob, uri or file part),
// "function_call" as a tool call (id "call_id"), "function_call_output" as a
// tool call response, "reasoning" as reasoning parts (summary texts), and the
// hosted "web_search_call", "file_search_call", "code_interpreter_call" and
// "mcp_call" as server tool calls with their results. Anything else becomes
// a generic part and raises the side's unmapped flag.
//
// Pure functions, safe from any thread. Nothing here fails: a body that
// cannot be read leaves its half of the record untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/semantic/llm_semantics.h"
#include "protocol/sse.h"

namespace nimbet::semantic {

// Response half first: id, model, usage (input, output, cached input and
// reasoning counts), the finish reason and, unless already set, one output
// message holding the parts of every output item in order. The raw finish
// reason is "completed" for a completed response, the incomplete details'
// reason (else "incomplete") for an incomplete one, and "failed" or
// "cancelled"; a response still in progress (a cut stream) has none. A
// completed response whose output calls a function finishes with
// "tool_call". Then the request half: model, temperature, top_p, max_tokens
// from "max_output_tokens", stream, and, when "instructions" or "input" is
// present, the system instructions ("instructions" text, then the text of
// system and developer messages) and the input messages. A string "input" is
// one user message. Of a list of items, consecutive assistant-side items
// (assistant messages, function calls, reasoning, hosted tool calls) form one
// assistant message and consecutive function call outputs one tool message,
// so the output of an earlier response, passed back as input, reads as the
// assistant message it was. Each half is skipped when its body is not a
// readable JSON object of the expected shape. The response body is read in
// place when it carries kJsonPadding spare bytes.
void fill_openai_responses(LlmSemantics& record, std::string_view request_body,
                           const std::string& response_body);

// One response object from the events of a streamed response. The kind of an
// event is its event name, else its data's "type". The last final event
// ("response.completed", "response.incomplete", "response.failed") carries
// the whole response, which is taken as it is. A stream cut before it is
// rebuilt: the latest response snapshot ("response.created",
// "response.in_progress", "response.queued") with "output" set to the items
// seen, by output index: each item as last announced or completed
// ("response.output_item.added"/".done") with the text, refusal, function
// argument and reasoning summary deltas that arrived for it appended. Events
// whose data is not JSON are skipped. Returns the canonical JSON text ("{}"
// when nothing usable arrived); empty only if it cannot be written.
std::string reassemble_openai_responses(const std::vector<SseEvent>& events);

}  // namespace nimbet::semantic

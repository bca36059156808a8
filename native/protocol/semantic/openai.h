// OpenAI chat completions and embeddings: filling the LlmSemantics record
// from request and response bodies, and merging a streamed chat completion
// (an event stream of chunks) into one chat-completion JSON text.
//
// Pure functions over byte strings, safe from any thread. Nothing here fails:
// a body that cannot be read leaves its half of the record untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/semantic/llm_semantics.h"
#include "protocol/sse.h"

namespace nimbet::semantic {

// Response half first (id, model, finish reasons, output messages unless
// already set, usage), then the request half (model, sampling parameters,
// stream flag, stop sequences, input messages and system instructions).
// Each half is skipped when its body is not a readable JSON object of the
// expected shape (a listed member with another JSON type or given twice,
// "choices": null). The response body is read in place when it carries
// kJsonPadding spare bytes (as decoded bodies do).
void fill_openai_chat(LlmSemantics& record, std::string_view request_body,
                      const std::string& response_body);

// Response model and prompt-token count of an embeddings response, and the
// request model ("model" when a string; nothing else of the request is read).
void fill_openai_embeddings(LlmSemantics& record, std::string_view request_body,
                            const std::string& response_body);

// Merges the chunks of a streamed chat completion into the JSON text of one
// chat completion. Each choice is merged on its own by its "index" (missing
// means 0) and listed in ascending index order, one empty choice when the
// stream named none: content and refusal concatenated, tool calls assembled
// by index, the legacy function call assembled, last finish reason. The
// first non-empty id and model name the completion (Azure opens with ""),
// the last object "usage" is kept. Events that are not JSON, the "[DONE]"
// marker included, are skipped. Returns the canonical JSON text; empty only
// if it cannot be written.
std::string MergeOpenAIChunks(const std::vector<SseEvent>& events);

}  // namespace nimbet::semantic

// Bedrock's Converse API (Converse and ConverseStream), and Amazon Nova's
// InvokeModel bodies, which use the same message schema: filling the
// LlmSemantics record and reassembling a stream's events into one Converse
// response.
//
// Pure functions, safe from any thread. Nothing here fails: a body that
// cannot be read leaves its half of the record untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/semantic/bedrock.h"
#include "protocol/semantic/llm_semantics.h"

namespace nimbet::semantic {

// Response half (stop reason, usage, output message unless already set),
// then the request half ("messages" with their content blocks, "system"
// text blocks, "inferenceConfig"). Nova's spellings of the configuration
// ("max_new_tokens", "top_p", "top_k") and of the cache counts
// ("cacheReadInputTokenCount", "cacheWriteInputTokenCount") are read too.
// The response body is read in place when it carries kJsonPadding spare
// bytes.
void fill_converse(LlmSemantics& record, std::string_view request_body,
                   const std::string& response_body);

// One Converse response from a stream's events (messageStart,
// contentBlockStart, contentBlockDelta, contentBlockStop, messageStop,
// metadata): {"output": {"message": {"content": [blocks], "role": role}},
// "stopReason": ..., "usage": ..., "metrics": ...}, the blocks in ascending
// contentBlockIndex, each whole: text pieces joined, tool input pieces
// joined and parsed (an empty object when they do not parse), reasoning
// text and signature joined. A stream that ended on an exception has that
// exception as its stop reason and an "error" member (SetStreamError).
// Returns the canonical JSON text; empty only if it cannot be written.
std::string reassemble_converse(const std::vector<BedrockStream::Event>& events,
                                const BedrockStream& end);

}  // namespace nimbet::semantic

// LLM semantics dispatch: from one captured HTTP exchange (host, path, raw
// request and response bodies) to an LlmSemantics record, or nothing.
//
// Stateless and safe from any thread; the record owns everything it holds.
#pragma once

#include <optional>
#include <string_view>

#include "common/limits.h"
#include "protocol/semantic/llm_semantics.h"

namespace nimbet::semantic {

// Decodes the response (zlib or gzip by magic bytes, within
// `limits.max_decoded_bytes`), tells an event stream from a plain body,
// chooses operation (from the path) and provider (from an Anthropic path of
// Vertex AI or Bedrock, else the host, else the bodies), tells OpenAI's
// Responses API from chat completions (by its create path, a body whose
// "object" is "response", or "response.*" events) and runs the matching
// extractor. A model named only by a cloud path becomes the request model. Returns nullopt for a plain
// body whose path names no known operation, or whose provider is neither
// named by the host nor recognisable in the body. An event stream always
// yields a record (provider "" when no provider can be told). Never fails
// on body content.
std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path,
                                      std::string_view request_body, std::string_view response_body,
                                      const Limits& limits);

}  // namespace nimbet::semantic

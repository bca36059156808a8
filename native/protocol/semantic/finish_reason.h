// Mapping of provider finish and stop reasons to the OpenTelemetry GenAI
// finish-reason vocabulary ("stop", "length", "tool_call", "content_filter",
// "error").
//
// Pure function, safe from any thread; the returned view points at static text.
#pragma once

#include <optional>
#include <string_view>

namespace nimbet::semantic {

// The OpenTelemetry name for `reason` as reported by `provider` ("openai" or
// "anthropic"), or nullopt when the reason has no mapping (the raw reason is
// still reported elsewhere). Matches are exact and case-sensitive; the
// Anthropic-only reasons map only under the provider name "anthropic". Under
// "gcp.gemini" and "gcp.vertex_ai" only Gemini's reasons map ("STOP",
// "MAX_TOKENS", the safety and policy blocks) and every other reason is
// "error". Under "aws.bedrock" the Converse API's reasons and those of the
// model families Bedrock serves map too (an exception that ended a stream
// does not).
std::optional<std::string_view> finish_reason_to_otel(std::string_view provider,
                                                      std::string_view reason);

}  // namespace nimbet::semantic

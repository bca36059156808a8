// Google Gemini (the Gemini API and Vertex AI): recognising a call from its
// path, host and body, filling the LlmSemantics record from generateContent
// and embedContent bodies, and merging both stream forms (an event stream
// with "alt=sse", else one JSON array of partial responses) into the JSON
// text of one response.
//
// The API accepts every member under its lowerCamelCase name or its
// snake_case original, and the official clients send some of each; both are
// read, the camelCase one winning when a body carries both. Enumerations may
// arrive as numbers (protobuf-based clients send "finishReason": 1) and read
// as their names.
//
// Pure functions, safe from any thread. Nothing here fails: a body that
// cannot be read leaves its half of the record untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_document.h"
#include "protocol/semantic/llm_semantics.h"
#include "protocol/sse.h"

namespace nimbet::semantic {

// The OpenTelemetry GenAI provider names.
inline constexpr std::string_view kGeminiProvider = "gcp.gemini";
inline constexpr std::string_view kVertexAIProvider = "gcp.vertex_ai";

// What a Gemini path says: the method suffix after the model name.
struct GeminiCall {
  std::string_view operation;  // "generate_content" or "embeddings"
  bool streaming = false;      // ":streamGenerateContent"
  // The last path segment before the method's ':' ("gemini-2.5-flash" in
  // ".../models/gemini-2.5-flash:generateContent"); absent when empty.
  std::optional<std::string> model;
};

// The call a path names by one of the method suffixes ":streamGenerateContent",
// ":generateContent", ":batchEmbedContents", ":embedContent" (case-sensitive
// substrings), or nullopt.
std::optional<GeminiCall> gemini_call_from_path(std::string_view path);

// The provider a host names: "gcp.gemini" for a host containing
// "generativelanguage", "gcp.vertex_ai" for one containing "aiplatform", ""
// for any other host.
std::string_view gemini_provider_from_host(std::string_view host);

// The provider for a host that names none (gateways, proxies), from the
// decoded response: when the first JSON value it carries (the plain body,
// the first element of a JSON array, the first event whose data is JSON) is
// an object with "candidates" or "usageMetadata" (either spelling), or, for
// an embeddings call, "embedding" or "embeddings", the provider is
// "gcp.vertex_ai" when the path contains "/publishers/google/", else
// "gcp.gemini". Returns "" when the body shows no Gemini response.
std::string_view gemini_provider_from_body(std::string_view path, const GeminiCall& call,
                                           const std::string& body,
                                           const std::vector<SseEvent>* events);

// True when `body`, after leading JSON whitespace, opens a JSON array: the
// unframed stream form.
bool looks_like_gemini_array(std::string_view body);

// Merge of partial responses into one response: per candidate (by "index",
// else its position in the chunk), the texts of one kind (answer text or
// thought text) concatenated into one part that stands where its first
// fragment arrived, every other part kept whole in arrival order, the last
// "finishReason"; the last "usageMetadata", "promptFeedback", "responseId"
// and "modelVersion" that appear. Partial responses that are not JSON objects
// of the expected shape are skipped, so a stream cut mid-way keeps what
// arrived. Returns the canonical JSON text; empty only if it cannot be
// written.
std::string merge_gemini_events(const std::vector<SseEvent>& events);
// The same for a JSON array of partial responses; an array cut mid-way
// yields the elements that are complete.
std::string merge_gemini_array(const std::string& body);

// Response half first (id, model version, finish reasons, output messages
// unless already set, usage), then the request half (generation config,
// system instruction, contents). `call` supplies the request model and the
// stream flag, which come from the path and are set whatever the bodies
// hold. The response body is read in place when it carries kJsonPadding
// spare bytes (as decoded bodies do).
void fill_gemini(LlmSemantics& record, const GeminiCall& call, std::string_view request_body,
                 const std::string& response_body);

// Request model (from the path), response model version and prompt-token
// count of an embedContent or batchEmbedContents response; the request body
// is not read.
void fill_gemini_embeddings(LlmSemantics& record, const GeminiCall& call,
                            const std::string& response_body);

// The name of a finish or block reason that may arrive as a number:
// a string as it is; 1 "STOP", 2 "MAX_TOKENS", 3 "SAFETY", 4 "RECITATION",
// 5 "OTHER", 6 "BLOCKLIST", 7 "PROHIBITED_CONTENT", 8 "SPII",
// 9 "MALFORMED_FUNCTION_CALL", 10 "IMAGE_SAFETY", any other integer its
// decimal text; nullopt for any other value.
std::optional<std::string> gemini_finish_reason_name(JsonView value);

}  // namespace nimbet::semantic

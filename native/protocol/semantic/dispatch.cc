#include "protocol/semantic/dispatch.h"

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_document.h"
#include "protocol/semantic/anthropic.h"
#include "protocol/semantic/bedrock.h"
#include "protocol/semantic/cloud_model_path.h"
#include "protocol/semantic/gemini.h"
#include "protocol/semantic/openai.h"
#include "protocol/semantic/openai_responses.h"
#include "protocol/semantic/response_decoding.h"
#include "protocol/sse.h"

namespace nimbet::semantic {
namespace {

// kOpenAIResponses is OpenAI's Responses API: provider "openai", read by its
// own extractor.
enum class Provider { kUnknown, kOpenAI, kAnthropic, kOpenAIResponses };

std::string_view ProviderName(Provider p) {
  switch (p) {
    case Provider::kOpenAI:
    case Provider::kOpenAIResponses:
      return "openai";
    case Provider::kAnthropic:
      return "anthropic";
    case Provider::kUnknown:
      break;
  }
  return "";
}

// A Responses API create call: the path, up to any query, ends in
// "/responses". Its sub-resources (.../responses/ID, .../input_items,
// .../cancel) are other calls and fall to the other rules.
bool IsResponsesCreatePath(std::string_view path) {
  return path.substr(0, path.find('?')).ends_with("/responses");
}

// Step 3: the operation from the path; nullopt when no rule matches. The
// Responses API and Anthropic on Vertex AI are chat.
std::optional<std::string_view> OperationFromPath(std::string_view path,
                                                  bool anthropic_cloud_path) {
  if (IsResponsesCreatePath(path)) return "chat";
  if (path.find("/chat/completions") != std::string_view::npos) return "chat";
  if (path.find("/messages") != std::string_view::npos) return "chat";
  if (path.find("/embeddings") != std::string_view::npos) return "embeddings";
  if (anthropic_cloud_path) return "chat";
  return std::nullopt;
}

// Step 4: the provider named by the host, if any ("openai" wins when both
// appear).
Provider ProviderFromHost(std::string_view host) {
  if (host.find("openai") != std::string_view::npos) return Provider::kOpenAI;
  if (host.find("anthropic") != std::string_view::npos) return Provider::kAnthropic;
  return Provider::kUnknown;
}

// Step 5.2: the first event that tells the provider decides it. Responses
// API events are named, and typed, "response.<something>".
Provider ProviderFromEvents(const std::vector<SseEvent>& events) {
  for (const SseEvent& event : events) {
    if (event.event && *event.event == "message_start") return Provider::kAnthropic;
    if (event.event && event.event->starts_with("response.")) return Provider::kOpenAIResponses;
    Result<JsonValue> data = ParseJson(event.data);
    if (!data) continue;  // "[DONE]" and other non-JSON data decide nothing
    const std::optional<std::string_view> type = (*data)["type"].AsString();
    if (type && *type == "message_start") return Provider::kAnthropic;
    if (type && type->starts_with("response.")) return Provider::kOpenAIResponses;
    if (data->Has("choices")) return Provider::kOpenAI;
  }
  return Provider::kUnknown;
}

// Step 6.2: the provider from the shape of a plain response object.
Provider ProviderFromBody(const std::string& body) {
  std::optional<JsonDocument> parsed = JsonDocument::ParseInPlace(body);
  if (!parsed || !parsed->root().is_object()) return Provider::kUnknown;
  const JsonView object = parsed->root();
  // A Responses API body also has usage "input_tokens"; its "object" tells.
  const std::optional<std::string_view> kind = object["object"].AsString();
  if (kind && *kind == "response") return Provider::kOpenAIResponses;
  if (object.Has("stop_reason")) return Provider::kAnthropic;
  if (object["usage"].Has("input_tokens")) return Provider::kAnthropic;
  if (object.Has("choices")) return Provider::kOpenAI;
  if (object["usage"].Has("prompt_tokens")) return Provider::kOpenAI;
  return Provider::kUnknown;
}

LlmSemantics FreshRecord(std::string_view provider, std::string_view operation,
                         std::string decoded, bool from_stream) {
  LlmSemantics record;
  record.provider = std::string(provider);
  record.operation = std::string(operation);
  record.output_type = "text";
  // The extractors read the body in place when it has the reader's padding
  // (decoded bodies come with it; reassembled ones get it here).
  PadForJson(decoded);
  record.decoded_response = std::move(decoded);
  record.reassembled_from_stream = from_stream;
  return record;
}

LlmSemantics FreshRecord(Provider provider, std::string_view operation, std::string decoded,
                         bool from_stream) {
  return FreshRecord(ProviderName(provider), operation, std::move(decoded), from_stream);
}

// Step 5: an event stream always yields a record; the provider's own
// reassembly turns it into one response the extractor reads like a plain
// body. Extractors read the body out of the record's `decoded_response`,
// which none of them writes, so the body is held once.
LlmSemantics StreamPath(Provider provider, std::string_view operation,
                        std::string_view request_body, std::string_view decoded) {
  std::vector<SseEvent> events = sse::parse(decoded);
  if (provider == Provider::kUnknown) provider = ProviderFromEvents(events);

  if (provider == Provider::kAnthropic) {
    LlmSemantics record = FreshRecord(provider, operation, reassemble_anthropic(events), true);
    fill_anthropic(record, request_body, *record.decoded_response);
    return record;
  }
  if (provider == Provider::kOpenAI) {
    LlmSemantics record = FreshRecord(provider, operation, MergeOpenAIChunks(events), true);
    fill_openai_chat(record, request_body, *record.decoded_response);
    return record;
  }
  if (provider == Provider::kOpenAIResponses) {
    LlmSemantics record =
        FreshRecord(provider, operation, reassemble_openai_responses(events), true);
    fill_openai_responses(record, request_body, *record.decoded_response);
    return record;
  }
  std::string joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(events[i].data);
  }
  return FreshRecord(Provider::kUnknown, operation, std::move(joined), true);
}

// Step 6: the plain path.
std::optional<LlmSemantics> PlainPath(Provider provider,
                                      std::optional<std::string_view> operation,
                                      std::string_view request_body, std::string decoded) {
  if (!operation) return std::nullopt;
  if (provider == Provider::kUnknown) {
    provider = ProviderFromBody(decoded);
    if (provider == Provider::kUnknown) return std::nullopt;
  }
  LlmSemantics record = FreshRecord(provider, *operation, std::move(decoded), false);
  const std::string& body = *record.decoded_response;
  if (provider == Provider::kOpenAIResponses) {
    fill_openai_responses(record, request_body, body);
  } else if (provider == Provider::kOpenAI && *operation == "chat") {
    fill_openai_chat(record, request_body, body);
  } else if (provider == Provider::kOpenAI) {
    fill_openai_embeddings(record, request_body, body);
  } else if (*operation == "chat") {
    fill_anthropic(record, request_body, body);
  }
  // Anthropic embeddings: no extractor; provider, operation and the body only.
  return record;
}

// A Gemini call: the provider from the host, else from the response shape.
// nullopt when neither tells (the exchange then goes the common way, so
// other traffic on such a path keeps its result).
std::optional<LlmSemantics> GeminiPath(const GeminiCall& call, std::string_view host,
                                       std::string_view path, std::string_view request_body,
                                       DecodedBody& decoded) {
  const bool sse = looks_like_sse(decoded.bytes);
  std::vector<SseEvent> events;
  if (sse) events = sse::parse(decoded.bytes);
  std::string_view provider = gemini_provider_from_host(host);
  if (provider.empty()) {
    provider = gemini_provider_from_body(path, call, decoded.bytes, sse ? &events : nullptr);
    if (provider.empty()) return std::nullopt;
  }
  // Both stream forms become one response the extractor reads like a plain one.
  const bool array = !sse && looks_like_gemini_array(decoded.bytes);
  std::string body = sse     ? merge_gemini_events(events)
                     : array ? merge_gemini_array(decoded.bytes)
                             : std::move(decoded.bytes);
  LlmSemantics record = FreshRecord(provider, call.operation, std::move(body), sse || array);
  if (call.operation == "embeddings" && !record.reassembled_from_stream) {
    fill_gemini_embeddings(record, call, *record.decoded_response);
  } else {
    fill_gemini(record, call, request_body, *record.decoded_response);
  }
  return record;
}

}  // namespace

std::optional<LlmSemantics> parse_llm(std::string_view host, std::string_view path,
                                      std::string_view request_body, std::string_view response_body,
                                      const Limits& limits) {
  // Step 1: only the response is decoded; the request goes on as sent.
  DecodedBody decoded = DecodeResponseBody(response_body, limits.max_decoded_bytes);
  // Bedrock Runtime's model operations name themselves in the path, on any
  // host; its own host serves nothing else that is an LLM call.
  if (std::optional<BedrockCall> bedrock = bedrock_call_from_path(path)) {
    return parse_bedrock(*bedrock, request_body, std::move(decoded.bytes), limits);
  }
  if (is_bedrock_runtime_host(host)) return std::nullopt;
  // Gemini's method suffixes are tested before the common paths.
  if (std::optional<GeminiCall> gemini = gemini_call_from_path(path)) {
    if (auto record = GeminiPath(*gemini, host, path, request_body, decoded)) return record;
  }
  // Steps 3 and 4. A path of Anthropic on Vertex AI names the provider (and
  // the model) whatever the host; a host that names OpenAI speaks the
  // Responses API on its create path.
  std::optional<std::string> cloud_model = AnthropicCloudModel(path);
  const std::optional<std::string_view> operation =
      OperationFromPath(path, cloud_model.has_value());
  Provider provider = cloud_model ? Provider::kAnthropic : ProviderFromHost(host);
  if (provider == Provider::kOpenAI && IsResponsesCreatePath(path)) {
    provider = Provider::kOpenAIResponses;
  }

  // Step 2: the stream test picks the path.
  std::optional<LlmSemantics> record;
  if (looks_like_sse(decoded.bytes)) {
    record = StreamPath(provider, operation.value_or("chat"), request_body, decoded.bytes);
  } else {
    record = PlainPath(provider, operation, request_body, std::move(decoded.bytes));
  }
  // Vertex AI names the model in the path, not in the body, and is the
  // provider of record for the Anthropic models it serves.
  if (record && cloud_model) {
    if (!record->request_model) record->request_model = std::move(cloud_model);
    record->provider = std::string(kVertexAIProvider);
  }
  return record;
}

}  // namespace nimbet::semantic

/*
 * Recognises AWS Bedrock Runtime calls by host and path, reads the binary event stream that the
 * streaming operations answer with, and builds one LlmSemantics record per exchange. parse_bedrock
 * sends Converse operations to ConversePath and InvokeModel operations to InvokePath. Each path
 * checks the body for event-stream framing, reassembles a framed body into the operation's plain
 * response JSON, stores that text in the record through FreshRecord, and then fills the record
 * from the request body and the stored text. InvokePath also picks a model family, which decides
 * both how the chunks are merged and which filler reads the result. parse_bedrock then sets the
 * provider and the stream flag from the call and falls back to the path's model.
 */
#include "protocol/semantic/bedrock.h"

#include <array>
#include <utility>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "protocol/event_stream.h"
#include "protocol/semantic/anthropic.h"
#include "protocol/semantic/bedrock_converse.h"
#include "protocol/semantic/bedrock_models.h"
#include "protocol/semantic/cloud_model_path.h"
#include "protocol/sse.h"

namespace nimbet::semantic {
namespace {

// One entry of the suffix table: a path ending in `suffix` is a call to `api`.
struct Operation {
  std::string_view suffix;
  BedrockApi api;
};

// The longer suffix first where one ends the other's prefix.
constexpr std::array<Operation, 4> kOperations = {{
    {"/converse-stream", BedrockApi::kConverseStream},
    {"/converse", BedrockApi::kConverse},
    {"/invoke-with-response-stream", BedrockApi::kInvokeStream},
    {"/invoke", BedrockApi::kInvoke},
}};

// Gives `record.stream` from the operation alone, so a streaming operation whose body came back
// unframed still counts as a stream.
bool IsStreamApi(BedrockApi api) {
  return api == BedrockApi::kConverseStream || api == BedrockApi::kInvokeStream;
}

// The chunks of an InvokeModelWithResponseStream answer: each "chunk"
// event's {"bytes": base64} decoded and parsed. A chunk that does not decode
// or parse is skipped.
std::vector<JsonValue> DecodeChunks(const BedrockStream& stream) {
  std::vector<JsonValue> chunks;
  for (const BedrockStream::Event& event : stream.events) {
    // Other event types, including events with no ":event-type" header (type ""), carry no model
    // output here.
    if (event.type != "chunk") continue;
    std::optional<std::string_view> bytes = event.payload["bytes"].AsString();
    if (!bytes) continue;
    std::optional<std::string> decoded = DecodeBase64(*bytes);
    if (!decoded) continue;
    Result<JsonValue> chunk = ParseJson(*decoded);
    if (chunk) chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

// Bedrock appends its own usage to the last chunk of every family's stream.
const JsonValue* InvocationMetrics(const std::vector<JsonValue>& chunks) {
  // Scans from the back, so the last chunk that carries metrics wins. An unframed body leaves
  // `chunks` empty, so it never yields metrics here.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (const JsonValue* metrics = it->Find("amazon-bedrock-invocationMetrics")) return metrics;
  }
  return nullptr;
}

// Writing failures become "", the same empty-on-failure result that reassemble_anthropic gives.
std::string WriteOrEmpty(const JsonValue& value) {
  return ToCanonicalJson(value).value_or(std::string());
}

// Anthropic's stream events, as the Messages API sends them in server-sent
// events, arrive one per chunk; the data's "type" names each.
std::string ReassembleAnthropicChunks(const std::vector<JsonValue>& chunks,
                                      const BedrockStream& stream) {
  // Each chunk is written back to JSON text as the data of an SSE event with no event name or id,
  // because reassemble_anthropic takes the event kind from the data's "type". A chunk that cannot
  // be written is dropped.
  std::vector<SseEvent> events;
  events.reserve(chunks.size());
  for (const JsonValue& chunk : chunks) {
    if (std::optional<std::string> text = ToCanonicalJson(chunk)) {
      events.push_back(SseEvent{std::move(*text), std::nullopt, std::nullopt});
    }
  }
  std::string text = reassemble_anthropic(events);
  // With a stream error, the reassembled message is parsed again so that its stop_reason becomes
  // the error type and an "error" member is added. If the text does not parse (for example it is
  // empty), it is returned without the error.
  if (!stream.error_type) return text;
  Result<JsonValue> message = ParseJson(text);
  if (!message) return text;
  message->Set("stop_reason", JsonValue::String(*stream.error_type));
  SetStreamError(*message, stream);
  return WriteOrEmpty(*message);
}

// Nova's stream chunks are Converse stream events, each an object whose one
// member names the event.
std::vector<BedrockStream::Event> NovaEvents(std::vector<JsonValue>& chunks) {
  // Moves each member out of `chunks`, which leaves the chunks hollow. InvokePath therefore copies
  // the invocation metrics before it calls this. The metrics member is not a Converse event, so it
  // is skipped.
  std::vector<BedrockStream::Event> events;
  for (JsonValue& chunk : chunks) {
    JsonValue::Object* members = chunk.AsObject();
    if (members == nullptr) continue;
    for (auto& [key, value] : *members) {
      if (key == "amazon-bedrock-invocationMetrics") continue;
      events.push_back(BedrockStream::Event{key, std::move(value)});
    }
  }
  return events;
}

// The body is padded so the fillers can parse the stored text in place, and fill_anthropic reads
// in place only when that padding is present. `output_type` is "text" for every call, embeddings
// included.
LlmSemantics FreshRecord(const BedrockCall& call, std::string_view operation, std::string body,
                         bool from_stream) {
  LlmSemantics record;
  record.provider = std::string(kBedrockProvider);
  record.operation = std::string(operation);
  record.output_type = "text";
  PadForJson(body);
  record.decoded_response = std::move(body);
  record.reassembled_from_stream = from_stream;
  record.stream = IsStreamApi(call.api);
  return record;
}

LlmSemantics ConversePath(const BedrockCall& call, std::string_view request_body,
                          std::string decoded, const Limits& limits) {
  // Framing is told from the body's prelude, not from the operation. A streaming call that
  // answered with plain JSON, such as an error body, is read as it stands, with
  // `reassembled_from_stream` false.
  const bool framed = looks_like_event_stream(decoded);
  if (framed) {
    const BedrockStream stream = read_bedrock_stream(decoded, limits);
    decoded = reassemble_converse(stream.events, stream);
  }
  LlmSemantics record = FreshRecord(call, "chat", std::move(decoded), framed);
  // Reads the padded copy held by the record, not `decoded`, which has been moved from.
  fill_converse(record, request_body, *record.decoded_response);
  return record;
}

LlmSemantics InvokePath(const BedrockCall& call, std::string_view request_body,
                        std::string decoded, const Limits& limits) {
  const bool framed = looks_like_event_stream(decoded);
  BedrockStream stream;
  std::vector<JsonValue> chunks;
  // The first response object the family is judged by: the first decoded chunk, or the whole plain
  // body. It stays default-constructed when neither is readable.
  JsonValue first;
  if (framed) {
    stream = read_bedrock_stream(decoded, limits);
    chunks = DecodeChunks(stream);
    // A copy, because the chunks are still needed for merging below.
    if (!chunks.empty()) first = chunks.front();
  } else if (Result<JsonValue> body = ParseJson(decoded)) {
    first = std::move(*body);
  }
  const BedrockFamily family = bedrock_family(call.model, request_body, first);
  // Either the family or the model id alone marks an embedding call, so operation "embeddings" can
  // apply even when the family is kUnknown.
  const bool embeddings =
      family == BedrockFamily::kTitanEmbed || bedrock_embedding_model(call.model);

  std::optional<JsonValue> metrics;
  // Copied before the switch because the Nova, Titan-embed and unknown branches move the chunks
  // out.
  if (const JsonValue* found = InvocationMetrics(chunks)) metrics = *found;
  if (framed) {
    switch (family) {
      case BedrockFamily::kAnthropic:
        decoded = ReassembleAnthropicChunks(chunks, stream);
        break;
      case BedrockFamily::kNova:
        decoded = reassemble_converse(NovaEvents(chunks), stream);
        break;
      case BedrockFamily::kTitanText:
      case BedrockFamily::kLlama:
      case BedrockFamily::kMistral:
      case BedrockFamily::kCohere: {
        JsonValue merged = merge_bedrock_completion(family, chunks, stream.error_type);
        SetStreamError(merged, stream);
        decoded = WriteOrEmpty(merged);
        break;
      }
      case BedrockFamily::kTitanEmbed:
      case BedrockFamily::kUnknown: {
        // No family to merge by: the chunks side by side, so the payload
        // still shows what was said.
        JsonValue all = JsonValue::MakeArray(std::move(chunks));
        decoded = WriteOrEmpty(all);
        break;
      }
    }
  }

  // The operation name is decided here, before any filler runs.
  LlmSemantics record = FreshRecord(call, embeddings ? "embeddings" : "chat", std::move(decoded),
                                    framed);
  const std::string& body = *record.decoded_response;
  switch (family) {
    case BedrockFamily::kAnthropic:
      fill_anthropic(record, request_body, body);
      break;
    case BedrockFamily::kNova:
      fill_converse(record, request_body, body);
      break;
    case BedrockFamily::kTitanText:
    case BedrockFamily::kLlama:
    case BedrockFamily::kMistral:
    case BedrockFamily::kCohere:
      fill_bedrock_completion(family, record, request_body, body);
      break;
    case BedrockFamily::kTitanEmbed:
      fill_titan_embeddings(record, body);
      break;
    // An unknown family is left with only what FreshRecord and parse_bedrock set, such as the
    // stored body and the model from the path.
    case BedrockFamily::kUnknown:
      break;
  }
  // The counts Bedrock measured itself stand in for those the family's
  // events did not carry.
  if (metrics) {
    // Example: an Anthropic stream whose message_start gave input_tokens 12 keeps 12 and ignores
    // "inputTokenCount". A Llama merge that carried no counts takes both counts from the metrics.
    if (!record.input_tokens) record.input_tokens = (*metrics)["inputTokenCount"].AsInt64();
    if (!record.output_tokens) record.output_tokens = (*metrics)["outputTokenCount"].AsInt64();
  }
  return record;
}

}  // namespace

// Example: "/model/meta.llama3/invoke-with-response-stream?x=1" is cut at '?', matches the
// "/invoke-with-response-stream" entry, leaves "/model/meta.llama3", and yields segment
// "meta.llama3". A path that ends in a suffix but lacks "/model/" returns nullopt at once, without
// trying the other suffixes.
std::optional<BedrockCall> bedrock_call_from_path(std::string_view path) {
  constexpr std::string_view kModel = "/model/";
  path = path.substr(0, path.find('?'));
  for (const Operation& op : kOperations) {
    if (!path.ends_with(op.suffix)) continue;
    const std::string_view before = path.substr(0, path.size() - op.suffix.size());
    const std::size_t at = before.find(kModel);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view segment = before.substr(at + kModel.size());
    if (segment.empty()) return std::nullopt;
    return BedrockCall{op.api, DecodedModelName(segment)};
  }
  return std::nullopt;
}

// Example: "Bedrock-Runtime.us-east-1.amazonaws.com.:443" drops ":443", is lowered, loses its
// trailing dot and the domain, and leaves "bedrock-runtime.us-east-1". The prefix matches and the
// region "us-east-1" has no dot, so the result is true. A region such as "a.b" is refused.
bool is_bedrock_runtime_host(std::string_view host) {
  // Drop a port; a bracketed IPv6 literal is never a Bedrock name anyway.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name(host);
  for (char& c : name) c = AsciiLower(c);
  std::string_view rest = name;
  if (rest.ends_with(".")) rest.remove_suffix(1);
  constexpr std::string_view kDomain = ".amazonaws.com";
  if (!rest.ends_with(kDomain)) return false;
  rest.remove_suffix(kDomain.size());
  for (std::string_view prefix : {"bedrock-runtime-fips.", "bedrock-runtime."}) {
    if (rest.starts_with(prefix)) {
      const std::string_view region = rest.substr(prefix.size());
      return !region.empty() && region.find('.') == std::string_view::npos;
    }
  }
  return false;
}

// A message with no ":message-type" header counts as an "event". The first exception or error
// message records its type and stops the loop, so later messages are ignored. Event messages whose
// payload is not JSON are skipped.
BedrockStream read_bedrock_stream(std::string_view body, const Limits& limits) {
  BedrockStream stream;
  EventStreamParser parser(limits);
  for (EventStreamMessage& message : parser.feed(body)) {
    const std::string_view kind = message.Header(":message-type").value_or("event");
    // Header values are bytes on the wire; the record holds text.
    if (kind == "exception") {
      // Falls back to "exception" when the header is missing. Only a JSON payload's string
      // "message" supplies the error message.
      stream.error_type = Utf8Lossy(message.Header(":exception-type").value_or("exception"));
      if (Result<JsonValue> payload = ParseJson(message.payload)) {
        if (auto text = (*payload)["message"].AsString()) stream.error_message = std::string(*text);
      }
      break;
    }
    if (kind == "error") {
      stream.error_type = Utf8Lossy(message.Header(":error-code").value_or("error"));
      if (auto text = message.Header(":error-message")) stream.error_message = Utf8Lossy(*text);
      break;
    }
    Result<JsonValue> payload = ParseJson(message.payload);
    if (!payload) continue;
    stream.events.push_back(BedrockStream::Event{
        std::string(message.Header(":event-type").value_or("")), std::move(*payload)});
  }
  return stream;
}

// Does nothing when the response is not an object, for example after a reassembly that could not
// be parsed.
void SetStreamError(JsonValue& response, const BedrockStream& stream) {
  if (!stream.error_type || !response.is_object()) return;
  JsonValue error = JsonValue::MakeObject();
  error.Set("message", stream.error_message ? JsonValue::String(*stream.error_message)
                                            : JsonValue::Null());
  error.Set("type", JsonValue::String(*stream.error_type));
  response.Set("error", std::move(error));
}

LlmSemantics parse_bedrock(const BedrockCall& call, std::string_view request_body,
                           std::string decoded, const Limits& limits) {
  // Only the operation chooses the path. Whether the body is framed is decided inside each path.
  const bool converse = call.api == BedrockApi::kConverse || call.api == BedrockApi::kConverseStream;
  LlmSemantics record = converse ? ConversePath(call, request_body, std::move(decoded), limits)
                                 : InvokePath(call, request_body, std::move(decoded), limits);
  // Bedrock names the model in the path; a body that names one too wins.
  if (!record.request_model) record.request_model = call.model;
  // Set again after the family's filler has run, so the record names Bedrock whatever that filler
  // wrote.
  record.provider = std::string(kBedrockProvider);
  // The operation says whether the answer streams, whatever the body holds.
  record.stream = IsStreamApi(call.api);
  return record;
}

}  // namespace nimbet::semantic

// AWS Bedrock Runtime: recognising a call from its path, reading the binary
// event stream its streaming operations answer with, and filling the
// LlmSemantics record of Converse, ConverseStream, InvokeModel and
// InvokeModelWithResponseStream exchanges. The Converse bodies are read by
// bedrock_converse.h, the model families' own InvokeModel bodies by
// bedrock_models.h.
//
// Pure functions, safe from any thread. Nothing here fails: a body that
// cannot be read leaves its half of the record unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/limits.h"
#include "protocol/semantic/llm_semantics.h"

namespace nimbet::semantic {

// The OpenTelemetry GenAI provider name, set for every Bedrock call whatever
// model family answers.
inline constexpr std::string_view kBedrockProvider = "aws.bedrock";

enum class BedrockApi : std::uint8_t { kConverse, kConverseStream, kInvoke, kInvokeStream };

struct BedrockCall {
  BedrockApi api = BedrockApi::kConverse;
  // The model id from the path, percent-decoded (botocore encodes the ':'
  // of a version and every character of an ARN), or as written when the
  // decoded bytes are not UTF-8: a foundation model id, an inference profile
  // id ("us.anthropic.claude-..."), or an ARN.
  std::string model;
};

// The call a request path names: up to any '?', it ends in
// "/model/{modelId}/" and one of "converse", "converse-stream", "invoke",
// "invoke-with-response-stream", with a non-empty modelId (taken from the
// first "/model/", so an ARN sent with raw '/' stays whole). Case-sensitive.
// nullopt for any other path.
std::optional<BedrockCall> bedrock_call_from_path(std::string_view path);

// True for the Bedrock Runtime endpoints, bedrock-runtime.REGION.amazonaws.com
// and bedrock-runtime-fips.REGION.amazonaws.com (a ":port" is ignored; the
// name is compared case-insensitively, as DNS compares it).
bool is_bedrock_runtime_host(std::string_view host);

// The messages of a Bedrock event stream up to its end.
struct BedrockStream {
  struct Event {
    std::string type;   // the ":event-type" header ("" when missing)
    JsonValue payload;  // the payload parsed as JSON
  };
  // The ":message-type" "event" messages whose payload is JSON, in order.
  std::vector<Event> events;
  // Set when an "exception" message (to its ":exception-type", as
  // "throttlingException") or an "error" message (to its ":error-code")
  // ended the stream; the message is its payload's "message" or the
  // ":error-message" header.
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
};

// Reads `body` as an event stream (protocol/event_stream.h) bounded by
// `limits.max_stream_buffer_bytes`. A frame the parser refuses ends the
// stream there; an exception or error message ends it too; what came before
// is kept in both cases.
BedrockStream read_bedrock_stream(std::string_view body, const Limits& limits);

// Writes the error of a stream that ended on an exception or error message
// into a reassembled response object: the member "error" {"message": the
// message or null, "type": the type}. Nothing when the stream ended
// normally. The host reads the type from there (it is the span's
// error.type).
void SetStreamError(JsonValue& response, const BedrockStream& stream);

// The record of a Bedrock call: provider "aws.bedrock"; operation "chat"
// (or "embeddings" for an InvokeModel embedding model); the request model
// from the path unless the body names one; `stream` from the operation; a
// response in event-stream framing (told by its prelude) reassembled into
// one response of the operation's plain form, which becomes
// `decoded_response` with `reassembled_from_stream` set. `decoded` is the
// response body after content decoding.
LlmSemantics parse_bedrock(const BedrockCall& call, std::string_view request_body,
                           std::string decoded, const Limits& limits);

}  // namespace nimbet::semantic

/*
 * Reads Bedrock Converse request and response bodies into LlmSemantics, and rebuilds a
 * ConverseStream event sequence into one Converse response. The same code serves Nova InvokeModel
 * bodies, whose spellings are accepted as second names. Each body is mapped onto small shape
 * structs through ReadRecord and their JsonFields lists. Content blocks are then turned into
 * message parts by WriteBlockPart through a MessageTextWriter, which also flags blocks it has no
 * mapping for. reassemble_converse gathers each content block's deltas in a StreamedBlock keyed by
 * block index, turns each into a Converse content block with BlockValue, and writes the plain
 * Converse response shape, so fill_converse can read streamed and unstreamed answers alike.
 */
#include "protocol/semantic/bedrock_converse.h"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "common/json_document.h"
#include "protocol/semantic/body_values.h"
#include "protocol/semantic/finish_reason.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

// Body shapes. Every member is optional; Nova's spellings are the second
// names.
struct ConverseInferenceConfig {
  // Sampling settings from "inferenceConfig". Each JsonField lists the Converse name first and the
  // Nova name second where the two differ.
  std::optional<std::int64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;
  std::optional<std::vector<std::string>> stop_sequences;
  static constexpr auto JsonFields() {
    using R = ConverseInferenceConfig;
    return std::tuple(JsonField("maxTokens", "max_new_tokens", &R::max_tokens),
                      JsonField("temperature", &R::temperature),
                      JsonField("topP", "top_p", &R::top_p), JsonField("topK", "top_k", &R::top_k),
                      JsonField("stopSequences", &R::stop_sequences));
  }
};

struct ConverseRequest {
  // Views into the parsed document, valid only while the JsonDocument that produced them lives.
  std::optional<std::vector<JsonView>> messages;
  std::optional<std::vector<JsonView>> system;
  std::optional<ConverseInferenceConfig> inference_config;
  static constexpr auto JsonFields() {
    using R = ConverseRequest;
    return std::tuple(JsonField("messages", &R::messages), JsonField("system", &R::system),
                      JsonField("inferenceConfig", &R::inference_config));
  }
};

struct ConverseUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  // Cache counts under Converse's "...InputTokens" names or Nova's "...InputTokenCount" names.
  std::optional<std::int64_t> cache_read;
  std::optional<std::int64_t> cache_write;
  static constexpr auto JsonFields() {
    using R = ConverseUsage;
    return std::tuple(
        JsonField("inputTokens", &R::input_tokens), JsonField("outputTokens", &R::output_tokens),
        JsonField("cacheReadInputTokens", "cacheReadInputTokenCount", &R::cache_read),
        JsonField("cacheWriteInputTokens", "cacheWriteInputTokenCount", &R::cache_write));
  }
};

struct ConverseMessage {
  std::optional<std::vector<JsonView>> content;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("content", &ConverseMessage::content));
  }
};

struct ConverseOutput {
  std::optional<ConverseMessage> message;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("message", &ConverseOutput::message));
  }
};

struct ConverseResponse {
  std::optional<ConverseOutput> output;
  // The raw stop reason, kept as the record's finish reason and also mapped to the OpenTelemetry
  // value for the output message.
  std::optional<std::string> stop_reason;
  std::optional<ConverseUsage> usage;
  static constexpr auto JsonFields() {
    using R = ConverseResponse;
    return std::tuple(JsonField("output", &R::output), JsonField("stopReason", &R::stop_reason),
                      JsonField("usage", &R::usage));
  }
};

// A block is a union: one member, named for its kind.
std::string_view BlockKind(JsonView block) {
  // Only the first member counts. An object with no members gives "", which WriteBlockPart then
  // writes as a generic part named "".
  for (const JsonView::Member& member : block.members()) return member.key;
  return "";
}

// The media type a document format stands for; empty when none is sure.
std::string_view DocumentMediaType(std::string_view format) {
  // Document formats for which the media type is certain. Example: "pdf" gives "application/pdf";
  // "rtf" gives "", so its blob carries no media type.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"html", "text/html"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == format) return type;
  }
  return "";
}

// An image, video or document block: inline bytes (Base64 in JSON) become a
// blob, an S3 location a uri part; false (nothing written) for any other
// source.
bool WriteMediaPart(JsonView media, std::string_view modality, MessageTextWriter& out) {
  // Example: an image with format "png" and inline bytes becomes a blob of type "image/png". An
  // image with no format becomes a blob with no type. Inline bytes are checked first, so a source
  // with both bytes and an S3 location becomes a blob.
  const std::string_view format = media["format"].AsString().value_or("");
  const JsonView source = media["source"];
  if (std::optional<std::string_view> bytes = source["bytes"].AsString()) {
    std::string media_type;
    if (modality == "document") {
      media_type = DocumentMediaType(format);
    } else if (!format.empty()) {
      media_type = std::string(modality) + "/" + std::string(format);
    }
    out.Blob(modality, media_type.empty() ? std::nullopt : std::optional<std::string_view>(media_type),
             *bytes);
    return true;
  }
  if (std::optional<std::string_view> uri = source["s3Location"]["uri"].AsString()) {
    out.Uri(modality, *uri);
    return true;
  }
  // False sends the caller on to a generic part named for the block's kind.
  return false;
}

// The part of one content block; false for a block with no mapping, which
// becomes a generic part named for its kind.
bool WriteBlockPart(JsonView block, MessageTextWriter& out) {
  const std::string_view kind = BlockKind(block);
  const JsonView value = block[kind];
  if (kind == "text") {
    std::optional<std::string_view> text = value.AsString();
    // A "text" block whose value is not a string writes no part at all and is still reported as
    // unmapped.
    if (!text) return false;
    out.Text(*text);
    return true;
  }
  if (kind == "image" || kind == "video" || kind == "document") {
    // Media with neither bytes nor an S3 uri drops through to the generic part below.
    if (WriteMediaPart(value, kind, out)) return true;
  } else if (kind == "toolUse") {
    // A missing tool id is passed through as absent, and a missing name becomes "".
    out.ToolCall(value["toolUseId"].AsString(), value["name"].AsString().value_or(""),
                 value["input"]);
    return true;
  } else if (kind == "toolResult") {
    out.ToolCallResponse(value["toolUseId"].AsString(), value["content"]);
    return true;
  } else if (kind == "reasoningContent") {
    if (std::optional<std::string_view> text = value["reasoningText"]["text"].AsString()) {
      out.Reasoning(*text);
    } else {
      // Redacted reasoning is opaque: a bare part says that it happened.
      out.Generic("reasoning");
    }
    return true;
  } else if (kind == "cachePoint") {
    // A cache marker between blocks, not content.
    return true;
  }
  // Any kind not handled above, such as guardrail content, becomes a bare part named for its kind
  // and marks the block unmapped.
  out.Generic(kind);
  return false;
}

void FillResponse(LlmSemantics& record, const std::string& response_body) {
  // Parses in place, so the body must carry the JSON padding that FreshRecord adds to every stored
  // response.
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  std::optional<ConverseResponse> response = ReadRecord<ConverseResponse>(doc->root());
  if (!response) return;
  if (response->usage) {
    // All four counts are overwritten, so a count missing from "usage" clears any value set
    // earlier.
    record.input_tokens = response->usage->input_tokens;
    record.output_tokens = response->usage->output_tokens;
    record.cache_read_input_tokens = response->usage->cache_read;
    record.cache_creation_input_tokens = response->usage->cache_write;
  }
  // The body's size is the room reserved for the output messages text.
  MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
  messages.BeginMessage();
  if (response->stop_reason) {
    if (auto mapped = finish_reason_to_otel(kBedrockProvider, *response->stop_reason)) {
      messages.SetFinishReason(*mapped);
    }
    record.finish_reasons = std::vector<std::string>{std::move(*response->stop_reason)};
  }
  // Usage and finish reasons are taken even when output messages were already set. Only the
  // message text is left alone then.
  if (record.output_messages) return;
  if (response->output && response->output->message && response->output->message->content) {
    for (JsonView block : *response->output->message->content) {
      if (!WriteBlockPart(block, messages)) record.output_messages_has_unmapped = true;
    }
  }
  // One output message is written even when the response has no content blocks, carrying just the
  // finish reason when there is one.
  record.output_messages = messages.Finish();
}

void FillRequest(LlmSemantics& record, std::string_view request_body) {
  // A plain parse, because the request body is a view with no spare padding.
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<ConverseRequest> request = ReadRecord<ConverseRequest>(doc->root());
  if (!request) return;
  if (const auto& config = request->inference_config) {
    // Each of the five settings is overwritten, so a setting missing from the config is cleared.
    record.max_tokens = config->max_tokens;
    record.temperature = config->temperature;
    record.top_p = config->top_p;
    record.top_k = config->top_k;
    record.stop_sequences = config->stop_sequences;
  }
  if (request->system) {
    // Only blocks with a string "text" member add to the system instructions.
    MessageTextWriter system(MessageTextWriter::Shape::kParts);
    for (JsonView block : *request->system) {
      // Guardrail and cache blocks carry no instruction text.
      if (auto text = block["text"].AsString()) system.Text(*text);
    }
    record.system_instructions = system.Finish();
  }
  if (request->messages) {
    MessageTextWriter input(MessageTextWriter::Shape::kInput, request_body.size());
    for (JsonView message : *request->messages) {
      // A message with no string "role" begins with role "".
      input.BeginMessage(message["role"].AsString().value_or(""));
      for (JsonView block : message["content"].items()) {
        if (!WriteBlockPart(block, input)) record.input_messages_has_unmapped = true;
      }
    }
    record.input_messages = input.Finish();
  }
}

// One content block during reassembly.
struct StreamedBlock {
  // Starts as kNone: a block index seen only through deltas it does not recognise stays kNone and
  // is later written as an empty text block.
  enum class Kind { kNone, kText, kToolUse, kReasoning } kind = Kind::kNone;
  std::string text;  // text, tool input text, or reasoning text
  std::optional<std::string> tool_use_id;
  std::optional<std::string> name;
  std::optional<std::string> signature;
  // Kept apart from `text`: it is only used when no reasoning text arrived.
  std::optional<std::string> redacted;  // Base64 of redacted reasoning
};

// Creates the string on the first piece, so a signature or redacted value split across deltas is
// joined in arrival order.
void AppendTo(std::optional<std::string>& to, std::string_view piece) {
  if (!to) to.emplace();
  to->append(piece);
}

// Moves out of `block`, so each block can be turned into a value once only.
JsonValue BlockValue(StreamedBlock& block) {
  JsonValue inner = JsonValue::MakeObject();
  JsonValue out = JsonValue::MakeObject();
  switch (block.kind) {
    case StreamedBlock::Kind::kText:
    case StreamedBlock::Kind::kNone:
      out.Set("text", JsonValue::String(std::move(block.text)));
      return out;
    case StreamedBlock::Kind::kToolUse: {
      // Input that never completed to a JSON document reads as an empty
      // object, the same as a tool called without arguments.
      Result<JsonValue> input = ParseJson(block.text);
      // Example: input deltas "{\"a\":" and "1}" join to "{\"a\":1}" and parse. A stream cut after
      // "{\"a\":" leaves {} instead.
      inner.Set("input", input ? std::move(*input) : JsonValue::MakeObject());
      if (block.name) inner.Set("name", JsonValue::String(std::move(*block.name)));
      if (block.tool_use_id) inner.Set("toolUseId", JsonValue::String(std::move(*block.tool_use_id)));
      out.Set("toolUse", std::move(inner));
      return out;
    }
    case StreamedBlock::Kind::kReasoning: {
      // Redacted content is written only when no reasoning text arrived. If text also arrived, the
      // redacted pieces are dropped and the text is kept with its signature.
      if (block.redacted && block.text.empty()) {
        inner.Set("redactedContent", JsonValue::String(std::move(*block.redacted)));
      } else {
        JsonValue reasoning = JsonValue::MakeObject();
        if (block.signature) reasoning.Set("signature", JsonValue::String(std::move(*block.signature)));
        reasoning.Set("text", JsonValue::String(std::move(block.text)));
        inner.Set("reasoningText", std::move(reasoning));
      }
      out.Set("reasoningContent", std::move(inner));
      return out;
    }
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return out;
}

}  // namespace

// The response goes first, so FillResponse's check of `output_messages` sees only what the caller
// set beforehand, never the request half.
void fill_converse(LlmSemantics& record, std::string_view request_body,
                   const std::string& response_body) {
  FillResponse(record, response_body);
  FillRequest(record, request_body);
}

std::string reassemble_converse(const std::vector<BedrockStream::Event>& events,
                                const BedrockStream& end) {
  std::optional<std::string> role;
  std::optional<std::string> stop_reason;
  JsonValue usage;
  JsonValue metrics;
  JsonValue additional;
  // Keyed by "contentBlockIndex" and ordered, so blocks are written in index order whatever order
  // their events came in.
  std::map<std::int64_t, StreamedBlock> blocks;

  for (const BedrockStream::Event& event : events) {
    const JsonValue& data = event.payload;
    // An event with no "contentBlockIndex" counts as block 0.
    const std::int64_t index = data["contentBlockIndex"].AsInt64().value_or(0);
    if (event.type == "messageStart") {
      if (auto r = data["role"].AsString()) role = std::string(*r);
    } else if (event.type == "contentBlockStart") {
      const JsonValue& tool = data["start"]["toolUse"];
      // Only a tool-use start creates a block here. Other starts wait for their deltas.
      if (tool.is_object()) {
        StreamedBlock& block = blocks[index];
        block.kind = StreamedBlock::Kind::kToolUse;
        block.tool_use_id = StringMember(tool, "toolUseId");
        block.name = StringMember(tool, "name");
      }
    } else if (event.type == "contentBlockDelta") {
      const JsonValue& delta = data["delta"];
      StreamedBlock& block = blocks[index];
      if (auto text = delta["text"].AsString()) {
        // Text never turns a block of another kind into text; it only names a block that had no
        // kind yet.
        if (block.kind == StreamedBlock::Kind::kNone) block.kind = StreamedBlock::Kind::kText;
        block.text.append(*text);
      } else if (auto input = delta["toolUse"]["input"].AsString()) {
        // Tool input marks the block as tool use even when no contentBlockStart arrived for it.
        block.kind = StreamedBlock::Kind::kToolUse;
        block.text.append(*input);
      } else if (const JsonValue* reasoning = delta.Find("reasoningContent")) {
        block.kind = StreamedBlock::Kind::kReasoning;
        if (auto text = (*reasoning)["text"].AsString()) block.text.append(*text);
        if (auto sig = (*reasoning)["signature"].AsString()) AppendTo(block.signature, *sig);
        if (auto red = (*reasoning)["redactedContent"].AsString()) AppendTo(block.redacted, *red);
      }
    } else if (event.type == "messageStop") {
      if (auto reason = data["stopReason"].AsString()) stop_reason = std::string(*reason);
      if (const JsonValue* fields = data.Find("additionalModelResponseFields")) additional = *fields;
    } else if (event.type == "metadata") {
      // A later metadata event replaces an earlier event's usage and metrics; they are never
      // merged.
      if (const JsonValue* u = data.Find("usage")) usage = *u;
      if (const JsonValue* m = data.Find("metrics")) metrics = *m;
    }
  }
  // An exception is how the stream ended, never a normal finish.
  if (end.error_type) stop_reason = end.error_type;

  JsonValue content = JsonValue::MakeArray();
  // Example: blocks seen at indices 2 and 0 come out as 0, then 2. A gap such as a missing index 1
  // adds no placeholder.
  for (auto& [index, block] : blocks) content.Push(BlockValue(block));
  JsonValue message = JsonValue::MakeObject();
  message.Set("content", std::move(content));
  message.Set("role", JsonValue::String(role.value_or("assistant")));
  JsonValue output = JsonValue::MakeObject();
  output.Set("message", std::move(message));
  JsonValue response = JsonValue::MakeObject();
  response.Set("output", std::move(output));
  // The stop reason is written as null when neither a messageStop nor an error supplied one, so
  // the member is always present.
  response.Set("stopReason", stop_reason ? JsonValue::String(std::move(*stop_reason)) : JsonValue::Null());
  if (!usage.is_null()) response.Set("usage", std::move(usage));
  if (!metrics.is_null()) response.Set("metrics", std::move(metrics));
  if (!additional.is_null()) response.Set("additionalModelResponseFields", std::move(additional));
  SetStreamError(response, end);
  // Empty only when the response cannot be written as JSON.
  return ToCanonicalJson(response).value_or(std::string());
}

}  // namespace nimbet::semantic

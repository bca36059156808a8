/*
 * Maps Anthropic Messages API request and response bodies onto an LlmSemantics record, and
 * rebuilds a streamed response into one message body. fill_anthropic reads the response first and
 * then the request. Each body is read through a typed record (ReadRecord); if the body does not
 * parse or the record is rejected, nothing from that body is written. Content blocks become
 * message parts through MessageTextWriter, and a block type with no mapping becomes a generic part
 * that raises the record's unmapped flag. reassemble_anthropic folds message_start, message_delta,
 * content_block_start and content_block_delta events into one canonical JSON object with id,
 * model, content, stop_reason and usage members.
 */
#include "protocol/semantic/anthropic.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "common/json_document.h"
#include "protocol/semantic/body_values.h"
#include "protocol/semantic/finish_reason.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

// Body shapes. Every member is optional; the record reader rejects a body
// whose listed member has another JSON type or appears twice.
struct AnthropicRequest {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> top_p;
  std::optional<double> top_k;  // any number; kept as a real
  std::optional<bool> stream;
  std::optional<std::vector<std::string>> stop_sequences;
  // Kept as a view because the value may be a plain string or an array of blocks;
  // fill_anthropic_input handles both.
  std::optional<JsonView> system;
  std::optional<std::vector<JsonView>> messages;
  static constexpr auto JsonFields() {
    using R = AnthropicRequest;
    return std::tuple(JsonField("model", &R::model), JsonField("temperature", &R::temperature),
                      JsonField("max_tokens", &R::max_tokens), JsonField("top_p", &R::top_p),
                      JsonField("top_k", &R::top_k), JsonField("stream", &R::stream),
                      JsonField("stop_sequences", &R::stop_sequences),
                      JsonField("system", &R::system), JsonField("messages", &R::messages));
  }
};

// The token counts nested under "usage"; each count that is not reported stays nullopt.
struct AnthUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
  static constexpr auto JsonFields() {
    using R = AnthUsage;
    return std::tuple(JsonField("input_tokens", &R::input_tokens),
                      JsonField("output_tokens", &R::output_tokens),
                      JsonField("cache_read_input_tokens", &R::cache_read_input_tokens),
                      JsonField("cache_creation_input_tokens", &R::cache_creation_input_tokens));
  }
};

struct AnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::vector<JsonView>> content;
  std::optional<std::string> stop_reason;
  std::optional<AnthUsage> usage;
  static constexpr auto JsonFields() {
    using R = AnthropicResponse;
    return std::tuple(JsonField("id", &R::id), JsonField("model", &R::model),
                      JsonField("content", &R::content), JsonField("stop_reason", &R::stop_reason),
                      JsonField("usage", &R::usage));
  }
};

// The part for one response content block; `unmapped` is raised for a block
// with no mapping. A text block with no text gives none.
void WriteResponseBlockPart(JsonView block, MessageTextWriter& out, bool& unmapped) {
  // A missing or non-string "type" reads as "", which no mapping takes.
  const std::string_view kind = block["type"].AsString().value_or("");
  if (kind == "text") {
    std::optional<std::string_view> text = block["text"].AsString();
    if (text && !text->empty()) out.Text(*text);
  } else if (kind == "tool_use") {
    // The id stays optional, so a missing id stays absent, while a missing name becomes "".
    out.ToolCall(block["id"].AsString(), block["name"].AsString().value_or(""), block["input"]);
  } else if (kind == "thinking") {
    out.Reasoning(block["thinking"].AsString().value_or(""));
  } else if (kind == "redacted_thinking") {
    // The content of a redacted block is opaque; a bare reasoning part says
    // that reasoning happened without claiming a mapping failure.
    out.Generic("reasoning");
  } else if (kind == "server_tool_use") {
    out.ServerToolCall(block["id"].AsString(), block["name"].AsString().value_or(""),
                       block["input"]);
  } else if (kind == "web_search_tool_result") {
    out.ServerToolCallResponse(block["tool_use_id"].AsString(), block["content"]);
  } else {
    // The raw type is kept as the part name, so a block with no "type" is written as a generic
    // part named "".
    unmapped = true;
    out.Generic(kind);
  }
}

// If the body fails to parse or fails the record shape, this returns before any field of the
// record is touched.
void FillResponse(LlmSemantics& record, const std::string& response_body) {
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  std::optional<AnthropicResponse> response = ReadRecord<AnthropicResponse>(doc->root());
  if (!response) return;
  record.response_id = std::move(response->id);
  record.response_model = std::move(response->model);

  // The body size is passed as a size hint. Every content block goes into this one output message.
  MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
  messages.BeginMessage();
  if (response->stop_reason) {
    // The mapping reads the stop reason before the move below. An unknown value gives no mapped
    // reason, but the raw text is still stored in finish_reasons.
    if (auto mapped = finish_reason_to_otel("anthropic", *response->stop_reason)) {
      messages.SetFinishReason(*mapped);
    }
    record.finish_reasons = std::vector<std::string>{std::move(*response->stop_reason)};
  }
  if (response->usage) {
    // Copied as reported: Anthropic's input count excludes the cache counts.
    record.input_tokens = response->usage->input_tokens;
    record.output_tokens = response->usage->output_tokens;
    record.cache_read_input_tokens = response->usage->cache_read_input_tokens;
    record.cache_creation_input_tokens = response->usage->cache_creation_input_tokens;
  }
  // An output already on the record is kept. The id, model, finish reason and usage above are
  // still refreshed.
  if (record.output_messages) return;
  if (response->content) {
    for (JsonView block : *response->content) {
      bool unmapped = false;
      WriteResponseBlockPart(block, messages, unmapped);
      // One unmapped block marks the whole record, and nothing here clears the flag.
      if (unmapped) record.output_messages_has_unmapped = true;
    }
  }
  // output_messages is set even when "content" is missing, so the finish reason still reaches the
  // record.
  record.output_messages = messages.Finish();
}

// An "image" or "document" block by its source: a URL becomes a uri part,
// base64 data a blob; anything else has no mapping (false, nothing written).
bool WriteSourcePart(JsonView block, std::string_view url_modality, MessageTextWriter& out) {
  // A missing "source" or "type" reads as absent here, so the function takes the false path.
  const JsonView source = block["source"];
  const std::optional<std::string_view> type = source["type"].AsString();
  if (type && *type == "url") {
    out.Uri(url_modality, source["url"].AsString().value_or(""));
    return true;
  }
  if (type && *type == "base64") {
    const std::string_view media_type = source["media_type"].AsString().value_or("");
    // The media type picks the modality and is also written with the data. A missing member
    // becomes "".
    out.Blob(ModalityOfMediaType(media_type), media_type, source["data"].AsString().value_or(""));
    return true;
  }
  return false;
}

void WriteRequestBlockPart(JsonView block, MessageTextWriter& out, LlmSemantics& record) {
  const std::string_view kind = block["type"].AsString().value_or("");
  // Unlike the response side, a request text block is written even when its text is empty.
  if (kind == "text") {
    out.Text(block["text"].AsString().value_or(""));
    return;
  }
  if (kind == "image" || kind == "document") {
    // A source with neither the url nor the base64 form falls through to the generic part below.
    if (WriteSourcePart(block, kind == "image" ? "image" : "document", out)) return;
  } else if (kind == "tool_use") {
    out.ToolCall(block["id"].AsString(), block["name"].AsString().value_or(""), block["input"]);
    return;
  } else if (kind == "tool_result") {
    out.ToolCallResponse(block["tool_use_id"].AsString(), block["content"]);
    return;
  }
  // Reached for unknown types and for image or document blocks whose source has no mapping.
  record.input_messages_has_unmapped = true;
  out.Generic(kind);
}

void FillRequest(LlmSemantics& record, std::string_view request_body) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<AnthropicRequest> request = ReadRecord<AnthropicRequest>(doc->root());
  if (!request) return;
  record.request_model = std::move(request->model);
  record.temperature = request->temperature;
  record.max_tokens = request->max_tokens;
  record.top_p = request->top_p;
  record.top_k = request->top_k;
  record.stream = request->stream;
  record.stop_sequences = std::move(request->stop_sequences);
  // A body with neither "system" nor "messages" leaves system_instructions and input_messages
  // unset. The scalars above are still copied, as nullopt when absent.
  if (!request->system && !request->messages) return;
  // A missing system becomes an empty view and missing messages an empty span, so one missing
  // member does not block the other.
  fill_anthropic_input(record, request->system.value_or(JsonView()),
                       request->messages ? std::span<const JsonView>(*request->messages)
                                         : std::span<const JsonView>(),
                       request_body.size());
}

// Per-index state of a tool-use or server-tool-use block during reassembly.
struct StreamedToolUse {
  // Collects one block's partial_json fragments in arrival order. The id and name come from its
  // content_block_start.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string input;
};

JsonValue StringOrNull(std::optional<std::string> s) {
  return s ? JsonValue::String(std::move(*s)) : JsonValue::Null();
}

JsonValue IntOrNull(std::optional<std::int64_t> i) {
  return i ? JsonValue::Int(*i) : JsonValue::Null();
}

// A missing or non-integer index reads as block 0.
std::int64_t BlockIndex(const JsonValue& data) { return data["index"].AsInt64().value_or(0); }

void AppendToolUseBlocks(JsonValue& content, std::map<std::int64_t, StreamedToolUse>& table,
                         std::string_view type) {
  // The map is ordered by index, so the blocks come out in ascending index order, not in arrival
  // order.
  for (auto& [index, use] : table) {
    // Input that never completed to a JSON document reads as an empty
    // object, the same as a tool called without arguments.
    Result<JsonValue> input = ParseJson(use.input);
    JsonValue block = JsonValue::MakeObject();
    block.Set("id", StringOrNull(std::move(use.id)));
    // For example, the fragments {"q": and 1} join to {"q":1}. A stream cut after {"q": reads as
    // {}.
    block.Set("input", input ? std::move(*input) : JsonValue::MakeObject());
    block.Set("name", StringOrNull(std::move(use.name)));
    block.Set("type", JsonValue::String(std::string(type)));
    content.Push(std::move(block));
  }
}

}  // namespace

// The two halves fail independently: a response that cannot be read still lets the request fill,
// and the reverse.
void fill_anthropic(LlmSemantics& record, std::string_view request_body,
                    const std::string& response_body) {
  FillResponse(record, response_body);
  FillRequest(record, request_body);
}

void fill_anthropic_input(LlmSemantics& record, JsonView system,
                          std::span<const JsonView> messages, std::size_t size_hint) {
  MessageTextWriter system_parts(MessageTextWriter::Shape::kParts);
  // A string system prompt is one text part. For an array, only the blocks whose "text" is a
  // string give parts.
  if (auto text = system.AsString()) {
    system_parts.Text(*text);
  } else {
    for (JsonView block : system.items()) {
      if (auto text = block["text"].AsString()) system_parts.Text(*text);
    }
  }

  MessageTextWriter input(MessageTextWriter::Shape::kInput, size_hint);
  for (JsonView message : messages) {
    // A message with no string "role" begins with the role "".
    input.BeginMessage(message["role"].AsString().value_or(""));
    const JsonView content = message["content"];
    // Non-empty string content is one text part. Otherwise each element of the content array goes
    // through the request block mapping.
    if (std::optional<std::string_view> text = content.AsString()) {
      if (!text->empty()) input.Text(*text);
    } else {
      for (JsonView block : content.items()) WriteRequestBlockPart(block, input, record);
    }
  }
  // Both are assigned even when they received no parts.
  record.system_instructions = system_parts.Finish();
  record.input_messages = input.Finish();
}

std::string reassemble_anthropic(const std::vector<SseEvent>& events) {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::string text;
  std::string thinking;
  std::map<std::int64_t, StreamedToolUse> tool_uses;
  std::map<std::int64_t, StreamedToolUse> server_tool_uses;
  std::map<std::int64_t, JsonValue> web_search_results;

  for (const SseEvent& event : events) {
    // An event whose data is not a JSON document is skipped whole.
    Result<JsonValue> parsed = ParseJson(event.data);
    if (!parsed) continue;
    JsonValue& data = *parsed;
    std::string_view kind;
    // The SSE event name takes precedence over the data's "type". An event with neither is
    // skipped.
    if (event.event) {
      kind = *event.event;
    } else if (auto type = data["type"].AsString()) {
      kind = *type;
    } else {
      continue;
    }

    if (kind == "message_start") {
      const JsonValue* message = data.Find("message");
      if (message == nullptr) continue;
      id = StringMember(*message, "id");
      model = StringMember(*message, "model");
      if (const JsonValue* usage = message->Find("usage")) {
        // Every count is assigned here, so a count missing from message_start becomes nullopt.
        input_tokens = (*usage)["input_tokens"].AsInt64();
        output_tokens = (*usage)["output_tokens"].AsInt64();
        cache_read_tokens = (*usage)["cache_read_input_tokens"].AsInt64();
        cache_creation_tokens = (*usage)["cache_creation_input_tokens"].AsInt64();
      }
    } else if (kind == "message_delta") {
      if (auto reason = data["delta"]["stop_reason"].AsString()) stop_reason = std::string(*reason);
      // The final counts: after server tool use the provider reports the
      // input and cache counts here too, and they replace the opening ones.
      const JsonValue& usage = data["usage"];
      // Only the counts present in the delta overwrite earlier values. For example, an input count
      // of 10 from message_start stays 10 unless a delta reports one.
      if (auto n = usage["output_tokens"].AsInt64()) output_tokens = n;
      if (auto n = usage["input_tokens"].AsInt64()) input_tokens = n;
      if (auto n = usage["cache_read_input_tokens"].AsInt64()) cache_read_tokens = n;
      if (auto n = usage["cache_creation_input_tokens"].AsInt64()) cache_creation_tokens = n;
    } else if (kind == "content_block_start") {
      const std::int64_t index = BlockIndex(data);
      JsonValue block = TakeOrNull(data, "content_block");
      const std::string_view type = block["type"].AsString().value_or("");
      if (type == "tool_use" || type == "server_tool_use") {
        // tool_use and server_tool_use blocks are tracked in separate tables but keyed by the same
        // event index.
        StreamedToolUse& use = (type == "tool_use" ? tool_uses : server_tool_uses)[index];
        use.id = StringMember(block, "id");
        use.name = StringMember(block, "name");
      } else if (type == "web_search_tool_result") {
        JsonValue result = JsonValue::MakeObject();
        result.Set("content", TakeOrNull(block, "content"));
        result.Set("tool_use_id", TakeOrNull(block, "tool_use_id"));
        web_search_results[index] = std::move(result);
      }
    } else if (kind == "content_block_delta") {
      const JsonValue& delta = data["delta"];
      // Text and thinking deltas are joined across all blocks whatever their index. For example,
      // two text blocks "Hi" and "there" become the single text "Hithere".
      if (auto t = delta["text"].AsString()) text.append(*t);
      if (auto t = delta["thinking"].AsString()) thinking.append(*t);
      // The tool_use table is searched first. A fragment whose index had no tool start is dropped.
      if (auto fragment = delta["partial_json"].AsString()) {
        const std::int64_t index = BlockIndex(data);
        if (auto it = tool_uses.find(index); it != tool_uses.end()) {
          it->second.input.append(*fragment);
        } else if (auto it2 = server_tool_uses.find(index); it2 != server_tool_uses.end()) {
          it2->second.input.append(*fragment);
        }
      }
    }
  }

  // The fixed output order is thinking, text, tool_use, server_tool_use, then web search results,
  // not the order of the stream.
  JsonValue content = JsonValue::MakeArray();
  if (!thinking.empty()) {
    JsonValue block = JsonValue::MakeObject();
    block.Set("thinking", JsonValue::String(std::move(thinking)));
    block.Set("type", JsonValue::String("thinking"));
    content.Push(std::move(block));
  }
  if (!text.empty()) {
    JsonValue block = JsonValue::MakeObject();
    block.Set("text", JsonValue::String(std::move(text)));
    block.Set("type", JsonValue::String("text"));
    content.Push(std::move(block));
  }
  AppendToolUseBlocks(content, tool_uses, "tool_use");
  AppendToolUseBlocks(content, server_tool_uses, "server_tool_use");
  // The type is added only here because the stored result holds just content and tool_use_id.
  for (auto& [index, result] : web_search_results) {
    result.Set("type", JsonValue::String("web_search_tool_result"));
    content.Push(std::move(result));
  }

  JsonValue usage = JsonValue::MakeObject();
  // The cache counts appear only when reported. The input and output counts are always present, as
  // null when never reported.
  if (cache_creation_tokens) {
    usage.Set("cache_creation_input_tokens", JsonValue::Int(*cache_creation_tokens));
  }
  if (cache_read_tokens) usage.Set("cache_read_input_tokens", JsonValue::Int(*cache_read_tokens));
  usage.Set("input_tokens", IntOrNull(input_tokens));
  usage.Set("output_tokens", IntOrNull(output_tokens));

  JsonValue message = JsonValue::MakeObject();
  message.Set("content", std::move(content));
  message.Set("id", StringOrNull(std::move(id)));
  message.Set("model", StringOrNull(std::move(model)));
  message.Set("stop_reason", StringOrNull(std::move(stop_reason)));
  message.Set("usage", std::move(usage));
  // If canonical serialisation fails, the result is the empty string.
  return ToCanonicalJson(message).value_or(std::string());
}

}  // namespace nimbet::semantic

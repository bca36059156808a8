#include "protocol/semantic/openai_responses.h"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "common/json.h"
#include "common/json_document.h"
#include "protocol/semantic/body_values.h"
#include "protocol/semantic/finish_reason.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

// Body shapes. Every member is optional; the record reader rejects a body
// whose listed member has another JSON type or appears twice.
struct ResponsesRequest {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int64_t> max_output_tokens;
  std::optional<bool> stream;
  std::optional<JsonView> instructions;
  std::optional<JsonView> input;  // a string or a list of items
  static constexpr auto JsonFields() {
    using R = ResponsesRequest;
    return std::tuple(JsonField("model", &R::model), JsonField("temperature", &R::temperature),
                      JsonField("top_p", &R::top_p),
                      JsonField("max_output_tokens", &R::max_output_tokens),
                      JsonField("stream", &R::stream),
                      JsonField("instructions", &R::instructions), JsonField("input", &R::input));
  }
};

struct InputTokensDetails {
  std::optional<std::int64_t> cached_tokens;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("cached_tokens", &InputTokensDetails::cached_tokens));
  }
};

struct OutputTokensDetails {
  std::optional<std::int64_t> reasoning_tokens;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("reasoning_tokens", &OutputTokensDetails::reasoning_tokens));
  }
};

struct ResponsesUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<InputTokensDetails> input_tokens_details;
  std::optional<OutputTokensDetails> output_tokens_details;
  static constexpr auto JsonFields() {
    using R = ResponsesUsage;
    return std::tuple(JsonField("input_tokens", &R::input_tokens),
                      JsonField("output_tokens", &R::output_tokens),
                      JsonField("input_tokens_details", &R::input_tokens_details),
                      JsonField("output_tokens_details", &R::output_tokens_details));
  }
};

struct ResponsesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::optional<JsonView> incomplete_details;
  std::optional<std::vector<JsonView>> output;
  std::optional<ResponsesUsage> usage;
  static constexpr auto JsonFields() {
    using R = ResponsesResponse;
    return std::tuple(JsonField("id", &R::id), JsonField("model", &R::model),
                      JsonField("status", &R::status),
                      JsonField("incomplete_details", &R::incomplete_details),
                      JsonField("output", &R::output), JsonField("usage", &R::usage));
  }
};

// Flags an item can raise; `tool_args` only counts on the response side,
// where it speaks of what the model produced.
struct ItemFlags {
  bool unmapped = false;
  bool tool_args_unparsed = false;
};

// An "input_file" content part: inline data (a data URL, else base64 as
// sent), a URL, or an uploaded file's id.
void WriteInputFilePart(JsonView part, MessageTextWriter& out) {
  if (std::optional<std::string_view> data = part["file_data"].AsString()) {
    if (data->starts_with("data:") && out.DataUrlOrUri(*data, "document")) return;
    out.Blob("document", std::nullopt, *data);
    return;
  }
  if (std::optional<std::string_view> url = part["file_url"].AsString(); url && !url->empty()) {
    out.Uri("document", *url);
    return;
  }
  out.File(part["file_id"].AsString().value_or(""));
}

// The parts of a message's "content": a non-empty string is one text part,
// a list gives one part per content part (an image without a URL gives
// none, as in chat requests).
void WriteContentParts(JsonView content, MessageTextWriter& out, ItemFlags& flags) {
  if (std::optional<std::string_view> text = content.AsString()) {
    if (!text->empty()) out.Text(*text);
    return;
  }
  for (JsonView part : content.items()) {
    const std::string_view type = part["type"].AsString().value_or("");
    if (type == "input_text" || type == "output_text") {
      out.Text(part["text"].AsString().value_or(""));
    } else if (type == "refusal") {
      out.Text(part["refusal"].AsString().value_or(""));
    } else if (type == "input_image") {
      if (std::optional<std::string_view> url = part["image_url"].AsString()) {
        out.DataUrlOrUri(*url, "image");
      }
    } else if (type == "input_file") {
      WriteInputFilePart(part, out);
    } else {
      flags.unmapped = true;
      out.Generic(type);
    }
  }
}

// Reasoning parts: one per summary text; without a summary, one per
// reasoning text (open-weight models send those); without either, a bare
// part that says reasoning happened (its content is encrypted or withheld).
void WriteReasoningParts(JsonView item, MessageTextWriter& out) {
  bool any = false;
  for (std::string_view key : {"summary", "content"}) {
    for (JsonView entry : item[key].items()) {
      if (std::optional<std::string_view> text = entry["text"].AsString()) {
        out.Reasoning(*text);
        any = true;
      }
    }
    if (any) return;
  }
  out.Generic("reasoning");
}

// A tool the provider ran: the call, then its result when the item carries
// one.
void WriteHostedCallParts(JsonView item, std::string_view name, JsonView input,
                          std::string_view result_key, MessageTextWriter& out) {
  out.ServerToolCall(item["id"].AsString(), name, input);
  if (result_key.empty()) return;
  const JsonView result = item[result_key];
  if (result.is_null()) return;
  out.ServerToolCallResponse(item["id"].AsString(), result);
}

// The parts of one conversation item of type `type`; an item with no
// mapping adds a generic part and raises the unmapped flag.
void WriteItemParts(JsonView item, std::string_view type, MessageTextWriter& out,
                    ItemFlags& flags) {
  if (type == "message") {
    WriteContentParts(item["content"], out, flags);
  } else if (type == "function_call") {
    if (!out.ToolCallFromText(item["call_id"].AsString(), item["name"].AsString().value_or(""),
                              item["arguments"].AsString().value_or(""))) {
      flags.tool_args_unparsed = true;
    }
  } else if (type == "function_call_output") {
    out.ToolCallResponse(item["call_id"].AsString(), item["output"]);
  } else if (type == "reasoning") {
    WriteReasoningParts(item, out);
  } else if (type == "web_search_call") {
    WriteHostedCallParts(item, "web_search", item["action"], "", out);
  } else if (type == "file_search_call") {
    WriteHostedCallParts(item, "file_search", item["queries"], "results", out);
  } else if (type == "code_interpreter_call") {
    WriteHostedCallParts(item, "code_interpreter", item["code"], "outputs", out);
  } else if (type == "mcp_call") {
    const ToolArgumentsView args(item["arguments"].AsString().value_or(""));
    WriteHostedCallParts(item, item["name"].AsString().value_or(""), args.value(), "output", out);
  } else {
    flags.unmapped = true;
    out.Generic(type);
  }
}

// An item's type; a message may leave it out ("easy input message").
std::string_view ItemType(JsonView item) {
  if (std::optional<std::string_view> type = item["type"].AsString()) return *type;
  return item.Has("role") ? "message" : "";
}

void FillResponse(LlmSemantics& record, const std::string& response_body) {
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  std::optional<ResponsesResponse> response = ReadRecord<ResponsesResponse>(doc->root());
  if (!response) return;
  record.response_id = std::move(response->id);
  record.response_model = std::move(response->model);

  std::optional<std::string> reason;
  const std::string_view status = response->status ? *response->status : std::string_view();
  if (status == "completed" || status == "failed" || status == "cancelled") {
    reason = std::string(status);
  } else if (status == "incomplete") {
    std::optional<std::string_view> why;
    if (response->incomplete_details) why = (*response->incomplete_details)["reason"].AsString();
    reason = std::string(why.value_or("incomplete"));
  }

  const std::vector<JsonView> no_items;
  const std::vector<JsonView>& items = response->output ? *response->output : no_items;
  MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
  messages.BeginMessage();
  if (reason) {
    bool calls_function = false;
    for (JsonView item : items) calls_function = calls_function || ItemType(item) == "function_call";
    std::optional<std::string_view> mapped = finish_reason_to_otel("openai", *reason);
    // A completed response that calls a function waits for its result.
    if (mapped && *mapped == "stop" && calls_function) mapped = "tool_call";
    if (mapped) messages.SetFinishReason(*mapped);
    record.finish_reasons = std::vector<std::string>{std::move(*reason)};
  }
  ItemFlags flags;
  for (JsonView item : items) WriteItemParts(item, ItemType(item), messages, flags);
  if (flags.tool_args_unparsed) record.tool_args_unparsed = true;
  if (flags.unmapped) record.output_messages_has_unmapped = true;
  if (!record.output_messages) record.output_messages = messages.Finish();

  if (response->usage) {
    const ResponsesUsage& usage = *response->usage;
    record.input_tokens = usage.input_tokens;
    record.output_tokens = usage.output_tokens;
    record.cache_read_input_tokens =
        usage.input_tokens_details ? usage.input_tokens_details->cached_tokens : std::nullopt;
    record.reasoning_output_tokens =
        usage.output_tokens_details ? usage.output_tokens_details->reasoning_tokens : std::nullopt;
  }
}

// The system text of a system or developer message: its string content, or
// the text of its text parts.
void WriteSystemParts(JsonView item, MessageTextWriter& system) {
  const JsonView content = item["content"];
  if (std::optional<std::string_view> text = content.AsString()) {
    system.Text(*text);
    return;
  }
  for (JsonView part : content.items()) {
    const std::string_view type = part["type"].AsString().value_or("");
    if (type != "input_text" && type != "output_text") continue;
    system.Text(part["text"].AsString().value_or(""));
  }
}

// Which message an input item's parts join.
enum class Side { kUser, kAssistant, kTool, kOther };

Side SideOf(std::string_view type, std::string_view role) {
  if (type == "message") return role == "assistant" ? Side::kAssistant : Side::kUser;
  if (type == "function_call_output") return Side::kTool;
  if (type == "function_call" || type == "reasoning" || type == "web_search_call" ||
      type == "file_search_call" || type == "code_interpreter_call" || type == "mcp_call") {
    return Side::kAssistant;
  }
  return Side::kOther;
}

void FillRequest(LlmSemantics& record, std::string_view request_body) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<ResponsesRequest> request = ReadRecord<ResponsesRequest>(doc->root());
  if (!request) return;
  record.request_model = std::move(request->model);
  record.temperature = request->temperature;
  record.top_p = request->top_p;
  record.max_tokens = request->max_output_tokens;
  record.stream = request->stream;
  if (!request->instructions && !request->input) return;

  MessageTextWriter system(MessageTextWriter::Shape::kParts);
  if (request->instructions) {
    if (std::optional<std::string_view> text = request->instructions->AsString()) {
      system.Text(*text);
    }
  }
  MessageTextWriter messages(MessageTextWriter::Shape::kInput, request_body.size());
  ItemFlags flags;
  if (request->input) {
    if (std::optional<std::string_view> text = request->input->AsString()) {
      if (!text->empty()) {
        messages.BeginMessage("user");
        messages.Text(*text);
      }
    } else {
      // The side of the message the last item went to; runs of assistant or
      // tool items share one message.
      std::optional<Side> open;
      for (JsonView item : request->input->items()) {
        const std::string_view type = ItemType(item);
        const std::string_view role = item["role"].AsString().value_or("");
        if (type == "message" && (role == "system" || role == "developer")) {
          WriteSystemParts(item, system);
          continue;
        }
        const Side side = SideOf(type, role);
        const bool joins = (side == Side::kAssistant || side == Side::kTool) && open == side;
        if (!joins) {
          messages.BeginMessage(side == Side::kAssistant ? "assistant"
                                : side == Side::kTool    ? "tool"
                                                         : role);
        }
        open = side;
        WriteItemParts(item, type, messages, flags);
      }
    }
  }
  if (flags.unmapped) record.input_messages_has_unmapped = true;
  record.system_instructions = system.Finish();
  record.input_messages = messages.Finish();
}

// ---------------------------------------------------------------------------
// Stream reassembly.

bool IsFinalKind(std::string_view kind) {
  return kind == "response.completed" || kind == "response.incomplete" ||
         kind == "response.failed";
}

bool IsSnapshotKind(std::string_view kind) {
  return kind == "response.created" || kind == "response.in_progress" ||
         kind == "response.queued";
}

// The member `key` of `object`, added with `fallback` when missing (an
// object of another kind becomes one).
JsonValue& MemberOr(JsonValue& object, std::string_view key, JsonValue fallback) {
  if (JsonValue::Object* members = object.AsObject()) {
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
      if (it->first == key) return it->second;
    }
  }
  return object.Set(std::string(key), std::move(fallback));
}

void AppendTo(JsonValue& object, std::string_view key, std::string_view text) {
  JsonValue& member = MemberOr(object, key, JsonValue::String(""));
  if (!member.is_string()) member = JsonValue::String("");
  member.MutableString()->append(text);
}

// Entry `index` of the array member `key`; an index past the end appends
// one entry (gaps are not kept).
JsonValue& EntryOr(JsonValue& object, std::string_view key, std::int64_t index,
                   JsonValue fallback) {
  JsonValue& list = MemberOr(object, key, JsonValue::MakeArray());
  if (!list.is_array()) list = JsonValue::MakeArray();
  JsonValue::Array& entries = *list.AsArray();
  if (index >= 0 && static_cast<std::uint64_t>(index) < entries.size()) {
    return entries[static_cast<std::size_t>(index)];
  }
  return list.Push(std::move(fallback));
}

JsonValue TypedObject(std::string_view type) {
  JsonValue object = JsonValue::MakeObject();
  object.Set("type", JsonValue::String(std::string(type)));
  return object;
}

// The rebuilding state of a stream cut before its final event.
class ResponseRebuild {
 public:
  void Apply(std::string_view kind, JsonValue& data) {
    if (IsSnapshotKind(kind)) {
      JsonValue response = TakeOrNull(data, "response");
      if (response.is_object()) snapshot_ = std::move(response);
      return;
    }
    const std::int64_t index = data["output_index"].AsInt64().value_or(0);
    const std::string_view delta = data["delta"].AsString().value_or("");
    if (kind == "response.output_item.added" || kind == "response.output_item.done") {
      JsonValue item = TakeOrNull(data, "item");
      if (item.is_object()) items_[index] = std::move(item);
    } else if (kind == "response.output_text.delta") {
      AppendTo(ContentPart(index, data, "output_text"), "text", delta);
    } else if (kind == "response.refusal.delta") {
      AppendTo(ContentPart(index, data, "refusal"), "refusal", delta);
    } else if (kind == "response.function_call_arguments.delta") {
      AppendTo(Item(index, "function_call"), "arguments", delta);
    } else if (kind == "response.reasoning_summary_text.delta") {
      const std::int64_t summary = data["summary_index"].AsInt64().value_or(0);
      AppendTo(EntryOr(Item(index, "reasoning"), "summary", summary, TypedObject("summary_text")),
               "text", delta);
    }
  }

  // The snapshot (or an empty object) with the items seen as its output.
  JsonValue Take() {
    JsonValue response = snapshot_ ? std::move(*snapshot_) : JsonValue::MakeObject();
    if (!items_.empty()) {
      JsonValue output = JsonValue::MakeArray();
      for (auto& [index, item] : items_) output.Push(std::move(item));
      response.Set("output", std::move(output));
    }
    return response;
  }

 private:
  // The item at `index`; a delta for an item never announced makes one of
  // the kind it implies, so no text seen is lost.
  JsonValue& Item(std::int64_t index, std::string_view type) {
    auto [it, added] = items_.try_emplace(index);
    if (added) it->second = TypedObject(type);
    return it->second;
  }

  JsonValue& ContentPart(std::int64_t index, const JsonValue& data, std::string_view type) {
    JsonValue& message = Item(index, "message");
    if (!message.Has("role")) message.Set("role", JsonValue::String("assistant"));
    return EntryOr(message, "content", data["content_index"].AsInt64().value_or(0),
                   TypedObject(type));
  }

  std::optional<JsonValue> snapshot_;
  std::map<std::int64_t, JsonValue> items_;
};

// The response a final event carries, when its data holds one.
std::optional<JsonValue> FinalResponse(std::string_view data) {
  Result<JsonValue> parsed = ParseJson(data);
  if (!parsed) return std::nullopt;
  JsonValue response = TakeOrNull(*parsed, "response");
  if (!response.is_object()) return std::nullopt;
  return response;
}

}  // namespace

void fill_openai_responses(LlmSemantics& record, std::string_view request_body,
                           const std::string& response_body) {
  FillResponse(record, response_body);
  FillRequest(record, request_body);
}

std::string reassemble_openai_responses(const std::vector<SseEvent>& events) {
  // The provider names every event, so a complete stream's answer is found
  // without reading the deltas before it.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->event || !IsFinalKind(*it->event)) continue;
    if (std::optional<JsonValue> response = FinalResponse(it->data)) {
      return ToCanonicalJson(*response, it->data.size()).value_or(std::string());
    }
    break;
  }

  std::optional<JsonValue> final_response;
  ResponseRebuild rebuild;
  for (const SseEvent& event : events) {
    Result<JsonValue> parsed = ParseJson(event.data);
    if (!parsed) continue;
    JsonValue& data = *parsed;
    std::string_view kind;
    if (event.event) {
      kind = *event.event;
    } else if (auto type = data["type"].AsString()) {
      kind = *type;
    } else {
      continue;
    }
    if (IsFinalKind(kind)) {
      JsonValue response = TakeOrNull(data, "response");
      if (response.is_object()) final_response = std::move(response);
    } else {
      rebuild.Apply(kind, data);
    }
  }
  const JsonValue response = final_response ? std::move(*final_response) : rebuild.Take();
  return ToCanonicalJson(response).value_or(std::string());
}

}  // namespace nimbet::semantic

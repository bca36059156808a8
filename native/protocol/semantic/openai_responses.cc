#include "protocol/semantic/openai_responses.h"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "common/json.h"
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
  std::optional<JsonValue> instructions;
  std::optional<JsonValue> input;  // a string or a list of items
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
  std::optional<JsonValue> incomplete_details;
  std::optional<std::vector<JsonValue>> output;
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
Part InputFilePart(JsonValue& part) {
  if (std::optional<std::string> data = TakeString(part, "file_data")) {
    if (data->starts_with("data:")) {
      if (std::optional<Part> blob = DataUrlOrUriPart(*data, "document")) return std::move(*blob);
    }
    return blob_part("document", std::nullopt, std::move(*data));
  }
  if (std::optional<std::string_view> url = part["file_url"].AsString(); url && !url->empty()) {
    return uri_part("document", std::string(*url));
  }
  return JsonValue::MakeObject({{"file_id", JsonValue::String(StringMemberOr(part, "file_id"))},
                                {"modality", JsonValue::String("document")},
                                {"type", JsonValue::String("file")}});
}

// The parts of a message's "content": a non-empty string is one text part,
// a list gives one part per content part (an image without a URL gives
// none, as in chat requests).
void AppendContentParts(JsonValue& content, std::vector<Part>& parts, ItemFlags& flags) {
  if (std::string* text = content.MutableString()) {
    if (!text->empty()) parts.push_back(text_part(std::move(*text)));
    return;
  }
  JsonValue::Array* items = content.AsArray();
  if (items == nullptr) return;
  for (JsonValue& part : *items) {
    const std::string type = StringMemberOr(part, "type");
    if (type == "input_text" || type == "output_text") {
      parts.push_back(text_part(TakeString(part, "text").value_or("")));
    } else if (type == "refusal") {
      parts.push_back(text_part(TakeString(part, "refusal").value_or("")));
    } else if (type == "input_image") {
      if (std::optional<std::string_view> url = part["image_url"].AsString()) {
        if (std::optional<Part> image = DataUrlOrUriPart(*url, "image")) {
          parts.push_back(std::move(*image));
        }
      }
    } else if (type == "input_file") {
      parts.push_back(InputFilePart(part));
    } else {
      flags.unmapped = true;
      parts.push_back(generic_part(type));
    }
  }
}

// Reasoning parts: one per summary text; without a summary, one per
// reasoning text (open-weight models send those); without either, a bare
// part that says reasoning happened (its content is encrypted or withheld).
void AppendReasoningParts(JsonValue& item, std::vector<Part>& parts) {
  bool any = false;
  for (std::string_view key : {"summary", "content"}) {
    JsonValue list = TakeOrNull(item, key);
    if (JsonValue::Array* entries = list.AsArray()) {
      for (JsonValue& entry : *entries) {
        if (std::optional<std::string> text = TakeString(entry, "text")) {
          JsonValue part = JsonValue::MakeObject();
          part.Set("content", JsonValue::String(std::move(*text)));
          part.Set("type", JsonValue::String("reasoning"));
          parts.push_back(std::move(part));
          any = true;
        }
      }
    }
    if (any) return;
  }
  parts.push_back(generic_part("reasoning"));
}

// A tool the provider ran: the call, then its result when the item carries
// one.
void AppendHostedCallParts(JsonValue& item, std::string name, JsonValue input,
                           std::string_view result_key, std::vector<Part>& parts) {
  parts.push_back(server_tool_call_part(StringMember(item, "id"), std::move(name), std::move(input)));
  if (result_key.empty()) return;
  JsonValue result = TakeOrNull(item, result_key);
  if (result.is_null()) return;
  parts.push_back(server_tool_call_response_part(StringMember(item, "id"), std::move(result)));
}

// The parts of one conversation item of type `type`; an item with no
// mapping adds a generic part and raises the unmapped flag.
void AppendItemParts(JsonValue& item, std::string_view type, std::vector<Part>& parts,
                     ItemFlags& flags) {
  if (type == "message") {
    JsonValue content = TakeOrNull(item, "content");
    AppendContentParts(content, parts, flags);
  } else if (type == "function_call") {
    ToolArguments args = ParseToolArguments(item["arguments"].AsString().value_or(""));
    if (!args.parsed) flags.tool_args_unparsed = true;
    parts.push_back(tool_call_part(StringMember(item, "call_id"), StringMemberOr(item, "name"),
                                   std::move(args.value)));
  } else if (type == "function_call_output") {
    parts.push_back(
        tool_call_response_part(StringMember(item, "call_id"), TakeOrNull(item, "output")));
  } else if (type == "reasoning") {
    AppendReasoningParts(item, parts);
  } else if (type == "web_search_call") {
    AppendHostedCallParts(item, "web_search", TakeOrNull(item, "action"), "", parts);
  } else if (type == "file_search_call") {
    AppendHostedCallParts(item, "file_search", TakeOrNull(item, "queries"), "results", parts);
  } else if (type == "code_interpreter_call") {
    AppendHostedCallParts(item, "code_interpreter", TakeOrNull(item, "code"), "outputs", parts);
  } else if (type == "mcp_call") {
    ToolArguments args = ParseToolArguments(item["arguments"].AsString().value_or(""));
    AppendHostedCallParts(item, StringMemberOr(item, "name"), std::move(args.value), "output",
                          parts);
  } else {
    flags.unmapped = true;
    parts.push_back(generic_part(std::string(type)));
  }
}

// An item's type; a message may leave it out ("easy input message").
std::string ItemType(const JsonValue& item) {
  if (std::optional<std::string_view> type = item["type"].AsString()) return std::string(*type);
  return item.Has("role") ? "message" : "";
}

void FillResponse(LlmSemantics& record, const std::string& response_body) {
  std::optional<ResponsesResponse> response = ParseRecordInPlace<ResponsesResponse>(response_body);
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

  OutMsg out;
  bool calls_function = false;
  ItemFlags flags;
  if (response->output) {
    for (JsonValue& item : *response->output) {
      const std::string type = ItemType(item);
      if (type == "function_call") calls_function = true;
      AppendItemParts(item, type, out.parts, flags);
    }
  }
  if (reason) {
    std::optional<std::string_view> mapped = finish_reason_to_otel("openai", *reason);
    // A completed response that calls a function waits for its result.
    if (mapped && *mapped == "stop" && calls_function) mapped = "tool_call";
    if (mapped) out.finish_reason = std::string(*mapped);
    record.finish_reasons = std::vector<std::string>{std::move(*reason)};
  }
  if (flags.tool_args_unparsed) record.tool_args_unparsed = true;
  if (flags.unmapped) record.output_messages_has_unmapped = true;
  if (!record.output_messages) {
    std::vector<OutMsg> messages;
    messages.push_back(std::move(out));
    record.output_messages = build_output_messages(std::move(messages), response_body.size());
  }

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
void AppendSystemParts(JsonValue& item, std::vector<Part>& system) {
  JsonValue content = TakeOrNull(item, "content");
  if (std::string* text = content.MutableString()) {
    system.push_back(text_part(std::move(*text)));
  } else if (JsonValue::Array* parts = content.AsArray()) {
    for (JsonValue& part : *parts) {
      const std::string_view type = part["type"].AsString().value_or("");
      if (type != "input_text" && type != "output_text") continue;
      system.push_back(text_part(TakeString(part, "text").value_or("")));
    }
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
  std::optional<ResponsesRequest> request = ParseRecord<ResponsesRequest>(request_body);
  if (!request) return;
  record.request_model = std::move(request->model);
  record.temperature = request->temperature;
  record.top_p = request->top_p;
  record.max_tokens = request->max_output_tokens;
  record.stream = request->stream;
  if (!request->instructions && !request->input) return;

  std::vector<Part> system;
  if (request->instructions) {
    if (std::string* text = request->instructions->MutableString()) {
      system.push_back(text_part(std::move(*text)));
    }
  }
  std::vector<InMsg> messages;
  ItemFlags flags;
  if (request->input) {
    if (std::string* text = request->input->MutableString()) {
      if (!text->empty()) {
        std::vector<Part> parts;
        parts.push_back(text_part(std::move(*text)));
        messages.push_back(InMsg{"user", std::move(parts)});
      }
    } else if (JsonValue::Array* items = request->input->AsArray()) {
      // The side of the message the last item went to; runs of assistant or
      // tool items share one message.
      std::optional<Side> open;
      for (JsonValue& item : *items) {
        const std::string type = ItemType(item);
        const std::string role = StringMemberOr(item, "role");
        if (type == "message" && (role == "system" || role == "developer")) {
          AppendSystemParts(item, system);
          continue;
        }
        const Side side = SideOf(type, role);
        const bool joins = (side == Side::kAssistant || side == Side::kTool) && open == side;
        if (!joins) {
          std::string message_role = side == Side::kAssistant ? "assistant"
                                     : side == Side::kTool    ? "tool"
                                                              : role;
          messages.push_back(InMsg{std::move(message_role), {}});
        }
        open = side;
        AppendItemParts(item, type, messages.back().parts, flags);
      }
    }
  }
  if (flags.unmapped) record.input_messages_has_unmapped = true;
  record.system_instructions = build_system_instructions(std::move(system));
  record.input_messages = build_input_messages(std::move(messages), request_body.size());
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

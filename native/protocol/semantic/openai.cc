#include "protocol/semantic/openai.h"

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

// "stop" takes one string or an array of strings.
using StringOrVec = StringOrList;

// Body shapes. Every member is optional; the record reader rejects a body
// whose listed member has another JSON type or appears twice.
struct OpenAIChatRequest {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::int64_t> max_completion_tokens;
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::int64_t> seed;
  std::optional<std::int64_t> n;
  std::optional<bool> stream;
  std::optional<StringOrVec> stop;
  std::optional<std::vector<JsonView>> messages;
  static constexpr auto JsonFields() {
    using R = OpenAIChatRequest;
    return std::tuple(
        JsonField("model", &R::model), JsonField("temperature", &R::temperature),
        JsonField("max_tokens", &R::max_tokens),
        JsonField("max_completion_tokens", &R::max_completion_tokens),
        JsonField("top_p", &R::top_p), JsonField("frequency_penalty", &R::frequency_penalty),
        JsonField("presence_penalty", &R::presence_penalty), JsonField("seed", &R::seed),
        JsonField("n", &R::n), JsonField("stream", &R::stream), JsonField("stop", &R::stop),
        JsonField("messages", &R::messages));
  }
};

// The response records are read from the parsed body and keep its texts as
// views into it.
struct OAFunction {
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("name", &OAFunction::name),
                      JsonField("arguments", &OAFunction::arguments));
  }
};

struct OAToolCall {
  std::optional<std::string_view> id;
  std::optional<OAFunction> function;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &OAToolCall::id),
                      JsonField("function", &OAToolCall::function));
  }
};

struct OAMessage {
  std::optional<std::string_view> content;
  std::optional<std::string_view> refusal;
  std::optional<std::vector<OAToolCall>> tool_calls;
  std::optional<JsonView> audio;
  // Older function calling: one call, no id. Read loosely, as a value, so a
  // body that carries an odd one stays readable.
  std::optional<JsonView> function_call;
  static constexpr auto JsonFields() {
    return std::tuple(
        JsonField("content", &OAMessage::content), JsonField("refusal", &OAMessage::refusal),
        JsonField("tool_calls", &OAMessage::tool_calls), JsonField("audio", &OAMessage::audio),
        JsonField("function_call", &OAMessage::function_call));
  }
};

struct OAChoice {
  std::optional<std::string> finish_reason;
  std::optional<OAMessage> message;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("finish_reason", &OAChoice::finish_reason),
                      JsonField("message", &OAChoice::message));
  }
};

struct OAPromptDetails {
  std::optional<std::int64_t> cached_tokens;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("cached_tokens", &OAPromptDetails::cached_tokens));
  }
};

struct OACompletionDetails {
  std::optional<std::int64_t> reasoning_tokens;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("reasoning_tokens", &OACompletionDetails::reasoning_tokens));
  }
};

struct OAUsage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<OAPromptDetails> prompt_tokens_details;
  std::optional<OACompletionDetails> completion_tokens_details;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("prompt_tokens", &OAUsage::prompt_tokens),
                      JsonField("completion_tokens", &OAUsage::completion_tokens),
                      JsonField("prompt_tokens_details", &OAUsage::prompt_tokens_details),
                      JsonField("completion_tokens_details", &OAUsage::completion_tokens_details));
  }
};

struct OpenAIChatResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<OAChoice> choices;  // missing reads as empty; null is a type error
  std::optional<OAUsage> usage;
  static constexpr auto JsonFields() {
    using R = OpenAIChatResponse;
    return std::tuple(JsonField("id", &R::id), JsonField("model", &R::model),
                      JsonField("choices", &R::choices), JsonField("usage", &R::usage));
  }
};

struct OpenAIEmbeddingsResponse {
  std::optional<std::string> model;
  std::optional<OAUsage> usage;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("model", &OpenAIEmbeddingsResponse::model),
                      JsonField("usage", &OpenAIEmbeddingsResponse::usage));
  }
};

// The parts of one response choice: content, refusal, tool calls, the
// legacy function call, audio.
void WriteResponseParts(const OAMessage& message, MessageTextWriter& out, LlmSemantics& record) {
  if (message.content && !message.content->empty()) out.Text(*message.content);
  if (message.refusal && !message.refusal->empty()) out.Text(*message.refusal);
  if (message.tool_calls) {
    for (const OAToolCall& call : *message.tool_calls) {
      if (!call.function) continue;
      if (!out.ToolCallFromText(call.id, call.function->name.value_or(""),
                                call.function->arguments.value_or(""))) {
        record.tool_args_unparsed = true;
      }
    }
  }
  if (message.function_call && message.function_call->is_object()) {
    const JsonView function = *message.function_call;
    if (!out.ToolCallFromText(std::nullopt, function["name"].AsString().value_or(""),
                              function["arguments"].AsString().value_or(""))) {
      record.tool_args_unparsed = true;
    }
  }
  if (message.audio) {
    if (auto data = (*message.audio)["data"].AsString()) out.Blob("audio", std::nullopt, *data);
  }
}

void FillChatResponse(LlmSemantics& record, const std::string& response_body) {
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  std::optional<OpenAIChatResponse> response = ReadRecord<OpenAIChatResponse>(doc->root());
  if (!response) return;
  record.response_id = std::move(response->id);
  record.response_model = std::move(response->model);

  std::vector<std::string> raw_reasons;
  MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
  for (const OAChoice& choice : response->choices) {
    messages.BeginMessage();
    if (choice.finish_reason) {
      if (auto mapped = finish_reason_to_otel("openai", *choice.finish_reason)) {
        messages.SetFinishReason(*mapped);
      }
      raw_reasons.push_back(*choice.finish_reason);
    }
    if (choice.message) WriteResponseParts(*choice.message, messages, record);
  }
  if (!raw_reasons.empty()) record.finish_reasons = std::move(raw_reasons);
  if (!record.output_messages) record.output_messages = messages.Finish();

  if (response->usage) {
    const OAUsage& usage = *response->usage;
    record.input_tokens = usage.prompt_tokens;
    record.output_tokens = usage.completion_tokens;
    record.cache_read_input_tokens =
        usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens : std::nullopt;
    record.reasoning_output_tokens = usage.completion_tokens_details
                                         ? usage.completion_tokens_details->reasoning_tokens
                                         : std::nullopt;
  }
}

// The part for one item of an array "content"; none for an image without a
// usable URL.
void WriteContentItemPart(JsonView item, MessageTextWriter& out, LlmSemantics& record) {
  const std::string_view type = item["type"].AsString().value_or("");
  if (type == "text") {
    out.Text(item["text"].AsString().value_or(""));
  } else if (type == "image_url") {
    if (std::optional<std::string_view> url = item["image_url"]["url"].AsString()) {
      out.DataUrlOrUri(*url, "image");
    }
  } else if (type == "input_audio") {
    const JsonView audio = item["input_audio"];
    const std::string media_type = "audio/" + std::string(audio["format"].AsString().value_or(""));
    out.Blob("audio", media_type, audio["data"].AsString().value_or(""));
  } else if (type == "file") {
    out.File(item["file"]["file_id"].AsString().value_or(""));
  } else {
    record.input_messages_has_unmapped = true;
    out.Generic(type);
  }
}

// Parts of a user or assistant request message: its content, then its tool
// calls.
void WriteRequestParts(JsonView message, MessageTextWriter& out, LlmSemantics& record) {
  const JsonView content = message["content"];
  if (std::optional<std::string_view> text = content.AsString()) {
    if (!text->empty()) out.Text(*text);
  } else {
    for (JsonView item : content.items()) WriteContentItemPart(item, out, record);
  }
  for (JsonView call : message["tool_calls"].items()) {
    const JsonView function = call["function"];
    // Request-side arguments that do not parse are kept as text without
    // raising the flag: the flag speaks of what the model produced.
    out.ToolCallFromText(call["id"].AsString(), function["name"].AsString().value_or(""),
                         function["arguments"].AsString().value_or(""));
  }
}

void FillChatRequest(LlmSemantics& record, std::string_view request_body) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<OpenAIChatRequest> request = ReadRecord<OpenAIChatRequest>(doc->root());
  if (!request) return;
  record.request_model = std::move(request->model);
  record.temperature = request->temperature;
  record.max_tokens = request->max_tokens ? request->max_tokens : request->max_completion_tokens;
  record.top_p = request->top_p;
  record.frequency_penalty = request->frequency_penalty;
  record.presence_penalty = request->presence_penalty;
  record.seed = request->seed;
  record.choice_count = request->n;
  record.stream = request->stream;
  if (request->stop) {
    record.stop_sequences = std::move(request->stop->items);
  } else {
    record.stop_sequences.reset();
  }
  if (!request->messages) return;

  MessageTextWriter system(MessageTextWriter::Shape::kParts);
  MessageTextWriter messages(MessageTextWriter::Shape::kInput, request_body.size());
  for (JsonView message : *request->messages) {
    const std::string_view role = message["role"].AsString().value_or("");
    if (role == "system" || role == "developer") {
      // Only string content counts; array content is not a system text.
      if (auto text = message["content"].AsString()) system.Text(*text);
    } else if (role == "user" || role == "assistant") {
      messages.BeginMessage(role);
      WriteRequestParts(message, messages, record);
    } else if (role == "tool") {
      messages.BeginMessage(role);
      messages.ToolCallResponse(message["tool_call_id"].AsString(), message["content"]);
    }
  }
  record.system_instructions = system.Finish();
  record.input_messages = messages.Finish();
}

struct MergedToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

// One choice of a streamed completion. Streams with n > 1 send every choice
// in chunks of its own, told apart by "index", so each keeps its own texts,
// tool calls and finish reason.
struct MergedChoice {
  std::string content;
  std::string refusal;
  std::map<std::int64_t, MergedToolCall> tool_calls;
  // The legacy single "function_call" of older function-calling streams.
  std::optional<MergedToolCall> function_call;
  std::optional<std::string> finish_reason;
};

JsonValue StringOrNull(std::optional<std::string> s) {
  return s ? JsonValue::String(std::move(*s)) : JsonValue::Null();
}

bool IsDoneMarker(std::string_view data) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = data.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  const std::size_t last = data.find_last_not_of(kSpace);
  return data.substr(first, last - first + 1) == "[DONE]";
}

std::optional<std::string> NonEmptyStringMember(const JsonValue& v, std::string_view key) {
  std::optional<std::string_view> s = v[key].AsString();
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

// Folds one element of a chunk's "choices" into the state of its choice.
void MergeChoiceDelta(MergedChoice& choice, const JsonValue& delta_choice) {
  if (const JsonValue* delta = delta_choice.Find("delta")) {
    if (auto text = (*delta)["content"].AsString()) choice.content.append(*text);
    if (auto text = (*delta)["refusal"].AsString()) choice.refusal.append(*text);
    if (const JsonValue::Array* calls = (*delta)["tool_calls"].AsArray()) {
      for (const JsonValue& call : *calls) {
        MergedToolCall& entry = choice.tool_calls[call["index"].AsInt64().value_or(0)];
        if (!entry.id) entry.id = StringMember(call, "id");
        if (const JsonValue* function = call.Find("function")) {
          if (!entry.name) entry.name = StringMember(*function, "name");
          if (auto args = (*function)["arguments"].AsString()) entry.arguments.append(*args);
        }
      }
    }
    const JsonValue* function = delta->Find("function_call");
    if (function != nullptr && function->is_object()) {
      MergedToolCall& entry =
          choice.function_call ? *choice.function_call : choice.function_call.emplace();
      if (!entry.name) entry.name = StringMember(*function, "name");
      if (auto args = (*function)["arguments"].AsString()) entry.arguments.append(*args);
    }
  }
  if (auto reason = delta_choice["finish_reason"].AsString()) {
    choice.finish_reason = std::string(*reason);
  }
}

JsonValue FunctionJson(MergedToolCall& call) {
  JsonValue function = JsonValue::MakeObject();
  function.Set("arguments", JsonValue::String(std::move(call.arguments)));
  function.Set("name", StringOrNull(std::move(call.name)));
  return function;
}

// One merged choice as a chat-completion choice. Built member by member so
// the merged texts are moved, not copied.
JsonValue ChoiceJson(MergedChoice& merged) {
  JsonValue message = JsonValue::MakeObject();
  message.Set("content", JsonValue::String(std::move(merged.content)));
  if (!merged.refusal.empty()) message.Set("refusal", JsonValue::String(std::move(merged.refusal)));
  message.Set("role", JsonValue::String("assistant"));
  if (!merged.tool_calls.empty()) {
    JsonValue calls = JsonValue::MakeArray();
    for (auto& [index, call] : merged.tool_calls) {
      JsonValue entry = JsonValue::MakeObject();
      entry.Set("function", FunctionJson(call));
      entry.Set("id", StringOrNull(std::move(call.id)));
      entry.Set("type", JsonValue::String("function"));
      calls.Push(std::move(entry));
    }
    message.Set("tool_calls", std::move(calls));
  }
  if (merged.function_call) message.Set("function_call", FunctionJson(*merged.function_call));
  JsonValue choice = JsonValue::MakeObject();
  choice.Set("finish_reason", StringOrNull(std::move(merged.finish_reason)));
  choice.Set("message", std::move(message));
  return choice;
}

}  // namespace

void fill_openai_chat(LlmSemantics& record, std::string_view request_body,
                      const std::string& response_body) {
  FillChatResponse(record, response_body);
  FillChatRequest(record, request_body);
}

void fill_openai_embeddings(LlmSemantics& record, std::string_view request_body,
                            const std::string& response_body) {
  if (std::optional<OpenAIEmbeddingsResponse> response =
          ParseRecordInPlace<OpenAIEmbeddingsResponse>(response_body)) {
    record.response_model = std::move(response->model);
    if (response->usage) record.input_tokens = response->usage->prompt_tokens;
  }
  // Only the model is wanted from a request whose "input" may be thousands
  // of texts or token arrays, so no tree of it is built.
  constexpr std::string_view kKeys[] = {"model"};
  JsonMemberText model[1];
  if (ReadJsonObjectMembers(request_body, kKeys, model) &&
      model[0].kind == JsonValue::Kind::kString) {
    record.request_model = std::move(model[0].text);
  }
}

std::string MergeOpenAIChunks(const std::vector<SseEvent>& events) {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<JsonValue> usage;
  std::map<std::int64_t, MergedChoice> choices;

  for (const SseEvent& event : events) {
    // "[DONE]" is not JSON and would be skipped anyway; testing for it first
    // saves a parse per stream.
    if (IsDoneMarker(event.data)) continue;
    Result<JsonValue> parsed = ParseJson(event.data);
    if (!parsed) continue;
    const JsonValue& chunk = *parsed;
    // Azure OpenAI opens its streams with a prompt-filter chunk whose id and
    // model are "", so only a non-empty string names the completion.
    if (!id) id = NonEmptyStringMember(chunk, "id");
    if (!model) model = NonEmptyStringMember(chunk, "model");
    if (const JsonValue::Array* deltas = chunk["choices"].AsArray()) {
      for (const JsonValue& delta_choice : *deltas) {
        if (!delta_choice.is_object()) continue;
        MergeChoiceDelta(choices[delta_choice["index"].AsInt64().value_or(0)], delta_choice);
      }
    }
    // A usage that is not an object would make the merged completion
    // unreadable as a whole; the last object one stands.
    if (const JsonValue* u = chunk.Find("usage"); u && u->is_object()) usage = *u;
  }

  // A stream that named no choice still reads as one empty answer.
  if (choices.empty()) choices.try_emplace(0);
  JsonValue merged_choices = JsonValue::MakeArray();
  for (auto& [index, merged] : choices) merged_choices.Push(ChoiceJson(merged));
  JsonValue completion = JsonValue::MakeObject();
  completion.Set("choices", std::move(merged_choices));
  completion.Set("id", StringOrNull(std::move(id)));
  completion.Set("model", StringOrNull(std::move(model)));
  if (usage) completion.Set("usage", std::move(*usage));
  return ToCanonicalJson(completion).value_or(std::string());
}

}  // namespace nimbet::semantic

/*
 * Tells Bedrock's model families apart and reads the text-completion families' InvokeModel bodies
 * into an LlmSemantics record. bedrock_family tries the model id first and falls back to
 * FamilyFromShape, which looks at request members and then response members. Every response
 * object, whole or a stream chunk, goes through ReadCompletion into one Completion.
 * fill_bedrock_completion turns that Completion into the record's response half and then lets
 * FillRequest read a CompletionRequest for the request half. merge_bedrock_completion folds a
 * stream's chunks into one Completion and has PlainResponse write it back in the family's own
 * plain shape.
 */
#include "protocol/semantic/bedrock_models.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "common/ascii.h"
#include "common/json_document.h"
#include "protocol/semantic/bedrock.h"
#include "protocol/semantic/finish_reason.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

// What a text-completion response says, whole or one stream chunk of it.
struct Completion {
  // Every reader appends to this, so a stream's pieces join in arrival order; the optional members
  // instead keep the last value any object carried.
  std::string text;
  // The family's own wording; fill_bedrock_completion maps it to the OpenTelemetry name only when
  // building the output message.
  std::optional<std::string> finish_reason;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::string> id;
};

// Assigns only when `value` is a string, so an object whose member is absent or not a string
// leaves an earlier object's value standing: Llama chunks {"generation":"Hel","stop_reason":null}
// then {"generation":"lo","stop_reason":"stop"} end with text "Hello" and finish reason "stop".
void SetString(std::optional<std::string>& to, JsonView value) {
  if (auto s = value.AsString()) to = std::string(*s);
}

// Same rule for counts: only a value AsInt64 accepts replaces `to`, so counts are replaced, never
// summed.
void SetInt(std::optional<std::int64_t>& to, JsonView value) {
  if (auto n = value.AsInt64()) to = n;
}

void AppendText(std::string& to, JsonView value) {
  if (auto s = value.AsString()) to.append(*s);
}

// Each reader takes one response object, whole or a stream chunk, and adds
// it to `c`: text appended, every other member replacing what came before.
//
// Titan: {"inputTextTokenCount", "results": [{"outputText",
// "completionReason", "tokenCount"}]}; a chunk carries the result's members
// at the top, with "totalOutputTextTokenCount".
void ReadTitan(JsonView o, Completion& c) {
  // Both shapes are read from every object: a whole response fills `c` from "results" and a chunk
  // from the top-level members, and whichever is missing changes nothing.
  SetInt(c.input_tokens, o["inputTextTokenCount"]);
  for (JsonView result : o["results"].items()) {
    AppendText(c.text, result["outputText"]);
    SetString(c.finish_reason, result["completionReason"]);
    SetInt(c.output_tokens, result["tokenCount"]);
    break;  // one result per request
  }
  AppendText(c.text, o["outputText"]);
  SetString(c.finish_reason, o["completionReason"]);
  SetInt(c.output_tokens, o["totalOutputTextTokenCount"]);
}

// Llama: {"generation", "prompt_token_count", "generation_token_count",
// "stop_reason"}, the same members in every chunk.
void ReadLlama(JsonView o, Completion& c) {
  AppendText(c.text, o["generation"]);
  SetString(c.finish_reason, o["stop_reason"]);
  SetInt(c.input_tokens, o["prompt_token_count"]);
  SetInt(c.output_tokens, o["generation_token_count"]);
}

// Mistral completions: {"outputs": [{"text", "stop_reason"}]}; Mistral
// chat: {"id", "choices": [{"message": {"content"}, "finish_reason" or
// "stop_reason"}], "usage"}, a chunk's text in "message" or "delta".
void ReadMistral(JsonView o, Completion& c) {
  // Only the first output or choice is read; a body without one of these arrays just skips that
  // loop, so completions and chat bodies share one reader.
  for (JsonView output : o["outputs"].items()) {
    AppendText(c.text, output["text"]);
    SetString(c.finish_reason, output["stop_reason"]);
    break;
  }
  for (JsonView choice : o["choices"].items()) {
    // A whole chat response holds its text in "message" and a chunk in "delta"; both are appended,
    // and whichever is absent adds nothing.
    AppendText(c.text, choice["message"]["content"]);
    AppendText(c.text, choice["delta"]["content"]);
    SetString(c.finish_reason, choice["stop_reason"]);
    // Read after "stop_reason", so when a choice carries both as strings, "finish_reason" is kept.
    SetString(c.finish_reason, choice["finish_reason"]);
    break;
  }
  SetString(c.id, o["id"]);
  SetInt(c.input_tokens, o["usage"]["prompt_tokens"]);
  SetInt(c.output_tokens, o["usage"]["completion_tokens"]);
}

// Cohere generate: {"id", "generations": [{"text", "finish_reason"}]};
// Cohere chat: {"response_id", "text", "finish_reason", "meta":
// {"billed_units"}}. Stream chunks carry "text" and at the end
// "finish_reason"; a chat stream's closing "stream-end" event repeats the
// whole response, whose text is not taken again.
void ReadCohere(JsonView o, Completion& c) {
  for (JsonView generation : o["generations"].items()) {
    AppendText(c.text, generation["text"]);
    SetString(c.finish_reason, generation["finish_reason"]);
    break;
  }
  const std::optional<std::string_view> event = o["event_type"].AsString();
  // Text is taken when there is no "event_type" or the event is "text-generation"; any other event
  // adds no text, but its finish reason, id and counts are still read below.
  if (!event || *event == "text-generation") AppendText(c.text, o["text"]);
  SetString(c.finish_reason, o["finish_reason"]);
  SetString(c.id, o["id"]);
  // Read after "id", so a body with both strings keeps "response_id".
  SetString(c.id, o["response_id"]);
  const JsonView units = o["meta"]["billed_units"];
  SetInt(c.input_tokens, units["input_tokens"]);
  SetInt(c.output_tokens, units["output_tokens"]);
}

// Families without a reader here (Anthropic, Nova, Titan embeddings, unknown) leave `c` untouched.
void ReadCompletion(BedrockFamily family, JsonView o, Completion& c) {
  switch (family) {
    case BedrockFamily::kTitanText:
      return ReadTitan(o, c);
    case BedrockFamily::kLlama:
      return ReadLlama(o, c);
    case BedrockFamily::kMistral:
      return ReadMistral(o, c);
    case BedrockFamily::kCohere:
      return ReadCohere(o, c);
    default:
      return;
  }
}

// An absent value becomes JSON null, so the plain form lists each member its family writes even
// when no chunk supplied it.
JsonValue OrNull(std::optional<std::string> s) {
  return s ? JsonValue::String(std::move(*s)) : JsonValue::Null();
}

JsonValue OrNull(std::optional<std::int64_t> n) {
  return n ? JsonValue::Int(*n) : JsonValue::Null();
}

// The family's plain response holding `c`.
JsonValue PlainResponse(BedrockFamily family, Completion c) {
  JsonValue out = JsonValue::MakeObject();
  JsonValue inner = JsonValue::MakeObject();
  // Each shape is one its family's reader takes back: the merged text, finish reason and id read
  // out again, and Titan and Llama token counts too, while Mistral and Cohere counts are not
  // written.
  switch (family) {
    case BedrockFamily::kTitanText:
      inner.Set("completionReason", OrNull(std::move(c.finish_reason)));
      inner.Set("outputText", JsonValue::String(std::move(c.text)));
      inner.Set("tokenCount", OrNull(c.output_tokens));
      out.Set("inputTextTokenCount", OrNull(c.input_tokens));
      out.Set("results", JsonValue::MakeArray({std::move(inner)}));
      break;
    case BedrockFamily::kLlama:
      out.Set("generation", JsonValue::String(std::move(c.text)));
      out.Set("generation_token_count", OrNull(c.output_tokens));
      out.Set("prompt_token_count", OrNull(c.input_tokens));
      out.Set("stop_reason", OrNull(std::move(c.finish_reason)));
      break;
    case BedrockFamily::kMistral:
      inner.Set("stop_reason", OrNull(std::move(c.finish_reason)));
      inner.Set("text", JsonValue::String(std::move(c.text)));
      out.Set("outputs", JsonValue::MakeArray({std::move(inner)}));
      // Unlike the other members, a missing id is left out rather than written as null.
      if (c.id) out.Set("id", JsonValue::String(std::move(*c.id)));
      break;
    case BedrockFamily::kCohere:
      out.Set("finish_reason", OrNull(std::move(c.finish_reason)));
      if (c.id) out.Set("id", JsonValue::String(std::move(*c.id)));
      out.Set("text", JsonValue::String(std::move(c.text)));
      break;
    default:
      break;
  }
  return out;
}

// The request members of every text-completion family, each listed once:
// they agree on the JSON type of every name they share.
struct TitanConfig {
  // Titan's settings sit nested under "textGenerationConfig" with camelCase names; FillRequest
  // applies them after the top-level members, so they take precedence.
  std::optional<std::int64_t> max_token_count;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop_sequences;
  static constexpr auto JsonFields() {
    using R = TitanConfig;
    return std::tuple(JsonField("maxTokenCount", &R::max_token_count),
                      JsonField("temperature", &R::temperature), JsonField("topP", &R::top_p),
                      JsonField("stopSequences", &R::stop_sequences));
  }
};

// Filled in one pass from the request root; each member stays nullopt when the body lacks it. The
// string views and JsonViews refer to the parsed document, so they are used only while
// FillRequest's `doc` is alive.
struct CompletionRequest {
  std::optional<std::string_view> prompt;      // Llama, Mistral, Cohere generate
  std::optional<std::string_view> input_text;  // Titan
  std::optional<std::string_view> message;     // Cohere chat
  std::optional<std::string_view> preamble;    // Cohere chat
  std::optional<std::vector<JsonView>> messages;      // Mistral chat
  std::optional<std::vector<JsonView>> chat_history;  // Cohere chat
  std::optional<std::int64_t> max_tokens;             // Mistral, Cohere
  std::optional<std::int64_t> max_gen_len;            // Llama
  std::optional<double> temperature;
  std::optional<double> top_p;  // Llama, Mistral
  std::optional<double> p;      // Cohere
  std::optional<double> top_k;  // Mistral
  std::optional<double> k;      // Cohere
  std::optional<std::vector<std::string>> stop;            // Mistral
  std::optional<std::vector<std::string>> stop_sequences;  // Cohere
  std::optional<TitanConfig> titan;
  static constexpr auto JsonFields() {
    using R = CompletionRequest;
    return std::tuple(
        JsonField("prompt", &R::prompt), JsonField("inputText", &R::input_text),
        JsonField("message", &R::message), JsonField("preamble", &R::preamble),
        JsonField("messages", &R::messages), JsonField("chat_history", &R::chat_history),
        JsonField("max_tokens", &R::max_tokens), JsonField("max_gen_len", &R::max_gen_len),
        JsonField("temperature", &R::temperature), JsonField("top_p", &R::top_p),
        JsonField("p", &R::p), JsonField("top_k", &R::top_k), JsonField("k", &R::k),
        JsonField("stop", &R::stop), JsonField("stop_sequences", &R::stop_sequences),
        JsonField("textGenerationConfig", &R::titan));
  }
};

// Cohere's chat roles in the OpenTelemetry vocabulary.
std::string CohereRole(std::string_view role) {
  // Cohere's upper-case roles are lowercased, with "CHATBOT" renamed: "USER" gives "user",
  // "CHATBOT" gives "assistant".
  if (role == "CHATBOT") return "assistant";
  return AsciiLowercase(role);
}

// A message's content: a string, or an array of {"type": "text", "text"}.
void WriteContent(JsonView content, MessageTextWriter& out) {
  if (auto text = content.AsString()) {
    out.Text(*text);
    return;
  }
  // Array items without a string "text" are skipped, so only text parts reach the writer.
  for (JsonView item : content.items()) {
    if (auto text = item["text"].AsString()) out.Text(*text);
  }
}

void FillRequest(LlmSemantics& record, std::string_view request_body) {
  // A request that does not parse, or does not read as a CompletionRequest, leaves the whole
  // request half of the record untouched.
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<CompletionRequest> request = ReadRecord<CompletionRequest>(doc->root());
  if (!request) return;
  record.temperature = request->temperature;
  // Each setting takes the first spelling present: top_p before Cohere's p, top_k before k,
  // max_tokens before Llama's max_gen_len. Example: {"p":0.9,"k":40} gives top_p 0.9 and top_k 40.
  record.top_p = request->top_p ? request->top_p : request->p;
  record.top_k = request->top_k ? request->top_k : request->k;
  record.max_tokens = request->max_tokens ? request->max_tokens : request->max_gen_len;
  if (request->stop) record.stop_sequences = std::move(request->stop);
  // Cohere's stop_sequences is assigned after Mistral's stop, so it wins when a body has both.
  if (request->stop_sequences) record.stop_sequences = std::move(request->stop_sequences);
  // Titan's nested settings are applied last and override any top-level member of the same
  // meaning.
  if (const auto& titan = request->titan) {
    if (titan->temperature) record.temperature = titan->temperature;
    if (titan->top_p) record.top_p = titan->top_p;
    if (titan->max_token_count) record.max_tokens = titan->max_token_count;
    if (titan->stop_sequences) record.stop_sequences = titan->stop_sequences;
  }

  MessageTextWriter input(MessageTextWriter::Shape::kInput, request_body.size());
  // Mistral chat: "system" turns go to their own writer and become system_instructions, assigned
  // whenever "messages" is present; every other role becomes an input message in order.
  if (request->messages) {
    MessageTextWriter system(MessageTextWriter::Shape::kParts);
    for (JsonView message : *request->messages) {
      const std::string_view role = message["role"].AsString().value_or("");
      if (role == "system") {
        WriteContent(message["content"], system);
        continue;
      }
      input.BeginMessage(role);
      WriteContent(message["content"], input);
    }
    record.system_instructions = system.Finish();
  }
  // Cohere's chat history is written before its current "message", so the input reads in
  // conversation order.
  for (JsonView turn : request->chat_history.value_or(std::vector<JsonView>{})) {
    input.BeginMessage(CohereRole(turn["role"].AsString().value_or("")));
    if (auto text = turn["message"].AsString()) input.Text(*text);
  }
  // Each of prompt, inputText and message that is present becomes a separate user message, in that
  // order, after any history.
  for (std::optional<std::string_view> text :
       {request->prompt, request->input_text, request->message}) {
    if (!text) continue;
    input.BeginMessage("user");
    input.Text(*text);
  }
  // Cohere's preamble replaces any system instructions taken from "messages" above.
  if (request->preamble) {
    MessageTextWriter system(MessageTextWriter::Shape::kParts);
    system.Text(*request->preamble);
    record.system_instructions = system.Finish();
  }
  record.input_messages = input.Finish();
}

bool Names(std::string_view model, std::string_view family) {
  return model.find(family) != std::string_view::npos;
}

// Consulted only when the model id names no family. Request members are tried first because they
// name a schema outright; the response checks then run in a fixed order, so a body matching
// several takes the first family listed. Titan embeddings are never chosen here.
BedrockFamily FamilyFromShape(std::string_view request_body, const JsonValue& response) {
  // A request names the Anthropic and Nova schemas outright.
  if (std::optional<JsonDocument> doc = JsonDocument::Parse(request_body)) {
    const JsonView r = doc->root();
    if (r.Has("anthropic_version")) return BedrockFamily::kAnthropic;
    if (r.Has("schemaVersion") || r.Has("inferenceConfig")) return BedrockFamily::kNova;
    if (r.Has("textGenerationConfig") || r.Has("inputText")) return BedrockFamily::kTitanText;
    if (r.Has("max_gen_len")) return BedrockFamily::kLlama;
  }
  const std::optional<std::string_view> type = response["type"].AsString();
  if (type && (*type == "message" || type->starts_with("message_") ||
               type->starts_with("content_block_"))) {
    return BedrockFamily::kAnthropic;
  }
  if (response.Has("output") || response.Has("messageStart") ||
      response.Has("contentBlockDelta")) {
    return BedrockFamily::kNova;
  }
  if (response.Has("results") || response.Has("outputText")) return BedrockFamily::kTitanText;
  if (response.Has("generation")) return BedrockFamily::kLlama;
  if (response.Has("outputs") || response.Has("choices")) return BedrockFamily::kMistral;
  // Cohere is tried last and also matches a bare "text" plus "finish_reason" pair, the shape of
  // its chat response.
  if (response.Has("generations") || response.Has("event_type") || response.Has("is_finished") ||
      (response.Has("text") && response.Has("finish_reason"))) {
    return BedrockFamily::kCohere;
  }
  return BedrockFamily::kUnknown;
}

}  // namespace

BedrockFamily bedrock_family(std::string_view model, std::string_view request_body,
                             const JsonValue& first_response) {
  // Example: "us.meta.llama-x-v1:0" contains "meta.llama" and is kLlama; an id that contains none
  // of these strings falls back to the body shapes.
  if (Names(model, "anthropic.")) return BedrockFamily::kAnthropic;
  if (Names(model, "amazon.nova")) return BedrockFamily::kNova;
  if (Names(model, "amazon.titan-embed")) return BedrockFamily::kTitanEmbed;
  if (Names(model, "amazon.titan-text") || Names(model, "amazon.titan-tg1")) {
    return BedrockFamily::kTitanText;
  }
  if (Names(model, "meta.llama")) return BedrockFamily::kLlama;
  if (Names(model, "mistral.")) return BedrockFamily::kMistral;
  if (Names(model, "cohere.command")) return BedrockFamily::kCohere;
  return FamilyFromShape(request_body, first_response);
}

bool bedrock_embedding_model(std::string_view model) { return Names(model, "embed-"); }

void fill_bedrock_completion(BedrockFamily family, LlmSemantics& record,
                             std::string_view request_body, const std::string& response_body) {
  // The response half is read first and the request half after, each on its own: a response that
  // does not parse still lets FillRequest run.
  if (std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body)) {
    const JsonView root = doc->root();
    // An error body ({"message": ...}) has none of the members read below
    // and so sets nothing.
    if (root.is_object()) {
      Completion c;
      ReadCompletion(family, root, c);
      // Assigned outright, so a response lacking an id or counts leaves those record fields empty.
      record.response_id = std::move(c.id);
      record.input_tokens = c.input_tokens;
      record.output_tokens = c.output_tokens;
      MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
      messages.BeginMessage();
      // The raw reason goes into finish_reasons, while the output message gets a finish reason
      // only when finish_reason_to_otel maps it.
      if (c.finish_reason) {
        if (auto mapped = finish_reason_to_otel(kBedrockProvider, *c.finish_reason)) {
          messages.SetFinishReason(*mapped);
        }
        record.finish_reasons = std::vector<std::string>{std::move(*c.finish_reason)};
      }
      // BeginMessage runs regardless of text, so a finish reason is set on the message even when
      // no text came back.
      if (!c.text.empty()) messages.Text(c.text);
      record.output_messages = messages.Finish();
    }
  }
  FillRequest(record, request_body);
}

void fill_titan_embeddings(LlmSemantics& record, const std::string& response_body) {
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  // Assigned even when the member is missing, which leaves input_tokens empty.
  record.input_tokens = doc->root()["inputTextTokenCount"].AsInt64();
}

JsonValue merge_bedrock_completion(BedrockFamily family, const std::vector<JsonValue>& chunks,
                                   const std::optional<std::string>& ended_by) {
  Completion c;
  for (const JsonValue& chunk : chunks) {
    // Every chunk feeds the same Completion, so texts join in chunk order and a later chunk's
    // finish reason and counts win.
    if (chunk.is_object()) ReadCompletion(family, JsonView(chunk), c);
  }
  // The exception that cut the stream overrides whatever finish reason the chunks gave.
  if (ended_by) c.finish_reason = ended_by;
  return PlainResponse(family, std::move(c));
}

}  // namespace nimbet::semantic

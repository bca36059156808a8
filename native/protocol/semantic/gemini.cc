#include "protocol/semantic/gemini.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <utility>

#include "common/json_document.h"
#include "protocol/semantic/finish_reason.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

// Body shapes. Every member is optional and listed under both spellings the
// API accepts; the record reader rejects a body whose listed member has
// another JSON type or appears twice under one spelling.
struct GeminiGenerationConfig {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> top_k;  // an integer on the wire, kept as a real
  std::optional<std::int64_t> max_output_tokens;
  std::optional<std::int64_t> candidate_count;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<std::int64_t> seed;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  static constexpr auto JsonFields() {
    using R = GeminiGenerationConfig;
    return std::tuple(JsonField("temperature", &R::temperature),
                      JsonField("topP", "top_p", &R::top_p), JsonField("topK", "top_k", &R::top_k),
                      JsonField("maxOutputTokens", "max_output_tokens", &R::max_output_tokens),
                      JsonField("candidateCount", "candidate_count", &R::candidate_count),
                      JsonField("stopSequences", "stop_sequences", &R::stop_sequences),
                      JsonField("seed", &R::seed),
                      JsonField("frequencyPenalty", "frequency_penalty", &R::frequency_penalty),
                      JsonField("presencePenalty", "presence_penalty", &R::presence_penalty));
  }
};

struct GeminiRequest {
  std::optional<std::vector<JsonView>> contents;
  std::optional<JsonView> system_instruction;
  std::optional<GeminiGenerationConfig> generation_config;
  static constexpr auto JsonFields() {
    using R = GeminiRequest;
    return std::tuple(JsonField("contents", &R::contents),
                      JsonField("systemInstruction", "system_instruction", &R::system_instruction),
                      JsonField("generationConfig", "generation_config", &R::generation_config));
  }
};

// One item of "contents", or a candidate's "content". Parts stay values and
// are read one by one, so one odd part costs that part, not the message.
struct GeminiContent {
  std::optional<std::string_view> role;
  std::optional<std::vector<JsonView>> parts;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("role", &GeminiContent::role),
                      JsonField("parts", &GeminiContent::parts));
  }
};

struct GeminiBlob {
  std::optional<std::string_view> mime_type;
  std::optional<std::string_view> data;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("mimeType", "mime_type", &GeminiBlob::mime_type),
                      JsonField("data", &GeminiBlob::data));
  }
};

struct GeminiFileData {
  std::optional<std::string_view> mime_type;
  std::optional<std::string_view> file_uri;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("mimeType", "mime_type", &GeminiFileData::mime_type),
                      JsonField("fileUri", "file_uri", &GeminiFileData::file_uri));
  }
};

struct GeminiFunctionCall {
  std::optional<std::string_view> id;
  std::optional<std::string_view> name;
  std::optional<JsonView> args;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &GeminiFunctionCall::id),
                      JsonField("name", &GeminiFunctionCall::name),
                      JsonField("args", &GeminiFunctionCall::args));
  }
};

struct GeminiFunctionResponse {
  std::optional<std::string_view> id;
  std::optional<std::string_view> name;
  std::optional<JsonView> response;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &GeminiFunctionResponse::id),
                      JsonField("name", &GeminiFunctionResponse::name),
                      JsonField("response", &GeminiFunctionResponse::response));
  }
};

// A part carries one data member (text, inline data, ...) beside metadata.
struct GeminiPart {
  std::optional<std::string_view> text;
  std::optional<bool> thought;
  std::optional<GeminiBlob> inline_data;
  std::optional<GeminiFileData> file_data;
  std::optional<GeminiFunctionCall> function_call;
  std::optional<GeminiFunctionResponse> function_response;
  std::optional<JsonView> executable_code;
  std::optional<JsonView> code_execution_result;
  static constexpr auto JsonFields() {
    using R = GeminiPart;
    return std::tuple(
        JsonField("text", &R::text), JsonField("thought", &R::thought),
        JsonField("inlineData", "inline_data", &R::inline_data),
        JsonField("fileData", "file_data", &R::file_data),
        JsonField("functionCall", "function_call", &R::function_call),
        JsonField("functionResponse", "function_response", &R::function_response),
        JsonField("executableCode", "executable_code", &R::executable_code),
        JsonField("codeExecutionResult", "code_execution_result", &R::code_execution_result));
  }
};

// "finishReason" is a string or an enum number, so it stays a value.
struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<JsonView> finish_reason;
  std::optional<std::int64_t> index;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("content", &GeminiCandidate::content),
                      JsonField("finishReason", "finish_reason", &GeminiCandidate::finish_reason),
                      JsonField("index", &GeminiCandidate::index));
  }
};

struct GeminiUsage {
  std::optional<std::int64_t> prompt_token_count;
  std::optional<std::int64_t> candidates_token_count;
  std::optional<std::int64_t> cached_content_token_count;
  std::optional<std::int64_t> thoughts_token_count;
  static constexpr auto JsonFields() {
    using R = GeminiUsage;
    return std::tuple(
        JsonField("promptTokenCount", "prompt_token_count", &R::prompt_token_count),
        JsonField("candidatesTokenCount", "candidates_token_count", &R::candidates_token_count),
        JsonField("cachedContentTokenCount", "cached_content_token_count",
                  &R::cached_content_token_count),
        JsonField("thoughtsTokenCount", "thoughts_token_count", &R::thoughts_token_count));
  }
};

// Usage and prompt feedback stay values: the stream merge hands them on
// whole, and the extractor reads them with their own record types.
struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;  // missing reads as empty
  std::optional<JsonView> usage_metadata;
  std::optional<JsonView> prompt_feedback;
  std::optional<std::string> response_id;
  std::optional<std::string> model_version;
  static constexpr auto JsonFields() {
    using R = GeminiResponse;
    return std::tuple(JsonField("candidates", &R::candidates),
                      JsonField("usageMetadata", "usage_metadata", &R::usage_metadata),
                      JsonField("promptFeedback", "prompt_feedback", &R::prompt_feedback),
                      JsonField("responseId", "response_id", &R::response_id),
                      JsonField("modelVersion", "model_version", &R::model_version));
  }
};

struct GeminiPromptFeedback {
  std::optional<JsonView> block_reason;
  static constexpr auto JsonFields() {
    return std::tuple(
        JsonField("blockReason", "block_reason", &GeminiPromptFeedback::block_reason));
  }
};

struct GeminiEmbedResponse {
  std::optional<JsonValue> usage_metadata;
  std::optional<std::string> model_version;
  static constexpr auto JsonFields() {
    using R = GeminiEmbedResponse;
    return std::tuple(JsonField("usageMetadata", "usage_metadata", &R::usage_metadata),
                      JsonField("modelVersion", "model_version", &R::model_version));
  }
};

// The published enum names by number (the Vertex AI numbering, which the
// protobuf-based clients send). Number 0 (unspecified) and numbers past the
// table read as their decimal text.
constexpr std::string_view kFinishReasonNames[] = {
    "",
    "STOP",
    "MAX_TOKENS",
    "SAFETY",
    "RECITATION",
    "OTHER",
    "BLOCKLIST",
    "PROHIBITED_CONTENT",
    "SPII",
    "MALFORMED_FUNCTION_CALL",
    "IMAGE_SAFETY",
};
constexpr std::string_view kBlockReasonNames[] = {"", "SAFETY", "OTHER", "BLOCKLIST",
                                                  "PROHIBITED_CONTENT"};

std::optional<std::string> EnumName(JsonView value, std::span<const std::string_view> names) {
  if (auto s = value.AsString()) return std::string(*s);
  if (auto i = value.AsInt64()) {
    if (*i > 0 && static_cast<std::uint64_t>(*i) < names.size()) return std::string(names[*i]);
    return std::to_string(*i);
  }
  if (auto u = value.AsUint64()) return std::to_string(*u);
  return std::nullopt;
}

// Members a part may carry beside its data; a part made of these alone has
// nothing to map (a stream's last part often holds only a signature).
bool IsPartMetadata(std::string_view key) {
  constexpr std::string_view kKeys[] = {
      "thought",        "thoughtSignature", "thought_signature", "videoMetadata",
      "video_metadata", "partMetadata",     "part_metadata",     "mediaResolution",
      "media_resolution"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// The data member's name of a part no mapping takes: its provider type.
// nullopt when the part holds metadata only.
std::optional<std::string_view> UnmappedPartType(JsonView part) {
  if (!part.is_object()) return std::string_view();
  for (const JsonView::Member& member : part.members()) {
    if (!IsPartMetadata(member.key)) return member.key;
  }
  return std::nullopt;
}

// The name under which Gemini's code-execution tool is declared.
constexpr std::string_view kCodeExecutionTool = "code_execution";

// How the parts of a message are read; the response side drops empty texts
// and tells the caller about function calls.
struct PartReading {
  bool response = false;
  bool* unmapped = nullptr;
  bool* function_call = nullptr;
};

void WritePart(JsonView raw, const PartReading& how, MessageTextWriter& out) {
  // A part with a member of an unexpected type is read as having no mapping
  // rather than spoiling the message.
  if (std::optional<GeminiPart> part = ReadRecord<GeminiPart>(raw)) {
    if (part->text) {
      if (how.response && part->text->empty()) return;
      if (part->thought.value_or(false)) {
        out.Reasoning(*part->text);
      } else {
        out.Text(*part->text);
      }
      return;
    }
    if (part->inline_data) {
      const GeminiBlob& blob = *part->inline_data;
      out.Blob(ModalityOfMediaType(blob.mime_type.value_or("")), blob.mime_type,
               blob.data.value_or(""));
      return;
    }
    if (part->file_data) {
      const GeminiFileData& file = *part->file_data;
      out.Uri(ModalityOfMediaType(file.mime_type.value_or("")), file.file_uri.value_or(""));
      return;
    }
    if (part->function_call) {
      if (how.function_call != nullptr) *how.function_call = true;
      const GeminiFunctionCall& call = *part->function_call;
      out.ToolCall(call.id, call.name.value_or(""), call.args.value_or(JsonView()));
      return;
    }
    if (part->function_response) {
      const GeminiFunctionResponse& response = *part->function_response;
      out.ToolCallResponse(response.id, response.response.value_or(JsonView()));
      return;
    }
    if (part->executable_code) {
      out.ServerToolCall(std::nullopt, kCodeExecutionTool, *part->executable_code);
      return;
    }
    if (part->code_execution_result) {
      out.ServerToolCallResponse(std::nullopt, *part->code_execution_result);
      return;
    }
  }
  std::optional<std::string_view> type = UnmappedPartType(raw);
  if (!type) return;
  if (how.unmapped != nullptr) *how.unmapped = true;
  out.Generic(*type);
}

void WriteParts(const std::optional<std::vector<JsonView>>& raw, const PartReading& how,
                MessageTextWriter& out) {
  if (!raw) return;
  for (JsonView item : *raw) WritePart(item, how, out);
}

// Candidates in "index" order; one without an index keeps its position.
std::int64_t CandidateIndex(const std::optional<std::int64_t>& index, std::size_t position) {
  return index.value_or(static_cast<std::int64_t>(position));
}

void FillResponse(LlmSemantics& record, const std::string& response_body) {
  std::optional<JsonDocument> doc = JsonDocument::ParseInPlace(response_body);
  if (!doc) return;
  std::optional<GeminiResponse> response = ReadRecord<GeminiResponse>(doc->root());
  if (!response) return;
  record.response_id = std::move(response->response_id);
  record.response_model = std::move(response->model_version);

  std::vector<std::pair<std::int64_t, const GeminiCandidate*>> ordered;
  ordered.reserve(response->candidates.size());
  for (std::size_t i = 0; i < response->candidates.size(); ++i) {
    ordered.emplace_back(CandidateIndex(response->candidates[i].index, i),
                         &response->candidates[i]);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> raw_reasons;
  MessageTextWriter messages(MessageTextWriter::Shape::kOutput, response_body.size());
  for (const auto& [index, candidate] : ordered) {
    messages.BeginMessage();
    bool unmapped = false;
    bool function_call = false;
    if (candidate->content) {
      WriteParts(candidate->content->parts, {true, &unmapped, &function_call}, messages);
    }
    if (unmapped) record.output_messages_has_unmapped = true;
    if (candidate->finish_reason) {
      if (std::optional<std::string> reason = EnumName(*candidate->finish_reason,
                                                       kFinishReasonNames)) {
        if (auto mapped = finish_reason_to_otel(record.provider, *reason)) {
          // Gemini says STOP after a function call; the call is why it stopped.
          messages.SetFinishReason(*mapped == "stop" && function_call ? "tool_call" : *mapped);
        }
        raw_reasons.push_back(std::move(*reason));
      }
    }
  }
  // A prompt blocked before any candidate: its block reason is the only reason.
  if (ordered.empty() && response->prompt_feedback) {
    if (auto feedback = ReadRecord<GeminiPromptFeedback>(*response->prompt_feedback);
        feedback && feedback->block_reason) {
      if (auto reason = EnumName(*feedback->block_reason, kBlockReasonNames)) {
        raw_reasons.push_back(std::move(*reason));
      }
    }
  }
  if (!raw_reasons.empty()) record.finish_reasons = std::move(raw_reasons);
  if (!record.output_messages) record.output_messages = messages.Finish();

  if (response->usage_metadata) {
    if (auto usage = ReadRecord<GeminiUsage>(*response->usage_metadata)) {
      record.input_tokens = usage->prompt_token_count;
      record.output_tokens = usage->candidates_token_count;
      record.cache_read_input_tokens = usage->cached_content_token_count;
      record.reasoning_output_tokens = usage->thoughts_token_count;
    }
  }
}

// The text parts of a system instruction (a Content; a bare string is taken
// too).
void WriteSystemParts(JsonView instruction, MessageTextWriter& out) {
  if (std::optional<std::string_view> text = instruction.AsString()) {
    out.Text(*text);
    return;
  }
  std::optional<GeminiContent> content = ReadRecord<GeminiContent>(instruction);
  if (!content || !content->parts) return;
  for (JsonView item : *content->parts) {
    if (std::optional<std::string_view> text = item["text"].AsString()) out.Text(*text);
  }
}

void FillRequest(LlmSemantics& record, std::string_view request_body) {
  std::optional<JsonDocument> doc = JsonDocument::Parse(request_body);
  if (!doc) return;
  std::optional<GeminiRequest> request = ReadRecord<GeminiRequest>(doc->root());
  if (!request) return;
  GeminiGenerationConfig config =
      std::move(request->generation_config).value_or(GeminiGenerationConfig{});
  record.temperature = config.temperature;
  record.top_p = config.top_p;
  record.top_k = config.top_k;
  record.max_tokens = config.max_output_tokens;
  record.choice_count = config.candidate_count;
  record.stop_sequences = std::move(config.stop_sequences);
  record.seed = config.seed;
  record.frequency_penalty = config.frequency_penalty;
  record.presence_penalty = config.presence_penalty;
  if (!request->contents && !request->system_instruction) return;

  MessageTextWriter system(MessageTextWriter::Shape::kParts);
  if (request->system_instruction) WriteSystemParts(*request->system_instruction, system);
  MessageTextWriter messages(MessageTextWriter::Shape::kInput, request_body.size());
  if (request->contents) {
    const PartReading how{false, &record.input_messages_has_unmapped, nullptr};
    for (JsonView item : *request->contents) {
      std::optional<GeminiContent> content = ReadRecord<GeminiContent>(item);
      if (!content) continue;
      const std::string_view role = content->role.value_or("user");
      messages.BeginMessage(role == "model" ? "assistant" : role);
      WriteParts(content->parts, how, messages);
    }
  }
  record.system_instructions = system.Finish();
  record.input_messages = messages.Finish();
}

// ---------------------------------------------------------------------------
// Stream merge.

struct MergedCandidate {
  std::optional<std::string> role;
  // Whole parts in arrival order; the two merged texts are written into the
  // slots `text_at` and `thought_at` when the stream ends.
  std::vector<JsonValue> parts;
  std::optional<std::size_t> text_at;
  std::optional<std::size_t> thought_at;
  std::string text;
  std::string thought;
  std::optional<std::string> finish_reason;
};

class StreamMerge {
 public:
  void Add(JsonView chunk) {
    std::optional<GeminiResponse> response = ReadRecord<GeminiResponse>(chunk);
    if (!response) return;
    if (response->response_id) response_id_ = std::move(response->response_id);
    if (response->model_version) model_version_ = std::move(response->model_version);
    if (response->usage_metadata) usage_ = response->usage_metadata->ToValue();
    if (response->prompt_feedback) prompt_feedback_ = response->prompt_feedback->ToValue();
    for (std::size_t i = 0; i < response->candidates.size(); ++i) {
      GeminiCandidate& candidate = response->candidates[i];
      MergedCandidate& merged = candidates_[CandidateIndex(candidate.index, i)];
      if (candidate.finish_reason) {
        if (auto reason = gemini_finish_reason_name(*candidate.finish_reason)) {
          merged.finish_reason = std::move(reason);
        }
      }
      if (!candidate.content) continue;
      if (candidate.content->role) merged.role = std::string(*candidate.content->role);
      if (!candidate.content->parts) continue;
      for (JsonView part : *candidate.content->parts) AddPart(merged, part);
    }
  }

  std::string Finish() {
    JsonValue candidates = JsonValue::MakeArray();
    for (auto& [index, merged] : candidates_) {
      // The merged text parts keep only what the extractor reads: a
      // signature belongs to one fragment, not to the whole text.
      if (merged.text_at) {
        merged.parts[*merged.text_at].Set("text", JsonValue::String(std::move(merged.text)));
      }
      if (merged.thought_at) {
        JsonValue& part = merged.parts[*merged.thought_at];
        part.Set("text", JsonValue::String(std::move(merged.thought)));
        part.Set("thought", JsonValue::Bool(true));
      }
      JsonValue content = JsonValue::MakeObject();
      content.Set("parts", JsonValue::MakeArray(std::move(merged.parts)));
      content.Set("role", JsonValue::String(std::move(merged.role).value_or("model")));
      JsonValue candidate = JsonValue::MakeObject();
      candidate.Set("content", std::move(content));
      if (merged.finish_reason) {
        candidate.Set("finishReason", JsonValue::String(std::move(*merged.finish_reason)));
      }
      candidate.Set("index", JsonValue::Int(index));
      candidates.Push(std::move(candidate));
    }
    JsonValue response = JsonValue::MakeObject();
    response.Set("candidates", std::move(candidates));
    if (model_version_) response.Set("modelVersion", JsonValue::String(std::move(*model_version_)));
    if (prompt_feedback_) response.Set("promptFeedback", std::move(*prompt_feedback_));
    if (response_id_) response.Set("responseId", JsonValue::String(std::move(*response_id_)));
    if (usage_) response.Set("usageMetadata", std::move(*usage_));
    return ToCanonicalJson(response).value_or(std::string());
  }

 private:
  static void AddPart(MergedCandidate& merged, JsonView part) {
    std::optional<std::string_view> text = part["text"].AsString();
    if (!text) {
      merged.parts.push_back(part.ToValue());
      return;
    }
    const bool thought = part["thought"].AsBool().value_or(false);
    (thought ? merged.thought : merged.text).append(*text);
    std::optional<std::size_t>& at = thought ? merged.thought_at : merged.text_at;
    if (at) return;
    at = merged.parts.size();
    merged.parts.push_back(JsonValue::MakeObject());
  }

  std::optional<std::string> response_id_;
  std::optional<std::string> model_version_;
  std::optional<JsonValue> usage_;
  std::optional<JsonValue> prompt_feedback_;
  std::map<std::int64_t, MergedCandidate> candidates_;
};

// JSON whitespace (RFC 8259).
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls `element` with the text of each complete top-level element of a
// JSON array that may be cut short, in order. The scan follows strings and
// nesting only far enough to find the commas between elements; each
// element's text is then judged by the JSON reader.
// Calls `element` with the text of each complete top-level element of a
// JSON array that may be cut short, in order, until it returns false. The
// scan follows strings and nesting only far enough to find the commas
// between elements; each element's text is then judged by the JSON reader.
template <class F>
void ForEachArrayElementText(std::string_view body, F&& element) {
  std::size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  if (i == body.size() || body[i] != '[') return;
  ++i;
  std::size_t start = i;
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      if (!element(body.substr(start, i - start)) || c == ']') return;
      start = i + 1;
    }
  }
  // What follows the last comma is judged too: it may be a complete element
  // whose closing bracket was cut off.
  element(body.substr(start));
}

bool LooksLikeGeminiResponse(const JsonValue& value, const GeminiCall& call) {
  if (!value.is_object()) return false;
  if (value.Has("candidates") || value.Has("usageMetadata") || value.Has("usage_metadata")) {
    return true;
  }
  return call.operation == "embeddings" && (value.Has("embedding") || value.Has("embeddings"));
}

}  // namespace

std::optional<GeminiCall> gemini_call_from_path(std::string_view path) {
  struct Method {
    std::string_view suffix;
    std::string_view operation;
    bool streaming;
  };
  // ":generateContent" is not a substring of ":streamGenerateContent" (the
  // case differs), nor ":embedContent" of ":batchEmbedContents".
  constexpr Method kMethods[] = {
      {":streamGenerateContent", "generate_content", true},
      {":generateContent", "generate_content", false},
      {":batchEmbedContents", "embeddings", false},
      {":embedContent", "embeddings", false},
  };
  for (const Method& m : kMethods) {
    const std::size_t at = path.find(m.suffix);
    if (at == std::string_view::npos) continue;
    GeminiCall call{m.operation, m.streaming, std::nullopt};
    std::string_view before = path.substr(0, at);
    const std::size_t slash = before.rfind('/');
    if (slash != std::string_view::npos) before.remove_prefix(slash + 1);
    if (!before.empty()) call.model = std::string(before);
    return call;
  }
  return std::nullopt;
}

std::string_view gemini_provider_from_host(std::string_view host) {
  if (host.find("generativelanguage") != std::string_view::npos) return kGeminiProvider;
  if (host.find("aiplatform") != std::string_view::npos) return kVertexAIProvider;
  return "";
}

std::string_view gemini_provider_from_body(std::string_view path, const GeminiCall& call,
                                           const std::string& body,
                                           const std::vector<SseEvent>* events) {
  bool gemini = false;
  if (events != nullptr) {
    for (const SseEvent& event : *events) {
      Result<JsonValue> data = ParseJson(event.data);
      if (!data) continue;
      gemini = LooksLikeGeminiResponse(*data, call);
      break;
    }
  } else if (looks_like_gemini_array(body)) {
    ForEachArrayElementText(body, [&](std::string_view text) {
      if (Result<JsonValue> element = ParseJson(text)) {
        gemini = LooksLikeGeminiResponse(*element, call);
      }
      return false;  // the first element decides
    });
  } else if (Result<JsonValue> parsed = ParseJsonInPlace(body)) {
    gemini = LooksLikeGeminiResponse(*parsed, call);
  }
  if (!gemini) return "";
  return path.find("/publishers/google/") != std::string_view::npos ? kVertexAIProvider
                                                                     : kGeminiProvider;
}

bool looks_like_gemini_array(std::string_view body) {
  for (char c : body) {
    if (IsJsonSpace(c)) continue;
    return c == '[';
  }
  return false;
}

std::string merge_gemini_events(const std::vector<SseEvent>& events) {
  StreamMerge merge;
  for (const SseEvent& event : events) {
    if (std::optional<JsonDocument> data = JsonDocument::Parse(event.data)) merge.Add(data->root());
  }
  return merge.Finish();
}

std::string merge_gemini_array(const std::string& body) {
  StreamMerge merge;
  // A complete array is read in one pass; only a cut one is split by hand.
  if (std::optional<JsonDocument> whole = JsonDocument::ParseInPlace(body)) {
    for (JsonView item : whole->root().items()) merge.Add(item);
    return merge.Finish();
  }
  ForEachArrayElementText(body, [&](std::string_view text) {
    if (std::optional<JsonDocument> element = JsonDocument::Parse(text)) merge.Add(element->root());
    return true;
  });
  return merge.Finish();
}

void fill_gemini(LlmSemantics& record, const GeminiCall& call, std::string_view request_body,
                 const std::string& response_body) {
  record.request_model = call.model;
  if (call.streaming) record.stream = true;
  FillResponse(record, response_body);
  FillRequest(record, request_body);
}

void fill_gemini_embeddings(LlmSemantics& record, const GeminiCall& call,
                            const std::string& response_body) {
  record.request_model = call.model;
  std::optional<GeminiEmbedResponse> response =
      ParseRecordInPlace<GeminiEmbedResponse>(response_body);
  if (!response) return;
  record.response_model = std::move(response->model_version);
  if (response->usage_metadata) {
    if (auto usage = ReadRecord<GeminiUsage>(*response->usage_metadata)) {
      record.input_tokens = usage->prompt_token_count;
    }
  }
}

std::optional<std::string> gemini_finish_reason_name(JsonView value) {
  return EnumName(value, kFinishReasonNames);
}

}  // namespace nimbet::semantic

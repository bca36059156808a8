/*
 * Builds GenAI message JSON in two ways. The part functions return Part objects through
 * PartBuilder. MessageTextWriter writes JSON text straight into one buffer that holds an array of
 * messages, or a flat array of parts. Every writer method appends its keys in alphabetical order
 * by hand, so the text stays sorted without a sort step. A message's head is held back until its
 * first part, EndMessage closes it, and Finish seals the array. The build_* functions drive a
 * writer with Part values.
 */
#include "protocol/semantic/message_parts.h"

#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace nimbet::semantic {

// A part object from its members, which the callers list once each (so no
// lookup is needed) in key order. Members are moved in one at a time: an
// initializer list would copy them, and tool arguments or results can be
// large.
class PartBuilder {
 public:
  // count is the most members the caller may add; members that are optional and absent leave the
  // reserve unused.
  explicit PartBuilder(std::size_t count) { members_.reserve(count); }
  PartBuilder& Add(std::string_view key, JsonValue value) {
    members_.emplace_back(std::string(key), std::move(value));
    return *this;
  }
  PartBuilder& Add(std::string_view key, std::string value) {
    return Add(key, JsonValue::String(std::move(value)));
  }
  // Moves the members out, so a builder yields one part only.
  Part Build() { return JsonValue::MakeObject(std::move(members_)); }

 private:
  JsonValue::Object members_;
};

Part text_part(std::string content) {
  return PartBuilder(2).Add("content", std::move(content)).Add("type", "text").Build();
}

// mime_type is left out when absent, giving three members instead of four, still in key order.
Part blob_part(std::string modality, std::optional<std::string> media_type, std::string content) {
  PartBuilder part(4);
  part.Add("content", std::move(content));
  if (media_type) part.Add("mime_type", std::move(*media_type));
  return part.Add("modality", std::move(modality)).Add("type", "blob").Build();
}

Part uri_part(std::string modality, std::string uri) {
  return PartBuilder(3)
      .Add("modality", std::move(modality))
      .Add("type", "uri")
      .Add("uri", std::move(uri))
      .Build();
}

// The id is optional, so the object carries it between "arguments" and "name" only when given.
Part tool_call_part(std::optional<std::string> id, std::string name, JsonValue arguments) {
  PartBuilder part(4);
  part.Add("arguments", std::move(arguments));
  if (id) part.Add("id", std::move(*id));
  return part.Add("name", std::move(name)).Add("type", "tool_call").Build();
}

Part tool_call_response_part(std::optional<std::string> id, JsonValue response) {
  PartBuilder part(3);
  if (id) part.Add("id", std::move(*id));
  return part.Add("response", std::move(response)).Add("type", "tool_call_response").Build();
}

Part server_tool_call_part(std::optional<std::string> id, std::string name, JsonValue input) {
  PartBuilder part(4);
  if (id) part.Add("id", std::move(*id));
  return part.Add("name", std::move(name))
      .Add("server_tool_call", std::move(input))
      .Add("type", "server_tool_call")
      .Build();
}

Part server_tool_call_response_part(std::optional<std::string> id, JsonValue response) {
  PartBuilder part(3);
  if (id) part.Add("id", std::move(*id));
  return part.Add("server_tool_call_response", std::move(response))
      .Add("type", "server_tool_call_response")
      .Build();
}

namespace {

// "data:<media type>;base64,<data>"
struct DataUrl {
  std::string_view media_type;
  std::string_view data;
};
// Only base64 data URLs split: "data:image/png;base64,AAAA" gives media type "image/png" and data
// "AAAA", while "data:text/plain,hi" gives nullopt. The split is at the first comma.
std::optional<DataUrl> SplitDataUrl(std::string_view url) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kData)) return std::nullopt;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(kData.size(), comma - kData.size());
  if (!header.ends_with(kBase64)) return std::nullopt;
  return DataUrl{header.substr(0, header.size() - kBase64.size()), url.substr(comma + 1)};
}

}  // namespace

// A base64 data URL becomes a blob whose modality comes from its media type. Any other non-empty
// URL becomes a uri part with the caller's modality. An empty URL gives nullopt.
std::optional<Part> DataUrlOrUriPart(std::string_view url, std::string_view uri_modality) {
  if (std::optional<DataUrl> data = SplitDataUrl(url)) {
    return blob_part(std::string(ModalityOfMediaType(data->media_type)),
                     std::string(data->media_type), std::string(data->data));
  }
  if (url.empty()) return std::nullopt;
  return uri_part(std::string(uri_modality), std::string(url));
}

Part generic_part(std::string type) {
  return JsonValue::MakeObject({{"type", JsonValue::String(std::move(type))}});
}

// The opening '[' is written at once; Finish appends the closing ']'.
MessageTextWriter::MessageTextWriter(Shape shape, std::size_t reserve) : shape_(shape) {
  out_.reserve(reserve);
  out_.push_back('[');
}

// Closing the previous message here means callers never call EndMessage between messages; all
// per-message state is reset.
void MessageTextWriter::BeginMessage(std::string_view role) {
  EndMessage();
  open_ = true;
  head_written_ = false;
  reason_in_head_ = false;
  parts_ = 0;
  role_.assign(role);
  finish_reason_.reset();
}

void MessageTextWriter::SetFinishReason(std::string_view reason) {
  finish_reason_.emplace(reason);
}

// The message's opening, written with its first part (or at its end when it
// has none), so a message left out costs nothing to take back.
void MessageTextWriter::WriteMessageHead() {
  // messages_ counts closed messages only, so a message dropped without a head leaves no stray
  // comma.
  if (messages_ > 0) out_.push_back(',');
  // The offset of this '{' lets EndMessage insert a finish reason that arrives after the parts.
  message_at_ = out_.size();
  out_.push_back('{');
  if (finish_reason_) {
    out_ += "\"finish_reason\":";
    ok_ = ok_ && IsValidUtf8(*finish_reason_);
    AppendJsonString(out_, *finish_reason_);
    out_.push_back(',');
    reason_in_head_ = true;
  }
  out_ += "\"parts\":[";
  head_written_ = true;
}

void MessageTextWriter::StartPart() {
  // The kParts shape has no message wrapper, so parts only need a separating comma.
  if (shape_ == Shape::kParts) {
    if (parts_ > 0) out_.push_back(',');
  } else if (!head_written_) {
    WriteMessageHead();
  } else {
    out_.push_back(',');
  }
  ++parts_;
}

void MessageTextWriter::EndMessage() {
  // A no-op for a flat parts array, or when no message is open, so repeated calls are harmless.
  if (shape_ == Shape::kParts || !open_) return;
  open_ = false;
  if (!head_written_) {
    // No part: only an output message with a finish reason stays.
    if (shape_ != Shape::kOutput || !finish_reason_) return;
    // A part-less input message writes nothing at all. BeginMessage("user") with no parts leaves
    // the output unchanged.
    WriteMessageHead();
  }
  if (finish_reason_ && !reason_in_head_) {
    // The reason came after the parts; it still goes first.
    std::string member = "\"finish_reason\":";
    ok_ = ok_ && IsValidUtf8(*finish_reason_);
    AppendJsonString(member, *finish_reason_);
    member.push_back(',');
    // Inserting after the '{' keeps "finish_reason" before "parts", but moves the whole message
    // text already written.
    out_.insert(message_at_ + 1, member);
  }
  // The role goes last because "role" sorts after "parts".
  out_ += "],\"role\":";
  ok_ = ok_ && IsValidUtf8(role_);
  AppendJsonString(out_, role_);
  out_.push_back('}');
  ++messages_;
}

std::optional<std::string> MessageTextWriter::Finish() {
  EndMessage();
  // Returns nullopt when any UTF-8 check or canonical write failed, or when nothing was written.
  // For kParts that means no parts; otherwise it means no messages. The buffer is moved out, so
  // this is the last call on a writer.
  if (!ok_ || (shape_ == Shape::kParts ? parts_ : messages_) == 0) return std::nullopt;
  out_.push_back(']');
  return std::move(out_);
}

// Writes the member with its trailing comma so the next key follows directly; an absent id writes
// nothing.
void MessageTextWriter::WriteId(std::optional<std::string_view> id) {
  if (!id) return;
  out_ += "\"id\":";
  AppendJsonString(out_, *id);
  out_.push_back(',');
}

void MessageTextWriter::Text(std::string_view content) {
  StartPart();
  out_ += "{\"content\":";
  AppendJsonString(out_, content);
  out_ += ",\"type\":\"text\"}";
}

void MessageTextWriter::Reasoning(std::string_view content) {
  StartPart();
  out_ += "{\"content\":";
  AppendJsonString(out_, content);
  out_ += ",\"type\":\"reasoning\"}";
}

void MessageTextWriter::Blob(std::string_view modality, std::optional<std::string_view> media_type,
                             std::string_view content) {
  StartPart();
  out_ += "{\"content\":";
  AppendJsonString(out_, content);
  if (media_type) {
    out_ += ",\"mime_type\":";
    AppendJsonString(out_, *media_type);
  }
  out_ += ",\"modality\":";
  AppendJsonString(out_, modality);
  out_ += ",\"type\":\"blob\"}";
}

void MessageTextWriter::Uri(std::string_view modality, std::string_view uri) {
  StartPart();
  out_ += "{\"modality\":";
  AppendJsonString(out_, modality);
  out_ += ",\"type\":\"uri\",\"uri\":";
  AppendJsonString(out_, uri);
  out_.push_back('}');
}

void MessageTextWriter::File(std::string_view file_id) {
  StartPart();
  out_ += "{\"file_id\":";
  AppendJsonString(out_, file_id);
  out_ += ",\"modality\":\"document\",\"type\":\"file\"}";
}

// Does the same as DataUrlOrUriPart, writing straight into the buffer; false means the URL was
// empty and nothing was written.
bool MessageTextWriter::DataUrlOrUri(std::string_view url, std::string_view uri_modality) {
  if (std::optional<DataUrl> data = SplitDataUrl(url)) {
    Blob(ModalityOfMediaType(data->media_type), data->media_type, data->data);
    return true;
  }
  if (url.empty()) return false;
  Uri(uri_modality, url);
  return true;
}

void MessageTextWriter::ToolCall(std::optional<std::string_view> id, std::string_view name,
                                 JsonView arguments) {
  StartPart();
  out_ += "{\"arguments\":";
  // The append comes before && so it still runs after an earlier failure; reversed, a false ok_
  // would skip the write and leave the part malformed.
  ok_ = AppendCanonicalJson(out_, arguments) && ok_;
  out_.push_back(',');
  WriteId(id);
  out_ += "\"name\":";
  AppendJsonString(out_, name);
  out_ += ",\"type\":\"tool_call\"}";
}

// Text that is not JSON is written as a JSON string of the raw text; the result tells whether it
// parsed.
bool MessageTextWriter::ToolCallFromText(std::optional<std::string_view> id,
                                         std::string_view name, std::string_view arguments) {
  const ToolArgumentsView args(arguments);
  ToolCall(id, name, args.value());
  return args.parsed();
}

void MessageTextWriter::ToolCallResponse(std::optional<std::string_view> id, JsonView response) {
  StartPart();
  out_.push_back('{');
  WriteId(id);
  out_ += "\"response\":";
  ok_ = AppendCanonicalJson(out_, response) && ok_;
  out_ += ",\"type\":\"tool_call_response\"}";
}

void MessageTextWriter::ServerToolCall(std::optional<std::string_view> id, std::string_view name,
                                       JsonView input) {
  StartPart();
  out_.push_back('{');
  WriteId(id);
  out_ += "\"name\":";
  AppendJsonString(out_, name);
  out_ += ",\"server_tool_call\":";
  ok_ = AppendCanonicalJson(out_, input) && ok_;
  out_ += ",\"type\":\"server_tool_call\"}";
}

void MessageTextWriter::ServerToolCallResponse(std::optional<std::string_view> id,
                                               JsonView response) {
  StartPart();
  out_.push_back('{');
  WriteId(id);
  out_ += "\"server_tool_call_response\":";
  ok_ = AppendCanonicalJson(out_, response) && ok_;
  out_ += ",\"type\":\"server_tool_call_response\"}";
}

void MessageTextWriter::Generic(std::string_view type) {
  StartPart();
  out_ += "{\"type\":";
  AppendJsonString(out_, type);
  out_.push_back('}');
}

// The part is written in canonical form, with keys sorted at every depth, whatever order its
// object holds them in.
void MessageTextWriter::Add(const Part& part) {
  StartPart();
  ok_ = AppendCanonicalJson(out_, part) && ok_;
}

std::optional<std::string> build_input_messages(std::vector<InMsg> messages,
                                                std::size_t size_hint) {
  // The kInput shape drops messages with no parts, so the result is nullopt when every message is
  // empty.
  MessageTextWriter writer(MessageTextWriter::Shape::kInput, size_hint);
  for (const InMsg& m : messages) {
    writer.BeginMessage(m.role);
    for (const Part& part : m.parts) writer.Add(part);
  }
  return writer.Finish();
}

std::optional<std::string> build_output_messages(std::vector<OutMsg> messages,
                                                 std::size_t size_hint) {
  MessageTextWriter writer(MessageTextWriter::Shape::kOutput, size_hint);
  for (const OutMsg& m : messages) {
    // In the kOutput shape a message with no parts stays when it has a finish reason, written as
    // an empty "parts" array.
    writer.BeginMessage();
    if (m.finish_reason) writer.SetFinishReason(*m.finish_reason);
    for (const Part& part : m.parts) writer.Add(part);
  }
  return writer.Finish();
}

std::optional<std::string> build_system_instructions(std::vector<Part> parts) {
  // The result is a flat array of parts with no role or message wrapper.
  MessageTextWriter writer(MessageTextWriter::Shape::kParts);
  for (const Part& part : parts) writer.Add(part);
  return writer.Finish();
}

std::string_view ModalityOfMediaType(std::string_view media_type) {
  // Six bytes is the shortest type with a subtype slot ("image/" itself).
  if (media_type.starts_with("image/")) return "image";
  // The prefix match is case-sensitive, so "IMAGE/png" and "text/plain" both fall through to
  // "document".
  if (media_type.starts_with("audio/")) return "audio";
  if (media_type.starts_with("video/")) return "video";
  return "document";
}

// Invalid JSON is kept as a JSON string of the raw text with parsed false. "{\"a\":1" becomes the
// string "{\"a\":1".
ToolArguments ParseToolArguments(std::string_view text) {
  ToolArguments args;
  if (auto parsed = ParseJson(text)) {
    args.value = std::move(*parsed);
    args.parsed = true;
  } else {
    args.value = JsonValue::String(std::string(text));
  }
  return args;
}

// When parsing fails, text_ holds the raw text as a JSON string.
ToolArgumentsView::ToolArgumentsView(std::string_view text) : doc_(JsonDocument::Parse(text)) {
  if (!doc_) text_ = JsonValue::String(std::string(text));
}

}  // namespace nimbet::semantic

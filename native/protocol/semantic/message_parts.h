// GenAI message parts: the provider-neutral vocabulary in which the
// extractors describe a conversation, and the three JSON texts made of it
// (input messages, output messages, system instructions).
//
// A part is a JSON object with a "type" member. The extractors write their
// parts with a MessageTextWriter straight from the parsed bodies (views into
// the documents), so a long conversation is written in one pass without a
// tree of it being built. Parts may also be built as JsonValue objects (the
// builder functions below) and written whole. Either way the text is
// canonical (compact, keys in byte order at every depth), so values copied
// from provider bodies (tool arguments, tool results) come out canonical too.
//
// Pure functions, safe from any thread. Builders consume their input. A
// writer belongs to one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_document.h"

namespace nimbet::semantic {

using Part = JsonValue;

// {"content": content, "type": "text"}
Part text_part(std::string content);
// {"content": content, "mime_type": media_type (only when known),
//  "modality": modality, "type": "blob"}; content is the base64 text as received.
Part blob_part(std::string modality, std::optional<std::string> media_type, std::string content);
// {"modality": modality, "type": "uri", "uri": uri}
Part uri_part(std::string modality, std::string uri);
// {"arguments": arguments, "id": id (only when known), "name": name, "type": "tool_call"}
Part tool_call_part(std::optional<std::string> id, std::string name, JsonValue arguments);
// {"id": id (only when known), "response": response, "type": "tool_call_response"}
Part tool_call_response_part(std::optional<std::string> id, JsonValue response);
// {"id": id (only when known), "name": name, "server_tool_call": input,
//  "type": "server_tool_call"}: a tool the provider ran itself.
Part server_tool_call_part(std::optional<std::string> id, std::string name, JsonValue input);
// {"id": id (only when known), "server_tool_call_response": response,
//  "type": "server_tool_call_response"}
Part server_tool_call_response_part(std::optional<std::string> id, JsonValue response);
// {"type": type}: an item with no mapping, or a bare "reasoning" part.
Part generic_part(std::string type);

// The part for a URL that stands for some media: a data URL
// "data:<media type>;base64,<data>" becomes a blob of that media type (its
// modality from the type), any other non-empty URL a uri part with
// `uri_modality`. Nullopt for the empty URL.
std::optional<Part> DataUrlOrUriPart(std::string_view url, std::string_view uri_modality);

struct InMsg {
  std::string role;
  std::vector<Part> parts;
};

struct OutMsg {
  std::vector<Part> parts;
  std::optional<std::string> finish_reason;  // OpenTelemetry vocabulary
};

// [{"parts": [...], "role": role}, ...] for the messages that have parts, in
// order. Absent when no message has a part, or when the text cannot be
// written (a string that is not UTF-8).
// `size_hint` (the size of the body the messages came from) is room reserved
// for the text up front.
std::optional<std::string> build_input_messages(std::vector<InMsg> messages,
                                                std::size_t size_hint = 0);

// [{"finish_reason": r (only when present), "parts": [...], "role":
// "assistant"}, ...] for the messages that have parts or a finish reason.
// Absent when none survive or the text cannot be written. `size_hint` as for
// build_input_messages.
std::optional<std::string> build_output_messages(std::vector<OutMsg> messages,
                                                 std::size_t size_hint = 0);

// The bare array of parts, unfiltered. Absent for an empty list or when the
// text cannot be written.
std::optional<std::string> build_system_instructions(std::vector<Part> parts);

// Writes one of the three texts part by part. Strings handed to it must be
// valid UTF-8, as every string of a parsed document is; values are written
// by the canonical writer. The texts equal what build_input_messages,
// build_output_messages and build_system_instructions make of the same parts.
class MessageTextWriter {
 public:
  enum class Shape {
    // [{"parts": [...], "role": role}, ...]; a message without parts is left
    // out.
    kInput,
    // [{"finish_reason": r (when set), "parts": [...], "role": "assistant"},
    // ...]; a message with neither parts nor a finish reason is left out.
    kOutput,
    // [part, ...]: the system instructions.
    kParts,
  };
  // `reserve`: room to allocate up front (say, the size of the body the
  // parts come from).
  explicit MessageTextWriter(Shape shape, std::size_t reserve = 0);

  // Ends the message before, if any, and begins the next (kInput, kOutput).
  void BeginMessage(std::string_view role = "assistant");
  // The current output message's finish reason (OpenTelemetry vocabulary),
  // before, between or after its parts.
  void SetFinishReason(std::string_view reason);

  // {"content": content, "type": "text"} and {"content": ..., "type": "reasoning"}
  void Text(std::string_view content);
  void Reasoning(std::string_view content);
  // The parts of blob_part, uri_part and the uploaded-file part
  // {"file_id": id, "modality": "document", "type": "file"}.
  void Blob(std::string_view modality, std::optional<std::string_view> media_type,
            std::string_view content);
  void Uri(std::string_view modality, std::string_view uri);
  void File(std::string_view file_id);
  // The part DataUrlOrUriPart makes of `url`; false (nothing written) for the
  // empty URL.
  bool DataUrlOrUri(std::string_view url, std::string_view uri_modality);
  // tool_call_part, with the arguments as a value, or as JSON text that is
  // written as its value when it is one JSON document and as a string
  // otherwise (returns whether it was a document; see ParseToolArguments).
  void ToolCall(std::optional<std::string_view> id, std::string_view name, JsonView arguments);
  bool ToolCallFromText(std::optional<std::string_view> id, std::string_view name,
                        std::string_view arguments);
  void ToolCallResponse(std::optional<std::string_view> id, JsonView response);
  void ServerToolCall(std::optional<std::string_view> id, std::string_view name, JsonView input);
  void ServerToolCallResponse(std::optional<std::string_view> id, JsonView response);
  // {"type": type}
  void Generic(std::string_view type);
  // A part built as a value; checked (a string that is not UTF-8 makes the
  // whole text absent).
  void Add(const Part& part);

  // The text, ending the last message. Absent when no message (kParts: no
  // part) is in it, or when something could not be written.
  std::optional<std::string> Finish();

 private:
  void StartPart();
  void WriteMessageHead();
  void EndMessage();
  void WriteId(std::optional<std::string_view> id);

  Shape shape_;
  std::string out_;
  bool ok_ = true;
  bool open_ = false;       // a message has begun and not ended
  bool head_written_ = false;
  bool reason_in_head_ = false;
  std::size_t parts_ = 0;   // in the current message (kParts: in all)
  std::size_t messages_ = 0;
  std::size_t message_at_ = 0;
  std::string role_;
  std::optional<std::string> finish_reason_;
};

// The modality of a blob's media type: "image", "audio" or "video" when the
// type starts with "image/", "audio/" or "video/" (case-sensitive), else
// "document" (the empty and shorter types included).
std::string_view ModalityOfMediaType(std::string_view media_type);

// Tool-call arguments that arrive as JSON text: the parsed value when the
// text is one valid JSON document, else the text itself as a JSON string
// (an absent text counts as "", which does not parse).
struct ToolArguments {
  JsonValue value;
  bool parsed = false;
};
ToolArguments ParseToolArguments(std::string_view text);
// The same as a view: the parsed document, or the text as a string.
class ToolArgumentsView {
 public:
  explicit ToolArgumentsView(std::string_view text);
  bool parsed() const { return doc_.has_value(); }
  // Valid while this object lives.
  JsonView value() const { return doc_ ? doc_->root() : JsonView(text_); }

 private:
  std::optional<JsonDocument> doc_;
  JsonValue text_;
};

}  // namespace nimbet::semantic

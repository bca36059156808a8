// GenAI message parts: the provider-neutral vocabulary in which the OpenAI
// and Anthropic extractors describe a conversation, and the three JSON texts
// built from it (input messages, output messages, system instructions).
//
// A part is a JSON object with a "type" member; parts are held as JsonValue
// objects and written once by the canonical writer (compact, keys in byte
// order at every depth), so values copied from provider bodies (tool
// arguments, tool results) come out canonical too.
//
// Pure functions, safe from any thread. Builders consume their input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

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

}  // namespace nimbet::semantic

#include "protocol/semantic/message_parts.h"

#include <utility>

namespace nimbet::semantic {

// Members are moved in one at a time: an initializer list would copy them,
// and tool arguments or results can be large.
Part text_part(std::string content) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("content", JsonValue::String(std::move(content)));
  part.Set("type", JsonValue::String("text"));
  return part;
}

Part blob_part(std::string modality, std::optional<std::string> media_type, std::string content) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("content", JsonValue::String(std::move(content)));
  if (media_type) part.Set("mime_type", JsonValue::String(std::move(*media_type)));
  part.Set("modality", JsonValue::String(std::move(modality)));
  part.Set("type", JsonValue::String("blob"));
  return part;
}

Part uri_part(std::string modality, std::string uri) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("modality", JsonValue::String(std::move(modality)));
  part.Set("type", JsonValue::String("uri"));
  part.Set("uri", JsonValue::String(std::move(uri)));
  return part;
}

Part tool_call_part(std::optional<std::string> id, std::string name, JsonValue arguments) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("arguments", std::move(arguments));
  if (id) part.Set("id", JsonValue::String(std::move(*id)));
  part.Set("name", JsonValue::String(std::move(name)));
  part.Set("type", JsonValue::String("tool_call"));
  return part;
}

Part tool_call_response_part(std::optional<std::string> id, JsonValue response) {
  JsonValue part = JsonValue::MakeObject();
  if (id) part.Set("id", JsonValue::String(std::move(*id)));
  part.Set("response", std::move(response));
  part.Set("type", JsonValue::String("tool_call_response"));
  return part;
}

Part generic_part(std::string type) {
  return JsonValue::MakeObject({{"type", JsonValue::String(std::move(type))}});
}

std::optional<std::string> build_input_messages(std::vector<InMsg> messages) {
  JsonValue out = JsonValue::MakeArray();
  for (InMsg& m : messages) {
    if (m.parts.empty()) continue;
    JsonValue msg = JsonValue::MakeObject();
    msg.Set("parts", JsonValue::MakeArray(std::move(m.parts)));
    msg.Set("role", JsonValue::String(std::move(m.role)));
    out.Push(std::move(msg));
  }
  if (out.AsArray()->empty()) return std::nullopt;
  return ToCanonicalJson(out);
}

std::optional<std::string> build_output_messages(std::vector<OutMsg> messages) {
  JsonValue out = JsonValue::MakeArray();
  for (OutMsg& m : messages) {
    if (m.parts.empty() && !m.finish_reason) continue;
    JsonValue msg = JsonValue::MakeObject();
    if (m.finish_reason) msg.Set("finish_reason", JsonValue::String(std::move(*m.finish_reason)));
    msg.Set("parts", JsonValue::MakeArray(std::move(m.parts)));
    msg.Set("role", JsonValue::String("assistant"));
    out.Push(std::move(msg));
  }
  if (out.AsArray()->empty()) return std::nullopt;
  return ToCanonicalJson(out);
}

std::optional<std::string> build_system_instructions(std::vector<Part> parts) {
  if (parts.empty()) return std::nullopt;
  return ToCanonicalJson(JsonValue::MakeArray(std::move(parts)));
}

std::string_view ModalityOfMediaType(std::string_view media_type) {
  // Six bytes is the shortest type with a subtype slot ("image/" itself).
  if (media_type.starts_with("image/")) return "image";
  if (media_type.starts_with("audio/")) return "audio";
  if (media_type.starts_with("video/")) return "video";
  return "document";
}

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

}  // namespace nimbet::semantic

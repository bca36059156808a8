#include "protocol/semantic/message_parts.h"

#include <string_view>
#include <utility>

namespace nimbet::semantic {

// A part object from its members, which the callers list once each (so no
// lookup is needed) in key order. Members are moved in one at a time: an
// initializer list would copy them, and tool arguments or results can be
// large.
class PartBuilder {
 public:
  explicit PartBuilder(std::size_t count) { members_.reserve(count); }
  PartBuilder& Add(std::string_view key, JsonValue value) {
    members_.emplace_back(std::string(key), std::move(value));
    return *this;
  }
  PartBuilder& Add(std::string_view key, std::string value) {
    return Add(key, JsonValue::String(std::move(value)));
  }
  Part Build() { return JsonValue::MakeObject(std::move(members_)); }

 private:
  JsonValue::Object members_;
};

Part text_part(std::string content) {
  return PartBuilder(2).Add("content", std::move(content)).Add("type", "text").Build();
}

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

std::optional<Part> DataUrlOrUriPart(std::string_view url, std::string_view uri_modality) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (url.starts_with(kData)) {
    const std::size_t comma = url.find(',');
    if (comma != std::string_view::npos) {
      std::string_view header = url.substr(kData.size(), comma - kData.size());
      if (header.ends_with(kBase64)) {
        std::string_view media_type = header.substr(0, header.size() - kBase64.size());
        return blob_part(std::string(ModalityOfMediaType(media_type)), std::string(media_type),
                         std::string(url.substr(comma + 1)));
      }
    }
  }
  if (url.empty()) return std::nullopt;
  return uri_part(std::string(uri_modality), std::string(url));
}

Part generic_part(std::string type) {
  return JsonValue::MakeObject({{"type", JsonValue::String(std::move(type))}});
}

std::optional<std::string> build_input_messages(std::vector<InMsg> messages,
                                                std::size_t size_hint) {
  JsonValue::Array out;
  out.reserve(messages.size());
  for (InMsg& m : messages) {
    if (m.parts.empty()) continue;
    out.push_back(PartBuilder(2)
                      .Add("parts", JsonValue::MakeArray(std::move(m.parts)))
                      .Add("role", std::move(m.role))
                      .Build());
  }
  if (out.empty()) return std::nullopt;
  return ToCanonicalJson(JsonValue::MakeArray(std::move(out)), size_hint);
}

std::optional<std::string> build_output_messages(std::vector<OutMsg> messages,
                                                 std::size_t size_hint) {
  JsonValue::Array out;
  out.reserve(messages.size());
  for (OutMsg& m : messages) {
    if (m.parts.empty() && !m.finish_reason) continue;
    PartBuilder msg(3);
    if (m.finish_reason) msg.Add("finish_reason", std::move(*m.finish_reason));
    out.push_back(msg.Add("parts", JsonValue::MakeArray(std::move(m.parts)))
                      .Add("role", "assistant")
                      .Build());
  }
  if (out.empty()) return std::nullopt;
  return ToCanonicalJson(JsonValue::MakeArray(std::move(out)), size_hint);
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

#include "protocol/json_rpc.h"

#include <array>
#include <span>

#include "common/json.h"
#include "protocol/latch.h"

namespace nimbet {
namespace {

// The members a message is made of, in the order ReadJsonObjectMembers
// captures them.
enum Member : std::size_t { kId, kMethod, kParams, kResult, kError, kMemberCount };
constexpr std::array<std::string_view, kMemberCount> kMemberKeys = {"id", "method", "params",
                                                                    "result", "error"};

bool IsNumber(JsonValue::Kind kind) {
  return kind == JsonValue::Kind::kInt || kind == JsonValue::Kind::kUint ||
         kind == JsonValue::Kind::kBigInt || kind == JsonValue::Kind::kDouble;
}

// A member re-serialised canonically (a string member comes back unescaped
// and is quoted again here); nullopt for a missing member.
std::optional<std::string> Canonical(JsonMemberText& member) {
  if (!member.kind) return std::nullopt;
  if (*member.kind != JsonValue::Kind::kString) return std::move(member.text);
  std::string quoted;
  AppendJsonString(quoted, member.text);
  return quoted;
}

}  // namespace

std::string_view JsonRpcKindName(JsonRpcKind kind) {
  switch (kind) {
    case JsonRpcKind::kRequest:
      return "request";
    case JsonRpcKind::kResponse:
      return "response";
    case JsonRpcKind::kNotification:
      return "notification";
  }
  return "request";
}

std::optional<JsonRpcMessage> ParseJsonRpcLine(std::string_view line) {
  // The members are written canonically straight from the parsed line; the
  // rest of the line is validated but never built.
  std::array<JsonMemberText, kMemberCount> members;
  // Batches (arrays) are not followed, like any other non-object line.
  if (!ReadJsonObjectMembers(line, kMemberKeys, members)) return std::nullopt;
  JsonRpcMessage m;
  if (const auto id_kind = members[kId].kind) {
    // A string id as is, a number as its canonical text.
    if (*id_kind == JsonValue::Kind::kString || IsNumber(*id_kind)) {
      m.id = std::move(members[kId].text);
    }
  }
  if (members[kMethod].kind == JsonValue::Kind::kString) m.method = std::move(members[kMethod].text);
  m.params = Canonical(members[kParams]);
  m.result = Canonical(members[kResult]);
  m.error = Canonical(members[kError]);
  if (m.method) {
    m.kind = m.id ? JsonRpcKind::kRequest : JsonRpcKind::kNotification;
  } else if (m.result || m.error) {
    m.kind = JsonRpcKind::kResponse;
  } else {
    return std::nullopt;
  }
  return m;
}

std::optional<std::vector<JsonRpcMessage>> ParseJsonRpcBody(std::string_view body) {
  Result<JsonValue> parsed = ParseJson(body);
  if (!parsed) return std::nullopt;
  const JsonValue& document = *parsed;
  std::span<const JsonValue> objects(&document, 1);
  if (const JsonValue::Array* batch = document.AsArray()) {
    if (batch->empty()) return std::nullopt;
    objects = *batch;
  }
  for (const JsonValue& object : objects) {
    if (object["jsonrpc"].AsString() != "2.0") return std::nullopt;
  }
  std::vector<JsonRpcMessage> out;
  out.reserve(objects.size());
  for (const JsonValue& object : objects) {
    // One classification for every transport: the message goes through the
    // line reader as its canonical text.
    std::optional<std::string> text = ToCanonicalJson(object);
    if (!text) continue;
    if (auto m = ParseJsonRpcLine(*text)) out.push_back(std::move(*m));
  }
  return out;
}

JsonRpcStream::JsonRpcStream(const Limits& limits) : max_buffer_(limits.max_stream_buffer_bytes) {}

void JsonRpcStream::TakeLine(std::string_view line, std::vector<JsonRpcMessage>& out) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  if (auto m = ParseJsonRpcLine(line)) out.push_back(std::move(*m));
}

std::vector<JsonRpcMessage> JsonRpcStream::feed(std::string_view data) {
  std::vector<JsonRpcMessage> out;
  if (reason_) return out;
  std::size_t lf = data.find('\n');
  if (lf == std::string_view::npos) {
    buffer_.append(data);
  } else {
    // Complete the buffered line first, then take whole lines straight from
    // `data` so only the unterminated tail is ever copied.
    if (!buffer_.empty()) {
      buffer_.append(data.substr(0, lf));
      TakeLine(buffer_, out);
      buffer_.clear();
    } else {
      TakeLine(data.substr(0, lf), out);
    }
    std::size_t start = lf + 1;
    while ((lf = data.find('\n', start)) != std::string_view::npos) {
      TakeLine(data.substr(start, lf - start), out);
      start = lf + 1;
    }
    buffer_.assign(data.substr(start));
  }
  // A peer that never ends its line would otherwise grow the buffer without
  // bound.
  if (buffer_.size() > max_buffer_) Latch(kStreamBufferExceeded);
  return out;
}

void JsonRpcStream::Latch(std::string_view reason) {
  reason_ = reason;
  std::string().swap(buffer_);
}

}  // namespace nimbet

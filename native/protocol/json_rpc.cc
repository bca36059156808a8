#include "protocol/json_rpc.h"

#include "common/json.h"

namespace nimbet {
namespace {

constexpr std::string_view kStreamBufferExceeded = "stream_buffer_exceeded";

// A member re-serialised canonically; a parsed value is always writable, so
// nullopt only stands for a missing member.
std::optional<std::string> Canonical(const JsonValue* member) {
  if (member == nullptr) return std::nullopt;
  return ToCanonicalJson(*member);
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
  Result<JsonValue> doc = ParseJson(line);
  // Batches (arrays) are not followed, like any other non-object line.
  if (!doc || !doc->is_object()) return std::nullopt;
  JsonRpcMessage m;
  const JsonValue& id = (*doc)["id"];
  if (auto s = id.AsString()) {
    m.id.emplace(*s);
  } else if (id.is_number()) {
    m.id = ToCanonicalJson(id);
  }
  if (auto s = (*doc)["method"].AsString()) m.method.emplace(*s);
  m.params = Canonical(doc->Find("params"));
  m.result = Canonical(doc->Find("result"));
  m.error = Canonical(doc->Find("error"));
  if (m.method) {
    m.kind = m.id ? JsonRpcKind::kRequest : JsonRpcKind::kNotification;
  } else if (m.result || m.error) {
    m.kind = JsonRpcKind::kResponse;
  } else {
    return std::nullopt;
  }
  return m;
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
  if (buffer_.size() > max_buffer_) {
    // A peer that never ends its line would otherwise grow the buffer
    // without bound.
    reason_ = kStreamBufferExceeded;
    std::string().swap(buffer_);
  }
  return out;
}

}  // namespace nimbet

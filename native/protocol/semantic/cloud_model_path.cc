/*
 * Finds the Anthropic model named by a Vertex AI request path, and decodes model names carried as
 * path segments. AnthropicCloudModel cuts the query string and passes the path to VertexModel,
 * which splits the part after the publisher prefix at its last ':' and checks the method name.
 * ModelName then hands that single segment to DecodedModelName, which keeps the decoded text only
 * when it is valid UTF-8.
 */
#include "protocol/semantic/cloud_model_path.h"

#include "common/utf8.h"

namespace nimbet::semantic {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding; a '%' not followed by two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside `text`: "a%3" keeps its '%', while "%3A" at the very end still
    // decodes to ':'.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> ModelName(std::string_view segment) {
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  return DecodedModelName(segment);
}

std::optional<std::string> VertexModel(std::string_view path) {
  constexpr std::string_view kPublisher = "/publishers/anthropic/models/";
  const std::size_t at = path.find(kPublisher);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = path.substr(at + kPublisher.size());
  // The last ':' separates the method, so "claude-x:streamRawPredict" gives the model "claude-x"
  // and the method "streamRawPredict".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view method = rest.substr(colon + 1);
  if (method != "rawPredict" && method != "streamRawPredict") return std::nullopt;
  return ModelName(rest.substr(0, colon));
}

}  // namespace

std::string DecodedModelName(std::string_view segment) {
  std::string decoded = PercentDecoded(segment);
  // A sequence such as "%FF" decodes to a lone byte that is not valid UTF-8, so the segment is
  // returned exactly as written.
  if (!IsValidUtf8(decoded)) return std::string(segment);
  return decoded;
}

std::optional<std::string> AnthropicCloudModel(std::string_view path) {
  // Cutting the query first keeps "?alt=sse" out of the method, which would otherwise fail the
  // rawPredict test.
  path = path.substr(0, path.find('?'));
  return VertexModel(path);
}

}  // namespace nimbet::semantic

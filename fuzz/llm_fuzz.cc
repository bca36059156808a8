// Fuzz target: LLM semantics dispatch (`parse_llm`) over a request and a
// response body, the response optionally compressed by the target itself.
//
// Invariants: the record's message JSON texts are canonical; provider and
// operation come from their small vocabularies; a compressed response
// inflates to exactly its bytes within max_decoded_bytes and is refused
// beyond it; and a response that fits the cap gives the same record whether
// it arrived compressed or plain.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz_input.h"
#include "protocol/semantic/dispatch.h"
#include "protocol/semantic/response_decoding.h"

namespace {

using nimbet::semantic::DecodeOutcome;
using nimbet::semantic::LlmSemantics;

constexpr std::array<std::string_view, 7> kHosts = {
    "api.openai.com", "api.anthropic.com", "", "example.com", "my-resource.openai.azure.com",
    "generativelanguage.googleapis.com", "us-central1-aiplatform.googleapis.com"};
constexpr std::array<std::string_view, 13> kPaths = {
    "/v1/chat/completions",
    "/v1/embeddings",
    "/v1/messages",
    "/",
    "/openai/deployments/x/chat/completions?api-version=1",
    "/v1/responses",
    "/v1/projects/p/locations/l/publishers/anthropic/models/claude-x%40y:streamRawPredict",
    "/model/anthropic.claude-v2%3A1/invoke",
    "/v1beta/models/gemini-2.5-flash:generateContent",
    "/v1/projects/p/locations/l/publishers/google/models/g:streamGenerateContent?alt=sse",
    "/v1beta/models/e:batchEmbedContents",
    "/model/amazon.nova-pro-v1%3A0/converse-stream",
    "/model/meta.llama3-8b-instruct-v1%3A0/invoke-with-response-stream"};

// gzip (window bits 31) or zlib (15) at level 6.
std::string Compress(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound plus slack so that a single deflate call with Z_FINISH
  // can write the whole stream; the check below fails if it does not reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually produced; total_out counts them.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void CheckJsonText(const std::optional<std::string>& text) {
  if (!text) return;
  auto value = nimbet::ParseJson(*text);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(nimbet::ToCanonicalJson(*value) == *text);
}

// Checks only the record's shape: provider may also be empty, operation must be one of three
// names, JSON texts must be canonical, and each present model, id or type string must be UTF-8.
void CheckRecord(const LlmSemantics& r) {
  FUZZ_CHECK(r.provider == "openai" || r.provider == "anthropic" || r.provider == "gcp.gemini" ||
             r.provider == "gcp.vertex_ai" || r.provider == "aws.bedrock" || r.provider.empty());
  FUZZ_CHECK(r.operation == "chat" || r.operation == "embeddings" ||
             r.operation == "generate_content");
  CheckJsonText(r.output_messages);
  CheckJsonText(r.input_messages);
  CheckJsonText(r.system_instructions);
  // Takes the addresses of the four optional strings so one loop can check each without copying
  // it.
  for (const auto* s : {&r.request_model, &r.response_model, &r.response_id, &r.output_type}) {
    if (*s) FUZZ_CHECK(nimbet::IsValidUtf8(**s));
  }
}

// Every field but the decoded body, which differs by design.
bool SameExtraction(const LlmSemantics& a, const LlmSemantics& b) {
  // Works on copies, so resetting decoded_response leaves the caller's records untouched before
  // the full comparison.
  LlmSemantics x = a;
  LlmSemantics y = b;
  x.decoded_response.reset();
  y.decoded_response.reset();
  return x == y;
}

// Matches the leading bytes of a gzip stream or of a zlib stream with the default window, the same
// headers Compress writes.
bool LooksCompressed(std::string_view body) {
  return (body.size() >= 2 && body[0] == 0x78) || body.starts_with("\x1f\x8b");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  const std::string_view host = kHosts[in.Byte() % kHosts.size()];
  const std::string_view path = kPaths[in.Byte() % kPaths.size()];
  // 0 is plain, 1 is gzip (window bits 31) and 2 is zlib (window bits 15).
  const int encoding = in.Byte() % 3;  // plain, gzip, zlib
  nimbet::Limits limits;
  limits.max_decoded_bytes = in.Limit16(limits.max_decoded_bytes);
  const std::size_t request_len = in.U16();
  const std::string_view payload = in.payload();
  // The request is clamped to the payload and the response is whatever follows, e.g. request_len
  // 300 with a 100-byte payload gives a 100-byte request and an empty response.
  const std::string_view request = payload.substr(0, std::min(request_len, payload.size()));
  const std::string_view response = payload.substr(request.size());

  // Plain bodies get only the shape checks; there is no compressed form to compare against.
  if (encoding == 0) {
    if (auto r = nimbet::semantic::parse_llm(host, path, request, response, limits)) {
      CheckRecord(*r);
    }
    return 0;
  }
  // Compressing here means the response always reaches the decoder as a well-formed stream, so the
  // checks reach its cap logic rather than stopping at a bad header.
  const std::string wire = Compress(response, encoding == 1 ? 31 : 15);
  const auto decoded = nimbet::semantic::DecodeResponseBody(wire, limits.max_decoded_bytes);
  // The cap applies to the inflated size: with max_decoded_bytes 100, a 100-byte response must
  // decode exactly, while a 101-byte one must give kOverCap and return the wire bytes unchanged.
  if (response.size() <= limits.max_decoded_bytes) {
    FUZZ_CHECK(decoded.outcome == DecodeOutcome::kDecoded && decoded.bytes == response);
  } else {
    FUZZ_CHECK(decoded.outcome == DecodeOutcome::kOverCap && decoded.bytes == wire);
  }
  const auto packed = nimbet::semantic::parse_llm(host, path, request, wire, limits);
  if (packed) CheckRecord(*packed);
  // The two records are compared only when the response fits the cap and does not itself open like
  // compressed data, so the plain run is not handed bytes that look like a compressed body.
  if (response.size() <= limits.max_decoded_bytes && !LooksCompressed(response)) {
    const auto plain = nimbet::semantic::parse_llm(host, path, request, response, limits);
    FUZZ_CHECK(plain.has_value() == packed.has_value());
    if (plain) FUZZ_CHECK(SameExtraction(*plain, *packed));
  }
  return 0;
}

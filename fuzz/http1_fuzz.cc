// Fuzz target: Http1Stream, request or response direction, with small limits.
//
// Invariants beyond "no crash":
// - the messages and the latch-off reason are the same whether the stream is
//   fed whole or split at input-chosen points (the stream buffer bound aside,
//   which depends on the feeding by design);
// - with the stream buffer bound in force, a run yields the same messages, or,
//   when it latched "stream_buffer_exceeded", a prefix of them, and never
//   holds more than the bound after a feed;
// - no body exceeds its cap, no head more than max_headers lines, every
//   decoded text is UTF-8, and the cap marker goes with truncation.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_input.h"
#include "protocol/http1.h"

namespace {

using nimbet::Http1Stream;
using nimbet::ParsedHttp;

bool SameMessage(const ParsedHttp& a, const ParsedHttp& b) {
  return a.headers == b.headers && a.body == b.body && a.limitations == b.limitations &&
         a.method == b.method && a.path == b.path && a.header_len == b.header_len &&
         a.status == b.status && a.is_request == b.is_request && a.truncated == b.truncated &&
         a.version == b.version;
}

struct Run {
  std::vector<ParsedHttp> messages;
  std::optional<std::string_view> reason;
};

void CheckMessage(const ParsedHttp& m, bool is_request, const nimbet::Limits& limits) {
  FUZZ_CHECK(m.is_request == is_request);
  FUZZ_CHECK(m.method.has_value() == is_request && m.path.has_value() == is_request);
  FUZZ_CHECK(m.status.has_value() != is_request);
  FUZZ_CHECK(m.headers.size() <= limits.max_headers);
  FUZZ_CHECK(m.header_len > 0);
  FUZZ_CHECK(m.body.size() <= std::max(limits.max_body_bytes, limits.max_opaque_body_bytes));
  for (const auto& [name, value] : m.headers) {
    FUZZ_CHECK(nimbet::IsValidUtf8(name) && nimbet::IsValidUtf8(value));
  }
  if (m.path) FUZZ_CHECK(nimbet::IsValidUtf8(*m.path));
  FUZZ_CHECK(m.limitations.size() <= 1);
  if (!m.limitations.empty()) {
    FUZZ_CHECK(m.limitations[0] == nimbet::kBodyCapExceeded && m.truncated);
  }
  FUZZ_CHECK(m.version <= 9);
}

// Feeds `payload` in the pieces ending at `ends`, then flushes.
Run Feed(bool is_request, const nimbet::Limits& limits, std::string_view payload,
         const std::vector<std::size_t>& ends) {
  Http1Stream stream(is_request, limits);
  Run run;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    for (auto& m : stream.feed(payload.substr(start, end - start))) {
      run.messages.push_back(std::move(m));
    }
    if (!stream.disabled_reason()) {
      FUZZ_CHECK(stream.buffered() <= limits.max_stream_buffer_bytes);
    }
    start = end;
  }
  run.reason = stream.disabled_reason();
  if (auto m = stream.flush_truncated()) {
    FUZZ_CHECK(!is_request && m->truncated);
    run.messages.push_back(std::move(*m));
  }
  for (const auto& m : run.messages) CheckMessage(m, is_request, limits);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  const bool is_request = (in.Byte() & 1) == 0;
  nimbet::Limits limits;
  limits.max_headers = in.Limit8(limits.max_headers);
  limits.max_body_bytes = in.Limit16(limits.max_body_bytes);
  limits.max_opaque_body_bytes = in.Limit16(limits.max_opaque_body_bytes);
  const std::uint64_t buffer_bound = in.Limit16(limits.max_stream_buffer_bytes);
  const std::uint32_t seed = in.U32();
  const std::string_view payload = in.payload();

  // Unbounded buffer: whole and split feeds must agree exactly.
  limits.max_stream_buffer_bytes = std::numeric_limits<std::uint64_t>::max();
  const Run whole = Feed(is_request, limits, payload, {payload.size()});
  const Run split = Feed(is_request, limits, payload, nimbet::fuzz::SplitPoints(payload.size(), seed));
  FUZZ_CHECK(whole.reason == split.reason);
  FUZZ_CHECK(whole.messages.size() == split.messages.size());
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    FUZZ_CHECK(SameMessage(whole.messages[i], split.messages[i]));
  }

  // Bounded buffer: the same messages, or a prefix when the bound latched.
  limits.max_stream_buffer_bytes = buffer_bound;
  const Run bounded =
      Feed(is_request, limits, payload, nimbet::fuzz::SplitPoints(payload.size(), seed));
  if (bounded.reason == nimbet::kStreamBufferExceeded) {
    FUZZ_CHECK(bounded.messages.size() <= whole.messages.size());
  } else {
    FUZZ_CHECK(bounded.reason == whole.reason);
    FUZZ_CHECK(bounded.messages.size() == whole.messages.size());
  }
  for (std::size_t i = 0; i < bounded.messages.size(); ++i) {
    FUZZ_CHECK(SameMessage(bounded.messages[i], whole.messages[i]));
  }
  return 0;
}

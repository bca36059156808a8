// Fuzz target: JsonRpcStream, newline-delimited JSON-RPC, with a small
// stream buffer bound taken from the input.
//
// Invariants: fed whole or split at input-chosen points, the stream yields
// exactly the messages of its complete lines read one by one; with the bound
// in force it yields those messages or, once latched, a prefix of them, and
// never holds more than the bound; every re-serialised member is canonical
// JSON (it reads back and writes to the same text). Read as a whole HTTP body,
// the same bytes give well-formed messages, and a body of one object the
// message the line reader makes of it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_input.h"
#include "protocol/json_rpc.h"

namespace {

using nimbet::JsonRpcKind;
using nimbet::JsonRpcMessage;

void CheckCanonical(const std::optional<std::string>& member) {
  if (!member) return;
  auto value = nimbet::ParseJson(*member);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(nimbet::ToCanonicalJson(*value) == *member);
}

void CheckMessage(const JsonRpcMessage& m) {
  switch (m.kind) {
    case JsonRpcKind::kRequest:
      FUZZ_CHECK(m.method && m.id);
      break;
    case JsonRpcKind::kNotification:
      FUZZ_CHECK(m.method && !m.id);
      break;
    case JsonRpcKind::kResponse:
      FUZZ_CHECK(!m.method && (m.result || m.error));
      break;
  }
  CheckCanonical(m.params);
  CheckCanonical(m.result);
  CheckCanonical(m.error);
}

struct Run {
  std::vector<JsonRpcMessage> messages;
  std::optional<std::string_view> reason;
};

Run Feed(std::uint64_t bound, std::string_view payload, const std::vector<std::size_t>& ends) {
  nimbet::Limits limits;
  limits.max_stream_buffer_bytes = bound;
  nimbet::JsonRpcStream stream(limits);
  Run run;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    for (auto& m : stream.feed(payload.substr(start, end - start))) {
      CheckMessage(m);
      run.messages.push_back(std::move(m));
    }
    if (!stream.disabled_reason()) FUZZ_CHECK(stream.buffered_len() <= bound);
    start = end;
  }
  run.reason = stream.disabled_reason();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  const std::uint64_t bound = in.Limit16(nimbet::Limits().max_stream_buffer_bytes);
  const std::uint32_t seed = in.U32();
  const std::string_view payload = in.payload();

  // The reference: every complete line on its own.
  std::vector<JsonRpcMessage> expected;
  for (std::size_t start = 0;;) {
    const std::size_t lf = payload.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = payload.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto m = nimbet::ParseJsonRpcLine(line)) expected.push_back(std::move(*m));
    start = lf + 1;
  }

  constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  const auto splits = nimbet::fuzz::SplitPoints(payload.size(), seed);
  const Run whole = Feed(kUnbounded, payload, {payload.size()});
  const Run split = Feed(kUnbounded, payload, splits);
  FUZZ_CHECK(!whole.reason && !split.reason);
  FUZZ_CHECK(whole.messages == expected);
  FUZZ_CHECK(split.messages == expected);

  if (const auto body = nimbet::ParseJsonRpcBody(payload)) {
    for (const JsonRpcMessage& m : *body) CheckMessage(m);
    if (const auto line = nimbet::ParseJsonRpcLine(payload)) {
      FUZZ_CHECK(body->size() == 1 && body->front() == *line);
    }
  }

  const Run bounded = Feed(bound, payload, splits);
  FUZZ_CHECK(bounded.messages.size() <= expected.size());
  FUZZ_CHECK(std::equal(bounded.messages.begin(), bounded.messages.end(), expected.begin()));
  if (!bounded.reason) FUZZ_CHECK(bounded.messages.size() == expected.size());
  return 0;
}

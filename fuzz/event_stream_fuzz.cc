// Fuzz target: EventStreamParser, one AWS event stream, with a small message
// bound taken from the input.
//
// Invariants: the messages and the latch reason are the same whether the
// bytes are fed whole or split at input-chosen points; never more than
// max_stream_buffer_bytes is held between feeds; every message fits the
// bound; a stream that yields a message is recognised by the sniffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "protocol/event_stream.h"

namespace {

struct Run {
  std::vector<nimbet::EventStreamMessage> messages;
  std::optional<std::string_view> reason;
};

Run Feed(const nimbet::Limits& limits, std::string_view payload,
         const std::vector<std::size_t>& ends) {
  nimbet::EventStreamParser parser(limits);
  Run run;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    for (auto& m : parser.feed(payload.substr(start, end - start))) {
      run.messages.push_back(std::move(m));
    }
    FUZZ_CHECK(parser.buffered() <= limits.max_stream_buffer_bytes);
    start = end;
  }
  run.reason = parser.disabled_reason();
  for (const auto& m : run.messages) {
    FUZZ_CHECK(m.payload.size() + nimbet::kEventStreamMinMessage <= limits.max_stream_buffer_bytes);
  }
  return run;
}

bool Same(const Run& a, const Run& b) {
  if (a.reason != b.reason || a.messages.size() != b.messages.size()) return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    if (a.messages[i].headers != b.messages[i].headers) return false;
    if (a.messages[i].payload != b.messages[i].payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  nimbet::Limits limits;
  limits.max_stream_buffer_bytes = in.Limit16(limits.max_stream_buffer_bytes);
  const std::uint32_t seed = in.U32();
  const std::string_view payload = in.payload();

  const Run whole = Feed(limits, payload, {payload.size()});
  const Run split = Feed(limits, payload, nimbet::fuzz::SplitPoints(payload.size(), seed));
  FUZZ_CHECK(Same(whole, split));
  if (!whole.messages.empty()) FUZZ_CHECK(nimbet::looks_like_event_stream(payload));
  return 0;
}

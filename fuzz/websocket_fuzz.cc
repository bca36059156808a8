// Fuzz target: WsParser, one direction of a WebSocket connection, with small
// frame and sample bounds taken from the input.
//
// Invariants: the frames, messages and latch are the same whether the bytes
// are fed whole or split at input-chosen points; no reported frame declares
// more than max_ws_frame_bytes; no message sample exceeds ws_sample_bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "protocol/websocket.h"

namespace {

struct Run {
  std::vector<nimbet::WsFrame> frames;
  std::vector<std::string> messages;
  bool disabled = false;
};

bool SameFrame(const nimbet::WsFrame& a, const nimbet::WsFrame& b) {
  return a.fin == b.fin && a.opcode == b.opcode && a.masked == b.masked &&
         a.payload_len == b.payload_len && a.close_code == b.close_code;
}

Run Feed(const nimbet::Limits& limits, std::string_view payload,
         const std::vector<std::size_t>& ends) {
  nimbet::WsParser parser(limits);
  Run run;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    auto out = parser.feed(payload.substr(start, end - start));
    for (auto& f : out.frames) run.frames.push_back(f);
    for (auto& m : out.messages) run.messages.push_back(std::move(m));
    start = end;
  }
  run.disabled = parser.is_disabled();
  for (const auto& f : run.frames) {
    FUZZ_CHECK(f.payload_len <= limits.max_ws_frame_bytes);
    FUZZ_CHECK(!f.opcode.empty());
  }
  for (const auto& m : run.messages) FUZZ_CHECK(m.size() <= limits.ws_sample_bytes);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  nimbet::Limits limits;
  limits.max_ws_frame_bytes = in.Limit16(limits.max_ws_frame_bytes);
  limits.ws_sample_bytes = in.Limit16(limits.ws_sample_bytes);
  const std::uint32_t seed = in.U32();
  const std::string_view payload = in.payload();

  const Run whole = Feed(limits, payload, {payload.size()});
  const Run split = Feed(limits, payload, nimbet::fuzz::SplitPoints(payload.size(), seed));
  FUZZ_CHECK(whole.disabled == split.disabled);
  FUZZ_CHECK(whole.messages == split.messages);
  FUZZ_CHECK(whole.frames.size() == split.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    FUZZ_CHECK(SameFrame(whole.frames[i], split.frames[i]));
  }
  return 0;
}

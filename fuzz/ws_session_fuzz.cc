// Fuzz target: a WebSocket direction that negotiated permessage-deflate
// (WsParser with a WsInflater), its messages read as an OpenAI Realtime
// session. Deflate parameters and small bounds come from the input.
//
// Invariants: frames, messages and their lengths and problems are the same
// whether the bytes are fed whole or split at input-chosen points; samples
// stay within ws_sample_bytes and no message decodes to more than
// max_decoded_bytes plus one output buffer; every JSON text a call carries
// is valid JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_input.h"
#include "protocol/semantic/openai_realtime.h"
#include "protocol/websocket.h"

namespace {

struct Run {
  std::vector<std::string> messages;
  std::vector<nimbet::WsMessageInfo> info;
  std::size_t frames = 0;
};

Run Feed(const nimbet::Limits& limits, const nimbet::WsDeflateDirection& deflate,
         std::string_view payload, const std::vector<std::size_t>& ends) {
  nimbet::WsParser parser(limits, deflate);
  Run run;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    auto out = parser.feed(payload.substr(start, end - start));
    run.frames += out.frames.size();
    FUZZ_CHECK(out.messages.size() == out.message_info.size());
    for (auto& m : out.messages) run.messages.push_back(std::move(m));
    for (auto& i : out.message_info) run.info.push_back(i);
    start = end;
  }
  for (std::size_t i = 0; i < run.messages.size(); ++i) {
    FUZZ_CHECK(run.messages[i].size() <= limits.ws_sample_bytes);
    if (run.info[i].compressed) {
      FUZZ_CHECK(run.info[i].length <= limits.max_decoded_bytes + 16 * 1024);
    }
  }
  return run;
}

void CheckJson(const std::optional<std::string>& text) {
  if (text) FUZZ_CHECK(nimbet::ParseJson(*text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.Byte();
  nimbet::WsDeflateDirection deflate;
  deflate.no_context_takeover = (flags & 1) != 0;
  deflate.max_window_bits = 15 - ((flags >> 1) & 7);  // zero: the default 15
  nimbet::Limits limits;
  limits.ws_sample_bytes = in.Limit16(limits.ws_sample_bytes);
  limits.max_decoded_bytes = in.Limit16(limits.max_decoded_bytes);
  const std::uint32_t seed = in.U32();
  const std::string_view payload = in.payload();

  const Run whole = Feed(limits, deflate, payload, {payload.size()});
  const Run split =
      Feed(limits, deflate, payload, nimbet::fuzz::SplitPoints(payload.size(), seed));
  FUZZ_CHECK(whole.frames == split.frames);
  FUZZ_CHECK(whole.messages == split.messages);
  for (std::size_t i = 0; i < whole.info.size(); ++i) {
    FUZZ_CHECK(whole.info[i].length == split.info[i].length);
    FUZZ_CHECK(whole.info[i].problem == split.info[i].problem);
  }

  nimbet::semantic::RealtimeSession session("api.openai.com", "/v1/realtime?model=m", limits);
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    // Alternate sides so both readers see events.
    for (const auto& call : session.Feed(i % 2 == 0, whole.messages[i], whole.info[i].length)) {
      CheckJson(call.semantics.input_messages);
      CheckJson(call.semantics.output_messages);
      CheckJson(call.semantics.system_instructions);
    }
  }
  return 0;
}

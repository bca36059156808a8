// Fuzz target: Http2Connection, both directions of one connection
// interleaved as the input decides, with small limits taken from the input.
//
// The payload is a sequence of segments: a byte whose low bit gives the
// direction (1 = from the client), a length byte, then that many bytes.
// Invariants: the same transactions, ended requests and disabled state
// whether each segment is fed whole or split at input-chosen points (frames
// then complete in the same order); at most max_streams + 1 streams and
// pending header blocks are tracked; bodies stay within their caps.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "protocol/http2.h"

namespace {

struct Segment {
  bool from_client;
  std::string_view bytes;
};

struct Run {
  std::vector<std::uint32_t> ended;
  std::vector<nimbet::Http2Transaction> transactions;
  bool disabled = false;
};

bool Same(const nimbet::Http2Transaction& a, const nimbet::Http2Transaction& b) {
  return a.stream_id == b.stream_id && a.method == b.method && a.path == b.path &&
         a.status == b.status && a.request_body == b.request_body &&
         a.response_body == b.response_body && a.truncated == b.truncated &&
         a.content_type == b.content_type && a.grpc_status == b.grpc_status &&
         a.grpc_message == b.grpc_message;
}

Run Feed(const nimbet::Limits& limits, const std::vector<Segment>& segments, std::uint32_t seed) {
  nimbet::Http2Connection connection(limits);
  Run run;
  const std::uint64_t cap = std::max(limits.max_body_bytes, limits.max_opaque_body_bytes);
  for (const Segment& s : segments) {
    const auto ends = seed == ~std::uint32_t{0}
                          ? std::vector<std::size_t>{s.bytes.size()}
                          : nimbet::fuzz::SplitPoints(s.bytes.size(), seed);
    std::size_t start = 0;
    for (std::size_t end : ends) {
      auto out = connection.feed(s.from_client, s.bytes.substr(start, end - start));
      run.ended.insert(run.ended.end(), out.ended_requests.begin(), out.ended_requests.end());
      for (auto& t : out.transactions) {
        FUZZ_CHECK(t.request_body.size() <= cap && t.response_body.size() <= cap);
        run.transactions.push_back(std::move(t));
      }
      FUZZ_CHECK(connection.tracked_streams() <= limits.max_streams + 1);
      FUZZ_CHECK(connection.pending_blocks() <= limits.max_streams + 1);
      start = end;
    }
  }
  run.disabled = connection.is_disabled();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbet::fuzz::FuzzInput in(data, size);
  nimbet::Limits limits;
  limits.max_streams = in.Limit8(limits.max_streams);
  limits.max_body_bytes = in.Limit16(limits.max_body_bytes);
  limits.max_opaque_body_bytes = in.Limit16(limits.max_opaque_body_bytes);
  limits.max_stream_buffer_bytes = in.Limit16(limits.max_stream_buffer_bytes);
  std::uint32_t seed = in.U32();
  if (seed == ~std::uint32_t{0}) seed = 0;
  std::string_view payload = in.payload();

  std::vector<Segment> segments;
  while (payload.size() >= 2) {
    const bool from_client = (payload[0] & 1) != 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(payload[1]),
                                                payload.size() - 2);
    segments.push_back({from_client, payload.substr(2, n)});
    payload.remove_prefix(2 + n);
  }

  const Run whole = Feed(limits, segments, ~std::uint32_t{0});
  const Run split = Feed(limits, segments, seed);
  FUZZ_CHECK(whole.disabled == split.disabled);
  FUZZ_CHECK(whole.ended == split.ended);
  FUZZ_CHECK(whole.transactions.size() == split.transactions.size());
  for (std::size_t i = 0; i < whole.transactions.size(); ++i) {
    FUZZ_CHECK(Same(whole.transactions[i], split.transactions[i]));
  }
  return 0;
}

// Fuzz target: gRPC length-prefixed message framing of a complete body.
//
// Invariants: the messages account for the body exactly (five prefix bytes
// plus the length of each) up to where it ends inside a frame, and
// `truncated` says whether anything was left over; status names are never
// empty.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "protocol/grpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nimbet::GrpcFrames frames = nimbet::parse_grpc_frames(body);
  std::uint64_t used = 0;
  for (const auto& m : frames.messages) {
    FUZZ_CHECK(body.size() - used >= 5);
    FUZZ_CHECK(m.compressed == (body[used] != 0));
    used += 5 + std::uint64_t{m.length};
    FUZZ_CHECK(used <= body.size());
  }
  FUZZ_CHECK(frames.truncated == (used != body.size()));
  if (size >= 4) {
    std::int32_t code = 0;
    for (int i = 0; i < 4; ++i) code = static_cast<std::int32_t>((code << 8) | data[i]);
    FUZZ_CHECK(!nimbet::grpc_status_name(code).empty());
  }
  return 0;
}

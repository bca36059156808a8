/*
 * Splits a gRPC body into its length-prefixed messages, keeping each length and compressed flag
 * but no message bytes, and stops with a truncated mark where the body ends mid-frame. Status
 * codes map to their names by table index.
 */
#include "protocol/grpc.h"

#include <array>

namespace nimbet {
namespace {

constexpr std::size_t kPrefixBytes = 5;

// google.rpc.Code, in code order.
constexpr std::array<std::string_view, 17> kStatusNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

}  // namespace

GrpcFrames parse_grpc_frames(std::string_view body) {
  GrpcFrames out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t left = body.size() - pos;
    if (left < kPrefixBytes) {
      out.truncated = true;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + pos);
    // Bytes 1 to 4 hold a big-endian length, so 00 00 01 00 gives 256.
    const std::uint32_t length = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                 (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
    // Compared against what is left, so no sum can overflow.
    if (length > left - kPrefixBytes) {
      out.truncated = true;
      break;
    }
    // Any nonzero flag byte counts as compressed.
    out.messages.push_back(GrpcMessage{length, p[0] != 0});
    // A zero-length message still advances five bytes, so the loop always makes progress.
    pos += kPrefixBytes + length;
  }
  return out;
}

std::string_view grpc_status_name(std::int32_t code) {
  // Negative codes are rejected before the cast, so -1 cannot wrap into a huge index.
  if (code < 0 || static_cast<std::size_t>(code) >= kStatusNames.size()) return "UNKNOWN_CODE";
  return kStatusNames[static_cast<std::size_t>(code)];
}

}  // namespace nimbet

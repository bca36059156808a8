// gRPC length-prefixed message framing over one direction's complete body.
//
// Pure functions, safe from any thread. Nothing returned refers to the input:
// the framing keeps message lengths and flags, never message bytes.
//
// Wire format of one message (gRPC over HTTP/2, "Length-Prefixed-Message"):
//   1 byte   compressed flag (0 = not compressed, anything else = compressed)
//   4 bytes  message length, unsigned 32-bit big-endian
//   n bytes  message
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbet {

struct GrpcMessage {
  std::uint32_t length = 0;
  bool compressed = false;
};

struct GrpcFrames {
  std::vector<GrpcMessage> messages;  // in body order
  bool truncated = false;             // the body ended inside a frame
};

// Reads the framing of `body`. Never fails: a body that ends inside a frame
// prefix or a message yields the messages before it and `truncated` set. An
// empty body, or one consumed exactly, is not truncated.
GrpcFrames parse_grpc_frames(std::string_view body);

// The canonical name of a gRPC status code ("OK" ... "UNAUTHENTICATED"), or
// "UNKNOWN_CODE" for any code outside 0..16. The returned view is static.
std::string_view grpc_status_name(std::int32_t code);

}  // namespace nimbet

// Envelope bytes: one zstd frame holding the proto3 serialization of one
// nimbet.v1 Envelope, and the two library operations that write and read it.
//
// No framing of this system's own around the zstd frame. Reentrant: each call
// owns its buffers; zstd contexts are per call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope.h"
#include "common/limits.h"
#include "common/result.h"

namespace nimbet::codec {

// Failures are Error values whose message is the text the Python surface
// raises: "zstd compress failed: <zstd's error name>", "zstd decompress
// failed: <zstd's error name or incomplete frame>" or "protobuf decode
// failed: <the decode-error text>".

// The error of a protobuf message that did not decode, for the decoders of
// other messages that report failures the same way.
Error DecodeFailed(std::string_view why);

// A zstd frame in the pieces it was written in. Writing pieces needs no
// output buffer of the worst case's size (a little more than the input): a
// caller that copies the frame anyway, into a Python bytes object, would only
// have mapped megabytes to touch a fraction of them.
struct ZstdFrame {
  std::vector<std::string> pieces;

  std::size_t size() const;
  // Copies the frame to `out`, which has room for size() bytes.
  void CopyTo(char* out) const;
  std::string Joined() const;
};

// Compresses `bytes` into one zstd frame at `level` (passed to zstd
// unchanged: zstd clamps out-of-range levels and reads 0 as its default).
// The frame is byte for byte the one ZSTD_compress2 writes: zstd reads the
// input where it lies, as the one-shot call does, and only the output is
// taken in pieces. Fails only when zstd reports an error.
Result<ZstdFrame> ZstdCompress(std::string_view bytes, int level);

// Decompresses every frame of `bytes` in turn and concatenates the outputs.
// Fails with zstd's error name, or "incomplete frame" when the input is empty
// or ends inside a frame. The output is not capped.
Result<std::string> ZstdDecompressAll(std::string_view bytes);

// Serializes `envelope` and compresses it at `limits.zstd_level`.
Result<ZstdFrame> encode_envelope(const envelope::Envelope& envelope, const Limits& limits);

// Decompresses and parses envelope bytes.
Result<envelope::Envelope> decode_envelope(std::string_view bytes);

}  // namespace nimbet::codec

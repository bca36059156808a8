// Envelope bytes: one zstd frame holding the proto3 serialization of one
// nimbet.v1 Envelope, and the two library operations that write and read it.
//
// No framing of this system's own around the zstd frame. Reentrant: each call
// owns its buffers; zstd contexts are per call.
#pragma once

#include <string>
#include <string_view>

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

// Compresses `bytes` into one zstd frame at `level` (passed to zstd
// unchanged: zstd clamps out-of-range levels and reads 0 as its default).
// Fails only when zstd reports an error.
Result<std::string> ZstdCompress(std::string_view bytes, int level);

// Decompresses every frame of `bytes` in turn and concatenates the outputs.
// Fails with zstd's error name, or "incomplete frame" when the input is empty
// or ends inside a frame. The output is not capped.
Result<std::string> ZstdDecompressAll(std::string_view bytes);

// Serializes `envelope` and compresses it at `limits.zstd_level`.
Result<std::string> encode_envelope(const envelope::Envelope& envelope, const Limits& limits);

// Decompresses and parses envelope bytes.
Result<envelope::Envelope> decode_envelope(std::string_view bytes);

}  // namespace nimbet::codec

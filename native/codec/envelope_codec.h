// Envelope bytes: one zstd frame holding the proto3 serialization of one
// nimbet.v1 Envelope, and the two library operations that write and read it.
//
// No framing of this system's own around the zstd frame. Reentrant: each call
// owns its buffers; zstd contexts are per call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codec/envelope.h"
#include "common/limits.h"

namespace nimbet::codec {

struct CodecError {
  enum class Kind { kCompression, kDecompression, kDecoding };
  Kind kind;
  std::string underlying;  // zstd's error name, or the protobuf decode-error text

  // "zstd compress failed: ...", "zstd decompress failed: ..." or
  // "protobuf decode failed: ...".
  std::string Message() const;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// Compresses `bytes` into one zstd frame at `level` (passed to zstd
// unchanged: zstd clamps out-of-range levels and reads 0 as its default).
// Fails only when zstd reports an error.
CodecResult<std::string> ZstdCompress(std::string_view bytes, int level);

// Decompresses every frame of `bytes` in turn and concatenates the outputs.
// Fails with zstd's error name, or "incomplete frame" when the input is empty
// or ends inside a frame. The output is not capped.
CodecResult<std::string> ZstdDecompressAll(std::string_view bytes);

// Serializes `envelope` and compresses it at `limits.zstd_level`.
CodecResult<std::string> encode_envelope(const envelope::Envelope& envelope, const Limits& limits);

// Decompresses and parses envelope bytes.
CodecResult<envelope::Envelope> decode_envelope(std::string_view bytes);

}  // namespace nimbet::codec

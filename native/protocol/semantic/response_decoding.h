// Capped decoding of compressed LLM response bodies.
//
// Providers answer with gzip- or zlib-encoded bodies; the capture holds them
// exactly as received. `DecodeResponseBody` inflates such a body but stops
// after `max_decoded_bytes` + 1 output bytes, so a compression bomb costs at
// most the cap (plus the output buffer's growth slack, under twice the cap)
// before it is rejected.
//
// Pure function, safe from any thread. The result owns its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbet::semantic {

// Outcome of inflating one body. `kPlain`: the body carries no zlib or gzip
// magic and was not touched. `kFailed`: the stream was corrupt or truncated.
// `kOverCap`: the stream would decode to more than the cap.
enum class DecodeOutcome : std::uint8_t { kPlain, kDecoded, kFailed, kOverCap };

struct DecodedBody {
  DecodeOutcome outcome = DecodeOutcome::kPlain;
  // The body the extractors should read: the inflated bytes when `outcome`
  // is kDecoded, the input bytes unchanged otherwise. Followed by
  // kJsonPadding spare bytes of capacity, so the JSON reader reads it in place.
  std::string bytes;
};

// Inflates `body` when its magic bytes say so, and only then: at least two
// bytes and a first byte of 0x78 is a zlib stream (RFC 1950; the second
// header byte is left to the inflater to judge), a 1F 8B prefix is gzip
// (RFC 1952, every member in turn). No Content-Encoding is consulted. Bytes
// after the end of the compressed stream are ignored. Never fails: any failure falls back to
// the input bytes, as the outcome tells.
DecodedBody DecodeResponseBody(std::string_view body, std::uint64_t max_decoded_bytes);

}  // namespace nimbet::semantic

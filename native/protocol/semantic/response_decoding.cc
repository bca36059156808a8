#include "protocol/semantic/response_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace nimbet::semantic {
namespace {

// The compressed body is handed to zlib through a window of this size, so the
// inflater never sees more input than it can make progress on at once.
constexpr std::size_t kInputWindow = 32 * 1024;
// Output grows in steps of at most this much; a small body never reserves the
// whole cap.
constexpr std::size_t kOutputStep = 64 * 1024;

enum class Framing { kZlib, kGzip };

// zlib's windowBits: 15 is the largest window, +16 selects the gzip wrapper.
int WindowBits(Framing framing) { return framing == Framing::kGzip ? 15 + 16 : 15; }

// Inflates into `out`, stopping once `out_cap` bytes were produced.
DecodeOutcome Inflate(std::string_view body, Framing framing, std::size_t out_cap,
                      std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, WindowBits(framing)) != Z_OK) return DecodeOutcome::kFailed;

  std::size_t consumed = 0;
  DecodeOutcome outcome = DecodeOutcome::kFailed;
  for (;;) {
    if (zs.avail_in == 0) {
      const std::size_t take = std::min(kInputWindow, body.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + consumed));
      zs.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    if (out.size() == out_cap) {
      // The cap is one past the allowed size: reaching it means the body
      // decodes to more than allowed, whatever would follow.
      outcome = DecodeOutcome::kOverCap;
      break;
    }
    const std::size_t used = out.size();
    const std::size_t step = std::min(kOutputStep, out_cap - used);
    out.resize(used + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(step);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + (step - zs.avail_out));
    if (rc == Z_STREAM_END) {
      // A gzip body is a series of members (RFC 1952, 2.2); another member
      // continues the output. Anything else after the end is ignored.
      const std::size_t next = consumed - zs.avail_in;
      if (framing == Framing::kGzip && body.size() - next >= 2 &&
          static_cast<unsigned char>(body[next]) == 0x1F &&
          static_cast<unsigned char>(body[next + 1]) == 0x8B && inflateReset(&zs) == Z_OK) {
        continue;
      }
      outcome = DecodeOutcome::kDecoded;
      break;
    }
    // With output space always offered, Z_BUF_ERROR means the input window is
    // used up: refill it, or, when the body is exhausted, the stream was cut
    // short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed < body.size()) continue;
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return outcome;
}

}  // namespace

DecodedBody DecodeResponseBody(std::string_view body, std::uint64_t max_decoded_bytes) {
  DecodedBody result;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  Framing framing;
  if (body.size() >= 2 && b[0] == 0x78) {
    framing = Framing::kZlib;
  } else if (body.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B) {
    framing = Framing::kGzip;
  } else {
    result.bytes.assign(body);
    return result;
  }

  // One byte past the cap tells "exactly the cap" from "more than the cap".
  // A cap at the top of the range cannot be exceeded by any real allocation.
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  const std::size_t out_cap =
      max_decoded_bytes >= kSizeMax ? kSizeMax : static_cast<std::size_t>(max_decoded_bytes) + 1;

  std::string decoded;
  result.outcome = Inflate(body, framing, out_cap, decoded);
  if (result.outcome == DecodeOutcome::kDecoded && decoded.size() > max_decoded_bytes) {
    result.outcome = DecodeOutcome::kOverCap;
  }
  if (result.outcome == DecodeOutcome::kDecoded) {
    result.bytes = std::move(decoded);
  } else {
    result.bytes.assign(body);
  }
  return result;
}

}  // namespace nimbet::semantic

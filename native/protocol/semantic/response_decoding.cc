#include "protocol/semantic/response_decoding.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "common/json.h"

namespace nimbet::semantic {
namespace {

// The compressed body is handed to zlib through a window of this size, so the
// inflater never sees more input than it can make progress on at once.
constexpr std::size_t kInputWindow = 32 * 1024;
// The first output buffer when the body gives no usable size hint; later
// growth doubles, so a small body never reserves the whole cap.
constexpr std::size_t kOutputStep = 64 * 1024;
// Deflate cannot expand one input byte to more than about 1032 output bytes,
// which bounds how much a gzip size trailer can make us reserve up front.
constexpr std::size_t kMaxDeflateRatio = 1032;

enum class Framing { kZlib, kGzip };

// zlib's windowBits: 15 is the largest window, +16 selects the gzip wrapper.
int WindowBits(Framing framing) { return framing == Framing::kGzip ? 15 + 16 : 15; }

// The first output buffer size. A gzip body ends with its (last member's)
// decoded size modulo 2^32; one byte more lets the end of the stream arrive
// while room is left, so a body that tells the truth decodes without any
// regrowth. The trailer is only a hint, bounded by the cap and by what
// deflate can produce from the body; the inflater still decides.
std::size_t FirstOutputSize(std::string_view body, Framing framing, std::size_t out_cap) {
  std::size_t size = kOutputStep;
  if (framing == Framing::kGzip && body.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
    const std::uint32_t isize = static_cast<std::uint32_t>(t[0]) |
                                static_cast<std::uint32_t>(t[1]) << 8 |
                                static_cast<std::uint32_t>(t[2]) << 16 |
                                static_cast<std::uint32_t>(t[3]) << 24;
    const std::size_t bound =
        body.size() > std::numeric_limits<std::size_t>::max() / kMaxDeflateRatio
            ? std::numeric_limits<std::size_t>::max()
            : body.size() * kMaxDeflateRatio;
    if (isize < bound) size = std::max<std::size_t>(size, std::size_t{isize} + 1);
  }
  return std::min(size, out_cap);
}

// Inflates into `out`, stopping once `out_cap` bytes were produced.
DecodeOutcome Inflate(std::string_view body, Framing framing, std::size_t out_cap,
                      std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, WindowBits(framing)) != Z_OK) return DecodeOutcome::kFailed;

  std::size_t consumed = 0;
  std::size_t next_size = FirstOutputSize(body, framing, out_cap);
  // Room for the JSON reader's padding too, so the decoded body is read in
  // place without a reallocation.
  out.reserve(next_size + kJsonPadding);
  DecodeOutcome outcome = DecodeOutcome::kFailed;
  for (;;) {
    if (zs.avail_in == 0) {
      const std::size_t take = std::min(kInputWindow, body.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + consumed));
      zs.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    const std::size_t used = out.size();
    if (used == out_cap) {
      // The cap is one past the allowed size: reaching it means the body
      // decodes to more than allowed, whatever would follow.
      outcome = DecodeOutcome::kOverCap;
      break;
    }
    if (used == next_size) next_size = std::min(std::max(used * 2, kOutputStep), out_cap);
    // zlib counts output room in 32 bits.
    const std::size_t step =
        std::min<std::size_t>(next_size - used, std::numeric_limits<uInt>::max());
    int rc = Z_OK;
    // The inflater writes straight into the string's new room (no zero fill
    // first), and the string keeps exactly the bytes it wrote.
    out.resize_and_overwrite(used + step, [&](char* data, std::size_t) {
      zs.next_out = reinterpret_cast<Bytef*>(data + used);
      zs.avail_out = static_cast<uInt>(step);
      rc = inflate(&zs, Z_NO_FLUSH);
      return used + (step - zs.avail_out);
    });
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

// Decodes the whole body in one call with libdeflate, which inflates about
// three times as fast as zlib's streaming inflater. Only a clean success on a
// body of one member is taken; for anything else (data it refuses, a body
// larger than the room offered up to the cap, a second gzip member, a gzip
// header CRC, which libdeflate skips unchecked) nullopt hands the body to
// Inflate, so the outcome of every body is exactly what zlib decides.
std::optional<std::string> InflateWhole(std::string_view body, Framing framing,
                                        std::size_t out_cap) {
  constexpr unsigned char kHeaderCrcFlag = 0x02;
  if (framing == Framing::kGzip &&
      (body.size() < 4 || (static_cast<unsigned char>(body[3]) & kHeaderCrcFlag) != 0)) {
    return std::nullopt;
  }
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return std::nullopt;

  std::string out;
  std::size_t room = FirstOutputSize(body, framing, out_cap);
  for (;;) {
    // Room for the JSON reader's padding too, as Inflate leaves it.
    out.reserve(room + kJsonPadding);
    libdeflate_result rc = LIBDEFLATE_BAD_DATA;
    std::size_t used_in = 0;
    out.resize_and_overwrite(room, [&](char* data, std::size_t) {
      std::size_t written = 0;
      rc = framing == Framing::kGzip
               ? libdeflate_gzip_decompress_ex(decompressor.get(), body.data(), body.size(), data,
                                               room, &used_in, &written)
               : libdeflate_zlib_decompress_ex(decompressor.get(), body.data(), body.size(), data,
                                               room, &used_in, &written);
      return rc == LIBDEFLATE_SUCCESS ? written : 0;
    });
    if (rc == LIBDEFLATE_SUCCESS) {
      const std::size_t rest = body.size() - used_in;
      if (framing == Framing::kGzip && rest >= 2 &&
          static_cast<unsigned char>(body[used_in]) == 0x1F &&
          static_cast<unsigned char>(body[used_in + 1]) == 0x8B) {
        return std::nullopt;
      }
      return out;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || room >= out_cap) return std::nullopt;
    room = room > out_cap / 4 ? out_cap : std::max(room * 4, kOutputStep);
  }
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
    AssignJsonPadded(result.bytes, body);
    return result;
  }

  // One byte past the cap tells "exactly the cap" from "more than the cap".
  // A cap at the top of the range cannot be exceeded by any real allocation.
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  const std::size_t out_cap =
      max_decoded_bytes >= kSizeMax ? kSizeMax : static_cast<std::size_t>(max_decoded_bytes) + 1;

  std::string decoded;
  if (std::optional<std::string> whole = InflateWhole(body, framing, out_cap)) {
    decoded = std::move(*whole);
    result.outcome = DecodeOutcome::kDecoded;
  } else {
    result.outcome = Inflate(body, framing, out_cap, decoded);
  }
  if (result.outcome == DecodeOutcome::kDecoded && decoded.size() > max_decoded_bytes) {
    result.outcome = DecodeOutcome::kOverCap;
  }
  if (result.outcome == DecodeOutcome::kDecoded) {
    PadForJson(decoded);
    result.bytes = std::move(decoded);
  } else {
    AssignJsonPadded(result.bytes, body);
  }
  return result;
}

}  // namespace nimbet::semantic

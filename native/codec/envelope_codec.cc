#include "codec/envelope_codec.h"

// For ZSTD_c_stableInBuffer, in libzstd since 1.4.5.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace nimbet::codec {
namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// An output piece holds two of zstd's largest compressed blocks, so most
// blocks are written straight into a piece rather than through zstd's own
// output buffer, and a frame of a megabyte is a handful of pieces. A frame
// whose worst case is smaller gets one piece of that size.
constexpr std::size_t kPieceSize = 2 * ZSTD_BLOCKSIZE_MAX + 1024;

std::unexpected<Error> CompressFailed(std::string_view why) {
  return std::unexpected(Error{"zstd compress failed: " + std::string(why)});
}

std::unexpected<Error> DecompressFailed(std::string_view why) {
  return std::unexpected(Error{"zstd decompress failed: " + std::string(why)});
}

}  // namespace

Error DecodeFailed(std::string_view why) {
  return Error{"protobuf decode failed: " + std::string(why)};
}

std::size_t ZstdFrame::size() const {
  std::size_t n = 0;
  for (const std::string& piece : pieces) n += piece.size();
  return n;
}

void ZstdFrame::CopyTo(char* out) const {
  for (const std::string& piece : pieces) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

std::string ZstdFrame::Joined() const {
  std::string out;
  out.resize_and_overwrite(size(), [&](char* data, std::size_t n) {
    CopyTo(data);
    return n;
  });
  return out;
}

Result<ZstdFrame> ZstdCompress(std::string_view bytes, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  // With the input declared stable zstd compresses it where it lies, one
  // contiguous history as in ZSTD_compress2, and the frame comes out the
  // same. A buffered stream would copy it through a window buffer and, once
  // that wraps, find other matches: a valid frame, but other bytes.
  rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1);
  if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), bytes.size());
  if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  ZstdFrame frame;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t next_size = std::min(kPieceSize, ZSTD_compressBound(bytes.size()));
  do {
    const std::size_t size = std::exchange(next_size, kPieceSize);
    std::string& piece = frame.pieces.emplace_back();
    piece.resize_and_overwrite(size, [&](char* data, std::size_t capacity) {
      ZSTD_outBuffer out{data, capacity, 0};
      rc = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
      return ZSTD_isError(rc) ? 0 : out.pos;
    });
    if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  } while (rc != 0);  // the bytes zstd still holds for the frame
  return frame;
}

Result<std::string> ZstdDecompressAll(std::string_view bytes) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // Non-zero until a frame is complete; stays non-zero for empty input.
  std::size_t pending = 1;
  const std::size_t chunk = ZSTD_DStreamOutSize();
  while (in.pos < in.size) {
    const std::size_t start = out.size();
    out.resize(start + chunk);
    ZSTD_outBuffer ob{out.data() + start, chunk, 0};
    pending = ZSTD_decompressStream(dctx.get(), &ob, &in);
    out.resize(start + ob.pos);
    if (ZSTD_isError(pending)) {
      return DecompressFailed(ZSTD_getErrorName(pending));
    }
    // The frame's last block may still sit in the context's window buffer.
    while (ob.pos == ob.size && pending != 0) {
      const std::size_t more = out.size();
      out.resize(more + chunk);
      ob = ZSTD_outBuffer{out.data() + more, chunk, 0};
      pending = ZSTD_decompressStream(dctx.get(), &ob, &in);
      out.resize(more + ob.pos);
      if (ZSTD_isError(pending)) {
        return DecompressFailed(ZSTD_getErrorName(pending));
      }
    }
  }
  if (pending != 0) return DecompressFailed("incomplete frame");
  return out;
}

Result<ZstdFrame> encode_envelope(const envelope::Envelope& envelope, const Limits& limits) {
  return ZstdCompress(envelope::SerializeEnvelope(envelope), limits.zstd_level);
}

Result<envelope::Envelope> decode_envelope(std::string_view bytes) {
  auto raw = ZstdDecompressAll(bytes);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto parsed = envelope::ParseEnvelope(*raw);
  if (!parsed) return std::unexpected(DecodeFailed(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace nimbet::codec

#include "codec/envelope_codec.h"

#include <zstd.h>

#include <memory>

namespace nimbet::codec {
namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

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

Result<std::string> ZstdCompress(std::string_view bytes, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  std::string out;
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  out.resize_and_overwrite(bound, [&](char* data, std::size_t capacity) {
    rc = ZSTD_compress2(cctx.get(), data, capacity, bytes.data(), bytes.size());
    return ZSTD_isError(rc) ? 0 : rc;
  });
  if (ZSTD_isError(rc)) return CompressFailed(ZSTD_getErrorName(rc));
  return out;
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

Result<std::string> encode_envelope(const envelope::Envelope& envelope, const Limits& limits) {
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

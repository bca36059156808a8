#include "codec/gzip.h"

#include <libdeflate.h>

#include <cstdint>

namespace nimbet::codec {
namespace {

// RFC 1952 section 2.3: ID1 ID2 CM FLG MTIME(4) XFL OS.
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr int kLevel = 6;

void PutLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void Gzip::Free::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

Gzip::Gzip() : compressor_(libdeflate_alloc_compressor(kLevel)) {}

Gzip::~Gzip() = default;

Result<std::string> Gzip::Compress(std::string_view bytes) {
  if (!compressor_) return Fail("gzip compress failed: out of memory");
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), bytes.size());
  std::string out(sizeof kHeader + bound + 8, '\0');
  std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
  const std::size_t written = libdeflate_deflate_compress(
      compressor_.get(), bytes.data(), bytes.size(), out.data() + sizeof kHeader, bound);
  // The bound guarantees room; zero output would mean the library broke it.
  if (written == 0) return Fail("gzip compress failed: no output");
  out.resize(sizeof kHeader + written);
  PutLe32(out, libdeflate_crc32(0, bytes.data(), bytes.size()));
  // ISIZE is the input length modulo 2^32.
  PutLe32(out, static_cast<std::uint32_t>(bytes.size()));
  return out;
}

Result<std::string> gzip(std::string_view bytes) { return Gzip().Compress(bytes); }

}  // namespace nimbet::codec

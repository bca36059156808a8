#include "protocol/hpack.h"

#include <nghttp2/nghttp2.h>

#include <new>

namespace nimbet {
namespace {

// Per-field overhead of a header list (RFC 7541, 4.1; RFC 9113, 6.5.2).
constexpr std::uint64_t kFieldOverhead = 32;

}  // namespace

void HpackDecoder::Deleter::operator()(nghttp2_hd_inflater* p) const { nghttp2_hd_inflate_del(p); }

HpackDecoder::HpackDecoder() {
  nghttp2_hd_inflater* p = nullptr;
  if (nghttp2_hd_inflate_new(&p) != 0) throw std::bad_alloc();
  inflater_.reset(p);
}

bool HpackDecoder::SetMaxTableSize(std::size_t octets) {
  if (failed_) return false;
  return nghttp2_hd_inflate_change_table_size(inflater_.get(), octets) == 0;
}

bool HpackDecoder::DecodeImpl(std::string_view block, std::uint64_t max_list_bytes, VisitFn fn,
                              void* ctx) {
  if (failed_) return false;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  std::uint64_t list_bytes = 0;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
    if (used < 0) {
      if (used == NGHTTP2_ERR_NOMEM) throw std::bad_alloc();
      failed_ = true;
      return false;
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // Invariant: list_bytes <= max_list_bytes, so the subtraction cannot wrap.
      const std::uint64_t field = std::uint64_t{nv.namelen} + nv.valuelen + kFieldOverhead;
      if (field > max_list_bytes - list_bytes) {
        failed_ = true;
        return false;
      }
      list_bytes += field;
      fn(ctx, std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
         std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_.get());
      return true;
    }
    // The whole block went in as final input, so a call that neither emits
    // nor finishes means the block ended inside a field; stopping here also
    // rules out a loop that makes no progress.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && (left == 0 || used == 0)) {
      failed_ = true;
      return false;
    }
  }
}

}  // namespace nimbet

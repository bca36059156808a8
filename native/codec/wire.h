// Proto3 wire primitives: varints, fixed-width values, keys and the reader
// cursor the message decoder walks.
//
// Pure functions over caller-owned memory, safe from any thread. Every Read*
// function leaves the cursor untouched when it fails, so a caller can report
// the fault at the position where it was found. Writers assume the caller
// sized the output beforehand (see message.h): they never check capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbet::proto {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The wire type's name as decode errors spell it ("Varint", "SixtyFourBit", ...).
std::string_view WireTypeName(WireType type);

// A read position inside one input buffer. Embedded messages do not get a
// narrower cursor: like the reference decoder, a field may be read past the
// end of its enclosing message, and the overrun is reported afterwards
// ("delimited length exceeded").
struct Reader {
  const std::uint8_t* pos;
  const std::uint8_t* end;

  explicit Reader(std::string_view bytes)
      : pos(reinterpret_cast<const std::uint8_t*>(bytes.data())), end(pos + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// Reads one varint of at most ten bytes. Returns false (cursor unchanged) when
// the input ends inside it or when the tenth byte still has its continuation
// bit set. Bits beyond the 64th are dropped, as the reference decoder does.
inline bool ReadVarint(Reader& r, std::uint64_t& value) {
  if (r.pos == r.end) return false;
  // One-byte fast path: tags and small lengths are almost always below 128.
  if (*r.pos < 0x80) {
    value = *r.pos++;
    return true;
  }
  const std::uint8_t* p = r.pos;
  std::uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == r.end) return false;
    const std::uint8_t byte = *p++;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      value = result;
      r.pos = p;
      return true;
    }
  }
  return false;
}

// Reads a little-endian fixed-width value; false (cursor unchanged) when fewer
// than sizeof(T) bytes remain.
template <class T>
inline bool ReadFixed(Reader& r, T& value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if (r.remaining() < sizeof(T)) return false;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits |= static_cast<std::uint64_t>(r.pos[i]) << (8 * i);
  if constexpr (sizeof(T) == 4) {
    const auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &narrow, 4);
  } else {
    std::memcpy(&value, &bits, 8);
  }
  r.pos += sizeof(T);
  return true;
}

// Number of bytes the varint encoding of `value` takes (1 to 10).
constexpr std::size_t VarintSize(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Size of the key of field `number` (its wire type does not change the size).
constexpr std::size_t KeySize(std::uint32_t number) {
  return VarintSize(static_cast<std::uint64_t>(number) << 3);
}

// The varint of a value of 128 or more; see WriteVarint.
inline void WriteLongVarint(std::uint8_t*& out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
}

// Always inlined: most keys and lengths are below 128 and take one store,
// where a call per varint cost as much as the store.
[[gnu::always_inline]] inline void WriteVarint(std::uint8_t*& out, std::uint64_t value) {
  if (value < 0x80) [[likely]] {
    *out++ = static_cast<std::uint8_t>(value);
    return;
  }
  WriteLongVarint(out, value);
}

// Inlined like WriteVarint: field numbers are mostly constants below 16.
[[gnu::always_inline]] inline void WriteKey(std::uint8_t*& out, std::uint32_t number,
                                           WireType type) {
  WriteVarint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint8_t>(type));
}

template <class T>
inline void WriteFixed(std::uint8_t*& out, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  std::uint64_t bits = 0;
  if constexpr (sizeof(T) == 4) {
    std::uint32_t narrow;
    std::memcpy(&narrow, &value, 4);
    bits = narrow;
  } else {
    std::memcpy(&bits, &value, 8);
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Runs of bytes this long or longer (captured bodies) are written with
// streaming stores, which go to memory around the cache. A serialization
// holding them runs to megabytes and is read once, later, by the compressor
// or the caller: an ordinary copy first fetched every destination line from
// memory only to evict it again, and bodies were the largest part of an
// envelope's cost besides compressing it.
inline constexpr std::size_t kStreamedBytes = 16 * 1024;

// Copies `n` bytes to `out` with streaming stores where the target has them,
// an ordinary copy otherwise. The bytes are visible to this thread at once
// and to others after the usual synchronisation (the final fence orders the
// streaming stores before it).
inline void StreamedCopy(std::uint8_t* out, const char* in, std::size_t n) {
#if defined(__SSE2__)
  while (n != 0 && (reinterpret_cast<std::uintptr_t>(out) & 15) != 0) {
    *out++ = static_cast<std::uint8_t>(*in++);
    --n;
  }
  for (; n >= 64; in += 64, out += 64, n -= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
  }
  _mm_sfence();
#endif
  if (n != 0) std::memcpy(out, in, n);
}

inline void WriteBytes(std::uint8_t*& out, std::string_view bytes) {
  if (bytes.size() >= kStreamedBytes) {
    StreamedCopy(out, bytes.data(), bytes.size());
  } else if (!bytes.empty()) {
    std::memcpy(out, bytes.data(), bytes.size());
  }
  out += bytes.size();
}

}  // namespace nimbet::proto

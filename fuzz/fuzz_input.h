// Helpers shared by the fuzz targets: reading a target's configuration (small
// limits, split points) from the front of the fuzz input, and failing loudly
// when an invariant breaks.
//
// Every target lays its input out as a fixed-size configuration prefix
// followed by the payload. A prefix of zero bytes means "defaults", so a seed
// made of 16 zero bytes and a test fixture exercises the fixture as the tests
// do, and the fuzzer mutates limits and payload alike.
//
// Single-threaded; used only by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Stops the run with a message when `cond` is false: libFuzzer and the replay
// driver both report an abort as a finding, with the input that caused it.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                        \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace nimbet::fuzz {

// The configuration prefix is always this long; shorter inputs are padded
// with zero bytes, so every input is valid.
inline constexpr std::size_t kConfigBytes = 16;

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : config_(data, size < kConfigBytes ? size : kConfigBytes),
        payload_(reinterpret_cast<const char*>(data) + config_.size(), size - config_.size()) {}

  std::string_view payload() const { return payload_; }

  // The next configuration byte (0 once the prefix is used up).
  std::uint8_t Byte() { return next_ < config_.size() ? config_[next_++] : 0; }
  // The next two configuration bytes as a little-endian number.
  std::uint16_t U16() {
    const std::uint16_t lo = Byte();
    return static_cast<std::uint16_t>(lo | (Byte() << 8));
  }
  // The next four configuration bytes as a little-endian number (the low
  // half read first).
  std::uint32_t U32() {
    const std::uint32_t lo = U16();
    return lo | (std::uint32_t{U16()} << 16);
  }
  // A limit: 0 keeps `fallback` (the default), any other value v means v - 1,
  // so the fuzzer reaches the tightest bound (0) as easily as any other.
  std::uint64_t Limit8(std::uint64_t fallback) {
    const std::uint8_t b = Byte();
    return b == 0 ? fallback : b - 1u;
  }
  std::uint64_t Limit16(std::uint64_t fallback) {
    const std::uint16_t v = U16();
    return v == 0 ? fallback : v - 1u;
  }

 private:
  std::basic_string_view<std::uint8_t> config_;
  std::string_view payload_;
  std::size_t next_ = 0;
};

// Split points for feeding `size` bytes in pieces, drawn from `seed` (taken
// from the input, so each input fixes its own splits). Seed 0 gives one piece
// per byte, the harshest split; otherwise pieces of 1 to 64 bytes.
inline std::vector<std::size_t> SplitPoints(std::size_t size, std::uint32_t seed) {
  std::vector<std::size_t> ends;
  std::uint32_t state = seed;
  std::size_t at = 0;
  while (at < size) {
    std::size_t piece = 1;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      piece = 1 + ((state >> 16) % 64);
    }
    at = at + piece < size ? at + piece : size;
    ends.push_back(at);
  }
  return ends;
}

}  // namespace nimbet::fuzz

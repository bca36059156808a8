// Integers written as text in protocol fields: HTTP/1 Content-Length and
// chunk sizes, HTTP/2 ":status" and "grpc-status". Pure, thread-safe.
//
// The grammar is the strict one those fields share: an optional "+" (or "-"
// for a signed target), then one or more digits of the base and nothing else.
// White space is not skipped (callers trim what their field allows); an empty
// text, a lone sign, any other character and a value outside the target's
// range are refused.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace nimbet {

// A value read by ParseIntegerText: its magnitude and sign.
struct IntegerText {
  std::uint64_t magnitude = 0;
  bool negative = false;
};

// Reads all of `text` in `base` (10, or 16 with digits a-f and A-F): an
// optional "+", or "-" when `allow_minus`, then digits. nullopt for anything
// else, or when the magnitude exceeds `max` (max + 1 when negative, so the
// two's complement minimum reads).
std::optional<IntegerText> ParseIntegerText(std::string_view text, unsigned base, bool allow_minus,
                                            std::uint64_t max);

// ParseIntegerText into T: "-" only for a signed T, bounded by T's range.
template <class T>
std::optional<T> ParseInteger(std::string_view text, unsigned base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);
  const auto v = ParseIntegerText(text, base, std::is_signed_v<T>,
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  if (!v) return std::nullopt;
  if (!v->negative) return static_cast<T>(v->magnitude);
  // magnitude - 1 fits T even for T's minimum, so nothing here overflows.
  return static_cast<T>(-static_cast<std::int64_t>(v->magnitude - 1) - 1);
}

}  // namespace nimbet

// Base64 encoding and decoding (RFC 4648 section 4): the standard alphabet with "+" and
// "/", padded with "=" to a multiple of four characters.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbet {

// Length of the encoding of `n` bytes: 4 * ceil(n / 3).
constexpr std::size_t Base64Length(std::size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

// Appends the encoding of `bytes` to `out`. Never fails.
void AppendBase64(std::string& out, std::string_view bytes);

inline std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

// The bytes `text` encodes, or nullopt when it is not Base64: a character
// outside the alphabet, a length that is not a multiple of four, padding
// anywhere but in the last one or two places, or padded bits that are not
// zero (so each byte string has exactly one accepted encoding).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace nimbet

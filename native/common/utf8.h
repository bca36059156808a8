// UTF-8 validation and lossy decoding of byte strings.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbet {

// Length of the valid UTF-8 sequence starting at bytes[0], or 0 when the bytes
// there do not start a well-formed sequence (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF). `bytes` must not be empty.
std::size_t Utf8SequenceLength(std::string_view bytes);

// True when the whole byte string is well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// Appends `bytes` to `out` as UTF-8, replacing each maximal ill-formed
// subpart with U+FFFD (the substitution Python's errors="replace" makes).
void AppendUtf8Lossy(std::string& out, std::string_view bytes);

inline std::string Utf8Lossy(std::string_view bytes) {
  std::string out;
  AppendUtf8Lossy(out, bytes);
  return out;
}

}  // namespace nimbet

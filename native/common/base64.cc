/*
 * Encodes bytes as padded Base64 onto the end of a string and decodes Base64 text strictly.
 * AppendBase64 sizes the output once with Base64Length, writes four characters per three-byte
 * group, then finishes a one- or two-byte tail with "=". DecodeBase64 packs each four-character
 * group into 24 bits, takes the digit count of the last group from its padding, and refuses padded
 * bits that are not zero.
 */
#include "common/base64.h"

#include <cstdint>

namespace nimbet {

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Sized once, so the writes below go through a raw pointer; 5 bytes grow `out` by 8 characters.
  out.resize(start + Base64Length(bytes.size()));
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n == 0) return;
  // One leftover byte gives two characters and "==", two give three characters and "=".
  const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

namespace {

// The six-bit value of an alphabet character; -1 for any other byte.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // An "=" anywhere else reaches Base64Value, which returns -1, so the text is refused.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padded places are read as zero digits.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < digits) {
        d = Base64Value(static_cast<unsigned char>(text[i + k]));
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (digits == 2) {
      // "QQ==" decodes to "A"; "QR==" sets a low bit and is refused.
      if ((v & 0xFFFF) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (digits == 3) {
      if ((v & 0xFF) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace nimbet

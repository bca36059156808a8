#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace nimbet {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Valid range of the second byte for a given lead byte (Unicode Table 3-7);
// the remaining continuation bytes are always 0x80..0xBF.
struct LeadInfo {
  std::size_t length;
  unsigned char lo, hi;
};

LeadInfo InfoFor(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Number of bytes of the longest prefix at `bytes` that could start a valid
// sequence (at least 1): the "maximal subpart" to replace when it is invalid.
std::size_t MaximalSubpart(std::string_view bytes) {
  const LeadInfo info = InfoFor(static_cast<unsigned char>(bytes[0]));
  if (info.length <= 1) return 1;
  std::size_t n = 1;
  while (n < info.length && n < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[n]);
    const unsigned char lo = n == 1 ? info.lo : 0x80;
    const unsigned char hi = n == 1 ? info.hi : 0xBF;
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
}

// Length of the leading run of ASCII bytes. Text is mostly ASCII, and long
// (request and response bodies): 32 bytes per step with one test of four
// words ORed together, then eight at a time, then bytewise.
std::size_t AsciiPrefixLength(std::string_view bytes) {
  std::size_t i = 0;
  while (i + 32 <= bytes.size()) {
    std::uint64_t words[4];
    std::memcpy(words, bytes.data() + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
    i += 32;
  }
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view bytes) {
  const LeadInfo info = InfoFor(static_cast<unsigned char>(bytes[0]));
  if (info.length == 0) return 0;
  if (info.length == 1) return 1;
  if (MaximalSubpart(bytes) != info.length) return 0;
  return info.length;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += AsciiPrefixLength(bytes.substr(i));
    if (i >= bytes.size()) break;
    const std::size_t n = Utf8SequenceLength(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendUtf8Lossy(std::string& out, std::string_view bytes) {
  // Protocol text is nearly always ASCII: one scan, one append.
  std::size_t i = AsciiPrefixLength(bytes);
  if (i == bytes.size()) {
    out.append(bytes);
    return;
  }
  out.reserve(out.size() + bytes.size());
  std::size_t run = 0;  // start of the current run of valid bytes
  while (i < bytes.size()) {
    const std::size_t n = Utf8SequenceLength(bytes.substr(i));
    if (n != 0) {
      i += n;
      i += AsciiPrefixLength(bytes.substr(i));
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += MaximalSubpart(bytes.substr(i));
    run = i;
  }
  out.append(bytes.substr(run));
}

}  // namespace nimbet

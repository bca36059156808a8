#include "pii/hand_match.h"

#include <array>
#include <cstring>

#include "common/ascii.h"

namespace nimbet::pii {
namespace {

constexpr bool IsHostChar(char c) { return IsAsciiHexDigit(c) || c == ':' || c == '.'; }

// [A-Z0-9] as a table: in a run of groups letters and digits alternate
// unpredictably, which two range tests would branch on.
constexpr std::array<bool, 256> kIbanChars = [] {
  std::array<bool, 256> chars{};
  for (int c = 0; c < 256; ++c) {
    chars[c] = IsAsciiUpper(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c));
  }
  return chars;
}();

bool IsIbanChar(char c) { return kIbanChars[static_cast<unsigned char>(c)]; }

// The boundary next to an ASCII word character of a match, decided from the
// byte on the other side when that byte is ASCII.
enum class Boundary { kYes, kNo, kUnknown };
Boundary BoundaryAt(std::string_view text, std::size_t neighbour) {
  if (neighbour >= text.size()) return Boundary::kYes;
  const char c = text[neighbour];
  if (!IsAscii(c)) return Boundary::kUnknown;
  return IsAsciiWordChar(c) ? Boundary::kNo : Boundary::kYes;
}

// The print-format IBAN starting at `s`, which holds [A-Z]{2}[0-9]{2},
// assuming the boundary before it.
HandFound IbanPrintAt(std::string_view text, std::size_t s) {
  // The runs of [A-Z0-9] after single spaces: groups of exactly four may
  // follow one another; any other run can only be the last. A run of five
  // or more stands for "longer than four".
  constexpr int kMaxRuns = 8;  // seven groups and the last run
  std::size_t ends[kMaxRuns];
  std::size_t lengths[kMaxRuns];
  int runs = 0;
  std::size_t p = s + 4;
  while (runs < kMaxRuns && p < text.size() && text[p] == ' ') {
    std::size_t q = p + 1;
    while (q < text.size() && q - p <= 5 && IsIbanChar(text[q])) ++q;
    if (q == p + 1) break;
    lengths[runs] = q - p - 1;
    ends[runs] = q;
    ++runs;
    if (q - p - 1 != 4) break;
    p = q;
  }
  // (?: [A-Z0-9]{4}){1,7} is greedy: the most groups first, then fewer. With
  // k groups, run k is the last one: one to four characters and a boundary.
  // A run longer than four has no boundary after its fourth character.
  int groups = 0;
  while (groups < runs && groups < 7 && lengths[groups] == 4) ++groups;
  for (int k = groups; k >= 1; --k) {
    if (k >= runs || lengths[k] > 4) continue;
    switch (BoundaryAt(text, ends[k])) {
      case Boundary::kYes:
        return {HandFound::kMatch, s, ends[k]};
      case Boundary::kUnknown:
        return {HandFound::kUndecided, s};
      case Boundary::kNo:
        break;
    }
  }
  return {};
}

}  // namespace

HandFound FindBracketedHost(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const void* open = std::memchr(text.data() + i, '[', n - i);
    if (open == nullptr) return {};
    const std::size_t s = static_cast<std::size_t>(static_cast<const char*>(open) - text.data());
    // The class holds no bracket, so the run after "[" is the only way to
    // "]": the match is the whole run when it holds a colon and "]" ends it.
    std::size_t j = s + 1;
    bool colon = false;
    while (j < n && IsHostChar(text[j])) {
      colon |= text[j] == ':';
      ++j;
    }
    if (colon && j < n && text[j] == ']') return {HandFound::kMatch, s, j + 1};
    // No "[" inside the run: the next candidate lies after it.
    i = j;
  }
  return {};
}

HandFound FindIbanPrint(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  // The shortest match: "AB12 CDEF G".
  for (std::size_t s = from; s + 11 <= n; ++s) {
    if (!IsAsciiUpper(text[s]) || !IsAsciiUpper(text[s + 1]) || !IsAsciiDigit(text[s + 2]) ||
        !IsAsciiDigit(text[s + 3])) {
      continue;
    }
    const Boundary before = s == 0 ? Boundary::kYes : BoundaryAt(text, s - 1);
    if (before == Boundary::kNo) continue;
    const HandFound found = IbanPrintAt(text, s);
    if (found.outcome == HandFound::kNone) continue;
    if (before == Boundary::kUnknown) return {HandFound::kUndecided, s};
    return found;
  }
  return {};
}

HandFound FindPemWithoutEnd(std::string_view text, std::size_t from) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kLabelEnd = "PRIVATE KEY";
  constexpr std::string_view kDashes = "-----";
  const std::size_t n = text.size();
  std::size_t i = from;
  while (true) {
    const std::size_t s = text.find(kBegin, i);
    if (s == std::string_view::npos) return {};
    i = s + 1;
    // [A-Z ]* then "PRIVATE KEY-----": the label run ends right before the
    // dashes (which it cannot hold), so it must end with "PRIVATE KEY".
    const std::size_t label = s + kBegin.size();
    std::size_t j = label;
    while (j < n && (IsAsciiUpper(text[j]) || text[j] == ' ')) ++j;
    if (j - label < kLabelEnd.size() || text.substr(j - kLabelEnd.size(), kLabelEnd.size()) != kLabelEnd ||
        text.substr(j, kDashes.size()) != kDashes) {
      continue;
    }
    // (?:[^"-]|-{1,4}[^"-])*: any character but a quote or a dash, or one
    // to four dashes and such a character; it stops before a quote, before
    // five or more dashes, and before dashes followed by a quote or the end.
    // A non-ASCII byte is left to the regex: it reads characters, and a byte
    // that starts no valid one matches nothing there.
    std::size_t e = j + kDashes.size();
    while (e < n) {
      const char c = text[e];
      if (!IsAscii(c)) return {HandFound::kUndecided, s};
      if (c == '"') break;
      if (c != '-') {
        ++e;
        continue;
      }
      std::size_t d = e;
      while (d < n && text[d] == '-') ++d;
      if (d - e > 4 || d == n || text[d] == '"') break;
      if (!IsAscii(text[d])) return {HandFound::kUndecided, s};
      e = d + 1;
    }
    return {HandFound::kMatch, s, e};
  }
}

}  // namespace nimbet::pii

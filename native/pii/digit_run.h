// Hand-written matching for the rows that find runs of digits with optional
// single separators between them (card numbers, routing numbers).
//
// A row of the shape \b[0-9](?:[S]?[0-9]){m,n}\b (S a class of ASCII
// characters that are not word characters) or \b[0-9]{n}\b matches, from a
// given start, exactly what a backtracking engine finds: each repetition is
// forced (a separator must be followed by a digit, and separators are not
// digits), so the only choice is how many repetitions to take, the most that
// is followed by a word boundary. That is one walk over at most 2n+1 bytes
// per start, where an RE2 search per start costs far more in a long run of
// rejected look-alikes such as "1 1 1 ...".
//
// The boundaries are Unicode-aware in the table; this matcher decides them
// only next to ASCII bytes and otherwise answers kUndecided, so the caller
// asks the row's regular expression for that start.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbet::pii {

struct DigitRunShape {
  std::bitset<128> separators;  // ASCII bytes allowed between two digits
  std::size_t min_repeats = 0;  // repetitions after the first digit
  std::size_t max_repeats = 0;
  // Per byte: kOther, kDigit, kSeparator, kNonAscii (filled by the parser).
  enum ByteClass : std::uint8_t { kOther, kDigit, kSeparator, kNonAscii };
  std::array<ByteClass, 256> classes{};
};

// The shape of `pattern` when it is one of the two forms above, else nullopt.
std::optional<DigitRunShape> ParseDigitRunShape(std::string_view pattern);

struct DigitRunMatch {
  enum Outcome { kMatch, kNoMatch, kUndecided } outcome = kNoMatch;
  std::size_t end = 0;  // one past the match, for kMatch
};

// Where the digits of a match end: digit i of the match is the byte before
// end[i]; a separator follows it inside the match exactly when
// end[i + 1] - end[i] == 2.
struct DigitRunDigits {
  static constexpr std::size_t kMax = 64;
  std::size_t count = 0;
  std::size_t end[kMax];
};

// The match of the row that starts exactly at `start`; with `digits`, a
// match also reports its digits there.
DigitRunMatch MatchDigitRunAt(const DigitRunShape& shape, std::string_view text, std::size_t start,
                              DigitRunDigits* digits = nullptr);

}  // namespace nimbet::pii

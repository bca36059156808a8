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

// The first ASCII digit at or after `pos`, or text.size() when none is left.
// Sixteen bytes at a time where SSE2 is available: the digit rows look for
// digits in text that mostly holds none.
std::size_t NextDigit(std::string_view text, std::size_t pos);

// The shape of `pattern` when it is one of the two forms above, else nullopt.
std::optional<DigitRunShape> ParseDigitRunShape(std::string_view pattern);

struct DigitRunMatch {
  enum Outcome { kMatch, kNoMatch, kUndecided } outcome = kNoMatch;
  std::size_t end = 0;  // one past the match, for kMatch
};

// The match of the row that starts exactly at `start`.
DigitRunMatch MatchDigitRunAt(const DigitRunShape& shape, std::string_view text,
                              std::size_t start);

// MatchDigitRunAt for starts in increasing order over one text, in constant
// time per start: the chain of digits joined by single separators around the
// starts is walked once, not once per start, and Luhn sums of its digits are
// kept as it goes, so a card check of a match is constant time too. In a run
// of rejected look-alikes every start lies in one long chain.
class DigitRunScanner {
 public:
  DigitRunScanner(const DigitRunShape& shape, std::string_view text);

  // MatchDigitRunAt(shape, text, start); `start` must be larger than in the
  // previous call.
  DigitRunMatch MatchAt(std::size_t start);

  // About the last kMatch: its number of digits; whether its first j digits
  // pass the Luhn check (every second digit doubled counting from the
  // j-th); whether a separator of the match follows its j-th digit; the end
  // of its j-th digit (1 <= j <= digits()).
  std::size_t digits() const { return match_digits_; }
  bool Luhn(std::size_t j) const {
    const std::size_t last = match_first_ + j - 1;
    // The last digit is not doubled, the one before it is, and so on: the
    // doubled indices have the other parity than `last`.
    const int p = last % 2 == 0 ? 1 : 0;
    return At(last).after[p] == At(match_first_).before[p];
  }
  bool SeparatorAfter(std::size_t j) const {
    return j < match_digits_ && At(match_first_ + j).end - At(match_first_ + j - 1).end == 2;
  }
  std::size_t DigitEnd(std::size_t j) const { return At(match_first_ + j - 1).end; }

 private:
  struct Digit {
    std::size_t end;         // one past the digit
    std::uint8_t before[2];  // Luhn sums mod 10 of the chain's digits before it
    std::uint8_t after[2];   // ... and with it (p = 0 doubles even indices)
  };
  static constexpr std::size_t kRing = 128;  // digits kept; > 2 x max_repeats + 2
  const Digit& At(std::size_t index) const { return ring_[index % kRing]; }
  // Starts a chain at the digit at `start`.
  void Begin(std::size_t start);
  // Walks one more digit of the chain; false once the chain has ended.
  bool Extend();

  const DigitRunShape& shape_;
  std::string_view text_;
  Digit ring_[kRing];
  bool active_ = false;   // a chain was begun
  bool ended_ = false;    // no digit follows the last walked one
  std::size_t walked_ = 0;   // digits of the chain walked so far
  std::size_t cursor_ = 0;   // index of the digit of the last start
  std::size_t match_first_ = 0;
  std::size_t match_digits_ = 0;
};

}  // namespace nimbet::pii

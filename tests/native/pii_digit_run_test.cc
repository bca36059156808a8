#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "pii/digit_run.h"
#include "pii/engine.h"
#include "pii/patterns.h"

namespace nimbet::pii {
namespace {

TEST(PiiDigitRun, ShapesOfTheCardAndRoutingRows) {
  int parsed = 0;
  for (const PatternSpec& row : PATTERN_TABLE) {
    if (ParseDigitRunShape(row.pattern)) ++parsed;
  }
  // The card, routing and national phone rows: without the hand matcher the
  // long runs of rejected look-alikes fall back to one regex search per start.
  EXPECT_EQ(parsed, 3);

  const auto card = ParseDigitRunShape(R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->min_repeats, 12u);
  EXPECT_EQ(card->max_repeats, 18u);
  EXPECT_TRUE(card->separators.test(' ') && card->separators.test('-'));
  EXPECT_EQ(card->separators.count(), 2u);
  const auto routing = ParseDigitRunShape(R"(\b[0-9]{9}\b)");
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->min_repeats, 8u);
  EXPECT_EQ(routing->max_repeats, 8u);
  EXPECT_TRUE(routing->separators.none());

  // Anything else is left to the regex.
  for (std::string_view other :
       {R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)", R"(\b[0-9](?:[a-]?[0-9]){2,3}\b)",
        R"(\b[0-9](?:[ -]?[0-9]){3,2}\b)", R"(\b[0-9](?:[ -]?[0-9]){2,3})",
        R"([0-9](?:[ -]?[0-9]){2,3}\b)", R"(\b[0-9](?:[.-x]?[0-9]){2,3}\b)",
        R"(\b[0-9](?:[ -]?[0-9]){2,3}\bx)", R"(\b[0-9]{0}\b)", R"(\b[0-9]{9,}\b)",
        R"(\b[0-9](?:[\s]?[0-9]){2,3}\b)"}) {
    EXPECT_FALSE(ParseDigitRunShape(other)) << other;
  }
}

// The hand matcher against RE2 running the same pattern anchored at every
// start, on random text from digits, separators and ASCII word and non-word
// characters (the cases it decides by itself). Non-ASCII neighbours must come
// back undecided.
TEST(PiiDigitRun, MatchesTheRegexAtEveryStart) {
  // RE2's \b is ASCII-only, which agrees with the Unicode one wherever the
  // neighbours are ASCII.
  const std::string_view rows[] = {
      R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)",
      R"(\b[0-9]{9}\b)",
      R"(\b[0-9](?:[ .]?[0-9]){0,3}\b)",
  };
  const std::string_view alphabet[] = {"1", "4", "0", "9", " ", "  ", "-", "--", ".", "a", "_",
                                       "12345", "\xC3\xA9", "\xE2\x80\x94"};
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 60);
  int decided = 0;
  int undecided = 0;
  for (std::string_view pattern : rows) {
    const auto shape = ParseDigitRunShape(pattern);
    ASSERT_TRUE(shape) << pattern;
    const RE2 re(std::string{pattern});
    ASSERT_TRUE(re.ok());
    for (int round = 0; round < 2000; ++round) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
      for (std::size_t start = 0; start <= text.size(); ++start) {
        const DigitRunMatch m = MatchDigitRunAt(*shape, text, start);
        re2::StringPiece whole(text), found;
        const bool matched =
            re.Match(whole, start, text.size(), RE2::ANCHOR_START, &found, 1);
        if (m.outcome == DigitRunMatch::kUndecided) {
          // Only a non-ASCII neighbour leaves a start undecided.
          EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
              << text;
          ++undecided;
          continue;
        }
        ++decided;
        ASSERT_EQ(m.outcome == DigitRunMatch::kMatch, matched)
            << pattern << " at " << start << " in \"" << text << "\"";
        if (matched) {
          EXPECT_EQ(m.end, static_cast<std::size_t>(found.data() - text.data()) + found.size())
              << pattern << " at " << start << " in \"" << text << "\"";
        }
      }
    }
  }
  // Both paths were exercised.
  EXPECT_GT(decided, 10000);
  EXPECT_GT(undecided, 100);
}

// The scanner keeps the chain between starts; visited in increasing order
// (every start, or random gaps as after findings), it must answer like the
// matcher at each start, and its Luhn sums must agree with luhn_valid on
// every prefix of a match.
TEST(PiiDigitRun, ScannerAgreesWithTheMatcherAndLuhn) {
  const auto card = ParseDigitRunShape(R"(\b[0-9](?:[ -]?[0-9]){12,18}\b)");
  const auto routing = ParseDigitRunShape(R"(\b[0-9]{9}\b)");
  ASSERT_TRUE(card && routing);
  const std::string_view alphabet[] = {"1", "4", "0", "9", "7", "3", "1 ", "4-", " ", "-", "--",
                                       "a", "_", "4111", "\xC3\xA9", "\xC2\xA0"};
  std::mt19937 rng(29);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 200);
  std::uniform_int_distribution<int> gap(1, 6);
  int luhn_checked = 0;
  for (const DigitRunShape* shape : {&*card, &*routing}) {
    for (int round = 0; round < 1500; ++round) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
      DigitRunScanner scanner(*shape, text);
      const bool every = round % 2 == 0;
      for (std::size_t start = 0; start < text.size(); start += every ? 1 : gap(rng)) {
        const DigitRunMatch want = MatchDigitRunAt(*shape, text, start);
        const DigitRunMatch got = scanner.MatchAt(start);
        ASSERT_EQ(got.outcome, want.outcome) << start << " in \"" << text << "\"";
        if (got.outcome != DigitRunMatch::kMatch) continue;
        ASSERT_EQ(got.end, want.end) << start << " in \"" << text << "\"";
        std::size_t digits = 0;
        for (std::size_t i = start; i < got.end; ++i) digits += text[i] >= '0' && text[i] <= '9';
        ASSERT_EQ(scanner.digits(), digits);
        for (std::size_t j = 1; j <= digits; ++j) {
          const std::size_t end = scanner.DigitEnd(j);
          const std::string_view prefix(text.data() + start, end - start);
          // luhn_valid also wants 13 to 19 digits; compare the sums alone on
          // a copy padded to 13 digits with leading zeros (which add nothing).
          const std::string padded = std::string(j < 13 ? 13 - j : 0, '0') + std::string(prefix);
          if (j <= 19) {
            EXPECT_EQ(scanner.Luhn(j), luhn_valid(padded)) << prefix;
            ++luhn_checked;
          }
          const bool separator = j < digits && (text[end] == ' ' || text[end] == '-');
          EXPECT_EQ(scanner.SeparatorAfter(j), separator) << prefix;
        }
      }
    }
  }
  EXPECT_GT(luhn_checked, 2000);
}

}  // namespace
}  // namespace nimbet::pii

namespace nimbet::pii {
namespace {

// The vector search must find the same digit as a byte loop from every
// position, whatever the alignment, next to the bytes just below "0" and
// above "9" and to bytes with the high bit set.
TEST(PiiDigitRun, NextDigitFindsTheFirstDigitFromEveryPosition) {
  std::mt19937 rng(29);
  const std::string alphabet = std::string("0159/:aZ ") + "\x80\xB0\xFF";
  for (int round = 0; round < 200; ++round) {
    std::string text(std::uniform_int_distribution<int>(0, 70)(rng), 'x');
    for (char& c : text) {
      if (rng() % 5 == 0) c = alphabet[rng() % alphabet.size()];
    }
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      std::size_t want = pos;
      while (want < text.size() && !(text[want] >= '0' && text[want] <= '9')) ++want;
      ASSERT_EQ(NextDigit(text, pos), want) << text << " from " << pos;
    }
  }
}

}  // namespace
}  // namespace nimbet::pii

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
  // The card and the routing rows: without the hand matcher the long runs of
  // rejected look-alikes fall back to one regex search per start.
  EXPECT_EQ(parsed, 2);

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

}  // namespace
}  // namespace nimbet::pii

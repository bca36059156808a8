#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pii/engine.h"
#include "pii/hand_match.h"
#include "pii/patterns.h"

namespace nimbet::pii {
namespace {

bool HasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string RandomText(std::mt19937& rng, const std::vector<std::string_view>& alphabet,
                       int max_pieces) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, max_pieces);
  std::string text;
  for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
  return text;
}

struct HandRow {
  HandFinder finder;
  std::vector<std::string_view> alphabet;
};

// Each finder against RE2 running its row's pattern unanchored from every
// position, on random text from the characters that make the row match,
// fail and restart, with non-ASCII neighbours. RE2's \b is ASCII-only, which
// agrees with the table's Unicode one wherever the finder decides by itself;
// a start it leaves undecided must have a non-ASCII byte around, and no
// match may begin before it.
TEST(PiiHandMatch, FindersMatchTheRegexFromEveryPosition) {
  const HandRow rows[] = {
      {FindBracketedHost,
       {"[", "]", ":", "::", "1", "fe80", "F", ".", "x", "g", " ", "/", "[::1]", "\xC3\xA9"}},
      {FindIbanPrint,
       {"DE89", "GB82", "3704", "0044", "WEST", "00", "1", "12", "AB", "A", " ", " ", "  ", "a",
        "_", "-", "12345", "\xC3\xA9", "\xE2\x80\x94"}},
      {FindPemWithoutEnd,
       {"-----BEGIN ", "-----BEGIN PRIVATE KEY-----", "PRIVATE KEY", "RSA ", "-----", "-",
        "--", "----", "\"", "\n", "MIIB", " ", "x", "PRIVATE KEY-----", "\xC3\xA9"}},
  };
  std::mt19937 rng(20261213);
  int decided = 0;
  int matched = 0;
  int undecided = 0;
  for (const HandRow& row : rows) {
    const PatternSpec* row_def = nullptr;
    for (const PatternSpec& candidate : PATTERN_TABLE) {
      if (candidate.hand == row.finder) row_def = &candidate;
    }
    ASSERT_NE(row_def, nullptr);
    const RE2 re(std::string(row_def->pattern));
    ASSERT_TRUE(re.ok()) << row_def->pattern;
    for (int round = 0; round < 2000; ++round) {
      const std::string text = RandomText(rng, row.alphabet, 40);
      for (std::size_t from = 0; from <= text.size(); ++from) {
        const HandFound got = row.finder(text, from);
        re2::StringPiece whole(text), found;
        const bool hit = re.Match(whole, from, text.size(), RE2::UNANCHORED, &found, 1);
        const std::size_t start = hit ? static_cast<std::size_t>(found.data() - text.data()) : 0;
        if (got.outcome == HandFound::kUndecided) {
          ++undecided;
          ASSERT_TRUE(HasNonAscii(text)) << row_def->pattern << " from " << from << " in " << text;
          ASSERT_GE(got.start, from);
          if (hit) {
            ASSERT_GE(start, got.start) << row_def->pattern << " in " << text;
          }
          continue;
        }
        ++decided;
        ASSERT_EQ(got.outcome == HandFound::kMatch, hit)
            << row_def->pattern << " from " << from << " in \"" << text << "\"";
        if (!hit) continue;
        ++matched;
        EXPECT_EQ(got.start, start) << row_def->pattern << " from " << from << " in " << text;
        EXPECT_EQ(got.end, start + found.size())
            << row_def->pattern << " from " << from << " in " << text;
      }
    }
  }
  EXPECT_GT(decided, 50000);
  EXPECT_GT(matched, 5000);
  EXPECT_GT(undecided, 1000);
}

// The allocation-free print-format check against its definition: the text
// without spaces, 15 to 34 characters, passing iban_valid.
TEST(PiiHandMatch, IbanPrintCheckIsIbanValidWithoutSpaces) {
  const std::vector<std::string_view> alphabet = {
      "DE89", "3704", "0044", "0532", "0130", "00", "GB82", "WEST", "1234", "5698", "7654",
      "32",   " ",    "  ",   "A",    "9",    "a",  "-",    "DE89 3704 0044 0532 0130 00"};
  std::mt19937 rng(97);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomText(rng, alphabet, 12);
    std::string compact;
    for (char c : text) {
      if (c != ' ') compact.push_back(c);
    }
    const bool want = compact.size() >= 15 && compact.size() <= 34 && iban_valid(compact);
    ASSERT_EQ(iban_print_valid(text), want) << text;
    accepted += want;
  }
  EXPECT_GT(accepted, 20);
  EXPECT_TRUE(iban_print_valid("DE89 3704 0044 0532 0130 00"));
  EXPECT_TRUE(iban_print_valid("GB82 WEST 1234 5698 7654 32"));
}

// Through the engine: the fast scan (with the finders) and the literal
// algorithm agree on runs of the three shapes with non-ASCII neighbours,
// and on the adversarial runs of the benchmark.
TEST(PiiHandMatch, FastScanWithFindersMatchesTheLiteralAlgorithm) {
  auto built = engine_for({});
  ASSERT_TRUE(built);
  const PiiEngine& engine = **built;
  auto mask = [&engine](std::string_view text, PiiEngine::Scan scan) {
    return engine.mask_text(text, scan).value_or("<absent>");
  };
  const std::vector<std::string_view> alphabets[] = {
      {"[", "]", "::", ":", "1", "fe80", "x", "(", ")", " ", "http://", "\xC3\xA9", "\xD9\xA3"},
      {"DE89", "GB82", "3704", "0044", "0532", "0130", "00", "WEST", "1234", "5698", "7654", "32",
       " ", " ", "\xC3\xA9", "\xC2\xA0", "_", "a", "."},
      {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "-----BEGIN RSA ", "\n",
       "MIIB", "-", "----", "\"", "\xC3\xA9", "x"},
  };
  std::mt19937 rng(131);
  for (const auto& alphabet : alphabets) {
    for (int round = 0; round < 2000; ++round) {
      const std::string text = RandomText(rng, alphabet, 60);
      ASSERT_EQ(mask(text, PiiEngine::Scan::kFast), mask(text, PiiEngine::Scan::kLiteral))
          << "input: " << text;
    }
  }
  for (std::string_view unit : {"x[::1]", "DE89 3704 ", "-----BEGIN PRIVATE KEY-----\nMIIB",
                                "[::1]", "DE89 3704 0044 0532 0130 00 "}) {
    std::string text;
    while (text.size() < 3000) text += unit;
    EXPECT_EQ(mask(text, PiiEngine::Scan::kFast), mask(text, PiiEngine::Scan::kLiteral)) << unit;
  }
}

}  // namespace
}  // namespace nimbet::pii

// Stress of the process-wide PII engine cache and of shared engines: many
// threads ask for engines of overlapping category sets (first uses racing)
// and mask with them at once. Run it under ThreadSanitizer with
// `scripts/sanitize.sh --thread`; in the ordinary build it checks that the
// results match a single thread's.
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pii/engine.h"
#include "pii/patterns.h"

namespace nimbet::pii {
namespace {

constexpr std::string_view kText =
    "mail jane.doe@example.com, call +1 415 555 0100, card 4111 1111 1111 1111, ssn 123-45-6789, "
    "ip 192.168.10.20 and 2001:db8::1, routing 021000021, iban GB82WEST12345698765432, key "
    "sk-abcdefghijklmnopqrstuvwxyz, Bearer abcdefghijklmnopqrstuvwx";

std::vector<std::string> Subset(unsigned mask) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (mask & (1u << i)) names.emplace_back(kCategories[i]);
  }
  return names;
}

TEST(PiiCacheStress, ConcurrentFirstUsesAndMaskingMatchOneThread) {
  constexpr unsigned kMasks = 12;  // overlapping subsets, most not yet cached
  std::array<std::optional<std::string>, kMasks> expected;
  for (unsigned m = 0; m < kMasks; ++m) {
    auto fresh = PiiEngine::New(Subset(m * 11 % 256));
    ASSERT_TRUE(fresh.has_value());
    expected[m] = fresh->mask_text(kText);
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const unsigned m = static_cast<unsigned>(t + r) % kMasks;
        auto engine = engine_for(Subset(m * 11 % 256));
        if (!engine || (*engine)->mask_text(kText) != expected[m]) ++mismatches;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // One engine per distinct key, however many threads raced for it.
  std::array<const PiiEngine*, kMasks> seen{};
  for (unsigned m = 0; m < kMasks; ++m) {
    seen[m] = engine_for(Subset(m * 11 % 256))->get();
    EXPECT_EQ(seen[m], engine_for(Subset(m * 11 % 256))->get());
  }
}

}  // namespace
}  // namespace nimbet::pii

#include "common/utf8.h"

#include <gtest/gtest.h>

namespace nimbet {
namespace {

TEST(Utf8, LossyMatchesPythonReplace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Lossy(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

// ASCII runs are skipped 32 and eight bytes at a time; an ill-formed or
// multi-byte sequence must be handled at every offset after such a run.
TEST(Utf8, LongAsciiRunsAroundSequences) {
  const std::string run(101, 'a');
  for (std::size_t at = 0; at <= run.size(); ++at) {
    const std::string head = run.substr(0, at), tail = run.substr(at);
    EXPECT_EQ(Utf8Lossy(head + "\xFF" + tail), head + "\xEF\xBF\xBD" + tail) << at;
    EXPECT_FALSE(IsValidUtf8(head + "\xFF" + tail)) << at;
    EXPECT_EQ(Utf8Lossy(head + "\xC3\xA9" + tail), head + "\xC3\xA9" + tail) << at;
    EXPECT_TRUE(IsValidUtf8(head + "\xC3\xA9" + tail)) << at;
    EXPECT_EQ(Utf8Lossy(head + "\xE2\x82"), head + "\xEF\xBF\xBD") << at;
  }
}

}  // namespace
}  // namespace nimbet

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

}  // namespace
}  // namespace nimbet

#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbet {
namespace {

// The text test reads whole words and then a tail: a high byte must be seen
// wherever it stands, first or last of a word or in the tail, and at every
// length around the word size.
TEST(Ascii, TextWithOneHighByteAnywhereIsNotAscii) {
  for (std::size_t n = 0; n <= 25; ++n) {
    std::string text(n, 'a');
    EXPECT_TRUE(IsAscii(std::string_view(text))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (const char high : {'\x80', '\xFF'}) {
        text[at] = high;
        EXPECT_FALSE(IsAscii(std::string_view(text))) << n << " at " << at;
        text[at] = '\x7F';
        EXPECT_TRUE(IsAscii(std::string_view(text))) << n << " at " << at;
        text[at] = 'a';
      }
    }
  }
  // A view into a longer text reads only its own bytes.
  const std::string around = "\x80" "abcdefghijklmnop" "\x80";
  EXPECT_TRUE(IsAscii(std::string_view(around).substr(1, 16)));
}

}  // namespace
}  // namespace nimbet

#include "common/integer_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbet {
namespace {

// One row per text: what each target reads from it (nullopt: refused).
struct Row {
  std::string_view text;
  std::optional<std::uint64_t> u64;  // base 10, Content-Length
  std::optional<std::uint64_t> hex;  // base 16, chunk sizes
  std::optional<std::uint16_t> u16;  // :status
  std::optional<std::int32_t> i32;   // grpc-status
};

constexpr std::uint64_t kU64Max = UINT64_MAX;

const Row kRows[] = {
    {"0", 0, 0, 0, 0},
    {"7", 7, 7, 7, 7},
    {"+5", 5, 5, 5, 5},
    {"0010", 10, 16, 10, 10},
    {"-0", {}, {}, {}, 0},
    {"-1", {}, {}, {}, -1},
    {"", {}, {}, {}, {}},
    {"+", {}, {}, {}, {}},
    {"-", {}, {}, {}, {}},
    {"++1", {}, {}, {}, {}},
    {"+-1", {}, {}, {}, {}},
    {"-+1", {}, {}, {}, {}},
    {" 5", {}, {}, {}, {}},  // white space is the caller's to trim
    {"5 ", {}, {}, {}, {}},
    {"1_0", {}, {}, {}, {}},
    {"0x10", {}, {}, {}, {}},
    {"1e3", {}, 0x1e3, {}, {}},
    {"ff", {}, 0xff, {}, {}},
    {"FfA", {}, 0xffa, {}, {}},
    {"g", {}, {}, {}, {}},
    {std::string_view("1\0", 2), {}, {}, {}, {}},
    {"\xef\xbc\x91", {}, {}, {}, {}},  // FULLWIDTH DIGIT ONE
    {"65535", 65535, 0x65535, 65535, 65535},
    {"65536", 65536, 0x65536, {}, 65536},
    {"2147483647", 2147483647, 0x2147483647, {}, 2147483647},
    {"2147483648", 2147483648, 0x2147483648, {}, {}},
    {"-2147483648", {}, {}, {}, INT32_MIN},
    {"-2147483649", {}, {}, {}, {}},
    {"18446744073709551615", kU64Max, {}, {}, {}},
    {"000000000000000000000018446744073709551615", kU64Max, {}, {}, {}},
    {"18446744073709551616", {}, {}, {}, {}},
    {"99999999999999999999", {}, {}, {}, {}},
    {"ffffffffffffffff", {}, kU64Max, {}, {}},
    {"FFFFFFFFFFFFFFFF0", {}, {}, {}, {}},
    {"10000000000000000", 10000000000000000u, {}, {}, {}},  // 2^64 in hex
};

TEST(IntegerText, EdgesOfEveryTarget) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    EXPECT_EQ(ParseInteger<std::uint64_t>(r.text), r.u64);
    EXPECT_EQ(ParseInteger<std::uint64_t>(r.text, 16), r.hex);
    EXPECT_EQ(ParseInteger<std::uint16_t>(r.text), r.u16);
    EXPECT_EQ(ParseInteger<std::int32_t>(r.text), r.i32);
  }
}

TEST(IntegerText, SignedExtremesOfSixtyFourBits) {
  EXPECT_EQ(ParseInteger<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInteger<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInteger<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInteger<std::int64_t>("-9223372036854775809"), std::nullopt);
  // A minus with the full unsigned range does not wrap the bound.
  const auto v = ParseIntegerText("-18446744073709551615", 10, true, UINT64_MAX);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->negative);
  EXPECT_EQ(v->magnitude, UINT64_MAX);
}

}  // namespace
}  // namespace nimbet

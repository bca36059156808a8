#include <gtest/gtest.h>

#include <string>

#include "codec/message.h"
#include "codec/wire.h"

namespace nimbet::proto {
namespace {

std::string VarintBytes(std::uint64_t v) {
  std::string out(10, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  WriteVarint(p, v);
  out.resize(p - reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

TEST(ProtoWire, VarintRoundTripsAndSizes) {
  const std::uint64_t values[] = {0,   1,          127,        128,
                                  300, 1ULL << 35, UINT64_MAX, static_cast<std::uint64_t>(-1LL)};
  for (std::uint64_t v : values) {
    const std::string bytes = VarintBytes(v);
    EXPECT_EQ(bytes.size(), VarintSize(v)) << v;
    Reader r(bytes);
    std::uint64_t out = 0;
    ASSERT_TRUE(ReadVarint(r, out)) << v;
    EXPECT_EQ(out, v);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(ProtoWire, VarintTruncationLeavesTheCursorUntouched) {
  const std::string bytes = VarintBytes(UINT64_MAX);
  ASSERT_EQ(bytes.size(), 10u);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    Reader r(std::string_view(bytes).substr(0, cut));
    const auto* start = r.pos;
    std::uint64_t out = 42;
    EXPECT_FALSE(ReadVarint(r, out)) << cut;
    EXPECT_EQ(r.pos, start) << cut;
    EXPECT_EQ(out, 42u) << cut;
  }
}

TEST(ProtoWire, TenthVarintByteMustEndTheVarint) {
  // Ten bytes whose last has bits beyond the 64th: accepted, excess dropped.
  std::string ok(9, '\xFF');
  ok.push_back('\x7F');
  Reader r1(ok);
  std::uint64_t v = 0;
  EXPECT_TRUE(ReadVarint(r1, v));
  EXPECT_EQ(v, UINT64_MAX);
  // A continuation bit on the tenth byte is an overlong varint.
  std::string bad(10, '\xFF');
  bad.push_back('\x01');
  Reader r2(bad);
  EXPECT_FALSE(ReadVarint(r2, v));
  EXPECT_EQ(r2.remaining(), bad.size());
}

TEST(ProtoWire, FixedValuesAreLittleEndianAndChecked) {
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  Reader r(bytes);
  std::uint64_t v64 = 0;
  ASSERT_TRUE(ReadFixed(r, v64));
  EXPECT_EQ(v64, 0x0807060504030201ULL);
  Reader short_reader(std::string_view(bytes).substr(0, 3));
  std::uint32_t v32 = 0;
  EXPECT_FALSE(ReadFixed(short_reader, v32));
  EXPECT_EQ(short_reader.remaining(), 3u);
  float f = 1.5f;
  std::string out(4, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  WriteFixed(p, f);
  EXPECT_EQ(out, std::string("\x00\x00\xC0\x3F", 4));
}

TEST(ProtoWire, KeyFaultsLeaveTheCursorAtTheKey) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {std::string("\x00", 1), "invalid tag value: 0"},
      {"\x0E", "invalid wire type value: 6"},
      {std::string("\x80\x80\x80\x80\x10", 5), "invalid key value: 4294967296"},
      {"\x80", "invalid varint"},
  };
  for (const auto& c : cases) {
    Decoder d(c.input);
    std::uint32_t number;
    WireType type;
    EXPECT_FALSE(ReadKey(d, number, type));
    EXPECT_EQ(d.reader.remaining(), c.input.size());
    EXPECT_EQ(d.ErrorText(), "failed to decode Protobuf message: " + c.text);
  }
}

TEST(ProtoWire, WireTypeNames) {
  EXPECT_EQ(WireTypeName(WireType::kVarint), "Varint");
  EXPECT_EQ(WireTypeName(WireType::kSixtyFourBit), "SixtyFourBit");
  EXPECT_EQ(WireTypeName(WireType::kLengthDelimited), "LengthDelimited");
  EXPECT_EQ(WireTypeName(WireType::kStartGroup), "StartGroup");
  EXPECT_EQ(WireTypeName(WireType::kEndGroup), "EndGroup");
  EXPECT_EQ(WireTypeName(WireType::kThirtyTwoBit), "ThirtyTwoBit");
}

}  // namespace
}  // namespace nimbet::proto

/*
 * Tests the low-level protobuf wire helpers: varint encoding, decoding and sizes, little-endian
 * fixed-width values, key parsing with its error text, the long byte-run copy, and wire type
 * names. Reader is a cursor over a byte view. Several tests pin that a failed read leaves both the
 * cursor and the output variable where they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/message.h"
#include "codec/wire.h"

namespace nimbet::proto {
namespace {

std::string VarintBytes(std::uint64_t v) {
  // Ten bytes fit any 64-bit varint, at seven bits per byte; the string is then cut to where
  // WriteVarint left the pointer.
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
    // The encoded length must equal VarintSize; e.g. 127 takes one byte, 128 and 300 take two, and
    // UINT64_MAX takes ten.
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
  // Every proper prefix of the ten-byte encoding, including the empty one, must fail without
  // moving the cursor or writing out.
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
  // Nine 0xFF bytes supply 63 bits; the final 0x7F supplies bit 63 plus six bits past the 64th,
  // which are dropped, giving UINT64_MAX.
  ok.push_back('\x7F');
  Reader r1(ok);
  std::uint64_t v = 0;
  EXPECT_TRUE(ReadVarint(r1, v));
  EXPECT_EQ(v, UINT64_MAX);
  // A continuation bit on the tenth byte is an overlong varint.
  std::string bad(10, '\xFF');
  // An eleventh byte follows a tenth byte that still has its continuation bit set; the read fails
  // and remaining() shows the cursor never moved.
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
  // The first byte is the least significant, so 01..08 reads as 0x0807060504030201.
  EXPECT_EQ(v64, 0x0807060504030201ULL);
  Reader short_reader(std::string_view(bytes).substr(0, 3));
  std::uint32_t v32 = 0;
  EXPECT_FALSE(ReadFixed(short_reader, v32));
  EXPECT_EQ(short_reader.remaining(), 3u);
  float f = 1.5f;
  std::string out(4, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  WriteFixed(p, f);
  // 1.5f has the bit pattern 0x3FC00000, written low byte first.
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

// Long runs take the streaming copy, which has a head up to a 16-byte
// boundary of the target, 64-byte steps and a tail: every length around the
// threshold and the step, at every target misalignment, must land exactly,
// with the bytes on either side untouched.
TEST(ProtoWire, LongByteRunsAreWrittenExactlyAtAnyAlignment) {
  const std::size_t lengths[] = {
      0,  1, 63, 64, 65, kStreamedBytes - 1, kStreamedBytes, kStreamedBytes + 1,
      kStreamedBytes + 15, kStreamedBytes + 63, kStreamedBytes + 64, 3 * kStreamedBytes + 17};
  // Long enough for the longest length from the largest source offset, filled with a pattern that
  // varies by position so any misplaced byte shows.
  std::string source(3 * kStreamedBytes + 64 + 16, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 251);
  for (std::size_t length : lengths) {
    for (std::size_t target_offset = 0; target_offset < 16; ++target_offset) {
      for (std::size_t source_offset : {0, 1, 7}) {
        const std::string_view bytes(source.data() + source_offset, length);
        // The 0x5a filler acts as a sentinel: the checks below require it intact before the target
        // offset and after the written run.
        std::string buffer(length + 64, '\x5a');
        auto* out = reinterpret_cast<std::uint8_t*>(buffer.data()) + target_offset;
        auto* const start = out;
        WriteBytes(out, bytes);
        ASSERT_EQ(static_cast<std::size_t>(out - start), length);
        ASSERT_EQ(std::string_view(buffer).substr(target_offset, length), bytes)
            << length << " at +" << target_offset << " from +" << source_offset;
        ASSERT_EQ(buffer.find_first_not_of('\x5a', target_offset + length), std::string::npos);
        ASSERT_EQ(std::string_view(buffer).substr(0, target_offset),
                  std::string(target_offset, '\x5a'));
      }
    }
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

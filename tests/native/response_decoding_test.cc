#include "protocol/semantic/response_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace nimbet::semantic {
namespace {

// Compresses with zlib itself: windowBits 15 gives a zlib stream, 31 gzip.
std::string Deflate(const std::string& in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(const std::string& in) { return Deflate(in, 31); }
std::string Zlib(const std::string& in) { return Deflate(in, 15); }

TEST(ResponseDecoding, PlainBodiesAreUntouched) {
  for (std::string body :
       {std::string(), std::string("x"), std::string("\x78"), std::string("\x1f"),
        std::string("{\"a\":1}"), std::string("\x1f\x8c rest")}) {
    DecodedBody d = DecodeResponseBody(body, 100);
    EXPECT_EQ(d.outcome, DecodeOutcome::kPlain) << body;
    EXPECT_EQ(d.bytes, body);
  }
}

TEST(ResponseDecoding, ZlibAndGzipDecode) {
  const std::string text = "{\"choices\":[]}";
  for (const std::string& body : {Gzip(text), Zlib(text)}) {
    DecodedBody d = DecodeResponseBody(body, 8388608);
    EXPECT_EQ(d.outcome, DecodeOutcome::kDecoded);
    EXPECT_EQ(d.bytes, text);
  }
}

TEST(ResponseDecoding, CapBoundaryIsInclusive) {
  const std::string text(100000, 'a');
  for (const std::string& body : {Gzip(text), Zlib(text)}) {
    DecodedBody exact = DecodeResponseBody(body, text.size());
    EXPECT_EQ(exact.outcome, DecodeOutcome::kDecoded);
    EXPECT_EQ(exact.bytes, text);
    DecodedBody over = DecodeResponseBody(body, text.size() - 1);
    EXPECT_EQ(over.outcome, DecodeOutcome::kOverCap);
    EXPECT_EQ(over.bytes, body);
  }
  DecodedBody zero = DecodeResponseBody(Gzip(""), 0);
  EXPECT_EQ(zero.outcome, DecodeOutcome::kDecoded);
  EXPECT_EQ(zero.bytes, "");
  EXPECT_EQ(DecodeResponseBody(Gzip("a"), 0).outcome, DecodeOutcome::kOverCap);
}

TEST(ResponseDecoding, BombStopsAtCap) {
  // 64 MiB of zeros compress to about 64 KiB; a 1 MiB cap rejects it without
  // inflating the rest.
  const std::string bomb = Gzip(std::string(64u << 20, '\0'));
  ASSERT_GT(bomb.size(), 32u * 1024);  // spans several input windows
  DecodedBody d = DecodeResponseBody(bomb, 1u << 20);
  EXPECT_EQ(d.outcome, DecodeOutcome::kOverCap);
  EXPECT_EQ(d.bytes, bomb);
  EXPECT_EQ(DecodeResponseBody(bomb, UINT64_MAX).bytes.size(), 64u << 20);
}

TEST(ResponseDecoding, CorruptOrTruncatedFallsBackToRaw) {
  const std::string text(70000, 'q');
  const std::string gz = Gzip(text + std::to_string(12345));
  const std::string bad_header("\x78\x00garbage", 9);
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x55;
  for (const std::string& body : {bad_header, gz.substr(0, gz.size() - 1),
                                  gz.substr(0, gz.size() / 2), flipped, std::string("\x1f\x8b")}) {
    DecodedBody d = DecodeResponseBody(body, 8388608);
    EXPECT_EQ(d.outcome, DecodeOutcome::kFailed);
    EXPECT_EQ(d.bytes, body);
  }
}

TEST(ResponseDecoding, GzipMembersConcatenate) {
  const std::string two = Gzip("data: a\n\n") + Gzip("data: b\n\n");
  DecodedBody d = DecodeResponseBody(two, 100);
  EXPECT_EQ(d.outcome, DecodeOutcome::kDecoded);
  EXPECT_EQ(d.bytes, "data: a\n\ndata: b\n\n");
  // The cap spans all members.
  EXPECT_EQ(DecodeResponseBody(two, 17).outcome, DecodeOutcome::kOverCap);
  // A broken second member fails the whole body; trailing non-gzip bytes and
  // a zlib stream's trailing bytes are ignored.
  EXPECT_EQ(DecodeResponseBody(two.substr(0, two.size() - 2), 100).outcome, DecodeOutcome::kFailed);
  EXPECT_EQ(DecodeResponseBody(Gzip("x") + std::string("\n\0junk", 6), 100).bytes, "x");
  EXPECT_EQ(DecodeResponseBody(Zlib("x") + Zlib("y"), 100).bytes, "x");
}

// A gzip header may carry its own CRC (FHCRC): a wrong one makes the body
// unreadable, whichever inflater decodes it.
TEST(ResponseDecoding, GzipHeaderCrcIsChecked) {
  const std::string text(5000, 'h');
  const std::string gz = Gzip(text);
  // The same member with FHCRC set: the header's low 16 CRC bits follow it.
  std::string header = gz.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 0x02);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10);
  std::string good = header + static_cast<char>(crc & 0xFF) + static_cast<char>((crc >> 8) & 0xFF) +
                     gz.substr(10);
  DecodedBody d = DecodeResponseBody(good, 8388608);
  EXPECT_EQ(d.outcome, DecodeOutcome::kDecoded);
  EXPECT_EQ(d.bytes, text);
  std::string bad = good;
  bad[10] = static_cast<char>(bad[10] ^ 0x01);
  EXPECT_EQ(DecodeResponseBody(bad, 8388608).outcome, DecodeOutcome::kFailed);
}

TEST(ResponseDecoding, GzipSizeTrailerIsOnlyAHint) {
  // The last member's size trailer sizes the first buffer: a large first
  // member behind a tiny last one must still decode whole, and the cap stays
  // exact across the regrowth.
  const std::string big(200000, 'b');
  const std::string two = Gzip(big) + Gzip("t");
  EXPECT_EQ(DecodeResponseBody(two, big.size() + 1).bytes, big + "t");
  EXPECT_EQ(DecodeResponseBody(two, big.size()).outcome, DecodeOutcome::kOverCap);
  // A trailer that lies (larger, smaller, absurd) is a corrupt body.
  const std::string gz = Gzip(big);
  for (std::uint32_t claim : {std::uint32_t{200001}, std::uint32_t{199999}, UINT32_MAX}) {
    std::string body = gz;
    for (int i = 0; i < 4; ++i) body[body.size() - 4 + i] = static_cast<char>(claim >> (8 * i));
    DecodedBody d = DecodeResponseBody(body, 8388608);
    EXPECT_EQ(d.outcome, DecodeOutcome::kFailed) << claim;
    EXPECT_EQ(d.bytes, body);
  }
}

TEST(ResponseDecoding, EveryPrefixOfAStreamFails) {
  const std::string gz = Gzip("hello, event stream");
  for (std::size_t n = 2; n < gz.size(); ++n) {
    EXPECT_NE(DecodeResponseBody(gz.substr(0, n), 1000).outcome, DecodeOutcome::kDecoded) << n;
  }
}

TEST(ResponseDecoding, LargeInputAcrossManyWindows) {
  // Incompressible-ish input so the compressed body is several windows long.
  std::string text;
  std::uint32_t x = 1;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    text.push_back(static_cast<char>(x >> 24));
  }
  const std::string z = Zlib(text);
  ASSERT_GT(z.size(), 5u * 32 * 1024);
  DecodedBody d = DecodeResponseBody(z, text.size());
  EXPECT_EQ(d.outcome, DecodeOutcome::kDecoded);
  EXPECT_EQ(d.bytes, text);
}

}  // namespace
}  // namespace nimbet::semantic

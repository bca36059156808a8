/*
 * Checks parse_grpc_frames, which splits a gRPC body into frames of a 1-byte compressed flag, a
 * 4-byte big-endian length and that many payload bytes. It reports each complete frame's length
 * and flag, and marks the result truncated when bytes left over do not form a whole frame.
 * grpc_status_name is checked for named and out-of-range codes.
 */
#include "protocol/grpc.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbet {
namespace {

using namespace std::string_literals;

TEST(GrpcFrames, FramingTable) {
  struct Case {
    std::string body;
    // Each pair is a frame's declared length and its compressed flag.
    std::vector<std::pair<std::uint32_t, bool>> messages;
    bool truncated;
  } cases[] = {
      {"", {}, false},
      {"\x00\x00\x00\x00\x03"
       "abc"s,
       {{3, false}},
       false},
      {"\x01\x00\x00\x00\x00"s, {{0, true}}, false},
      {"\x00\x00\x00\x00"s, {}, true},  // prefix cut short
      {"\x00\x00\x00\x00\x01"
       "a"
       "\x02\x00\x00\x00\x02"
       "bc"
       "\x00\x00\x00"s,
       {{1, false}, {2, true}},
       true},  // two frames, then 3 stray bytes
      {"\x00\x00\x00\x00\x0a"
       "ab"s,
       {},
       true},  // message cut short
      // The largest declared length must not wrap the offset arithmetic.
      {"\x00\xff\xff\xff\xff"
       "x"s,
       {},
       true},
  };
  // A length of 0xffffffff with one byte following must come out truncated rather than wrapping
  // the end offset past the buffer.
  for (const auto& c : cases) {
    const GrpcFrames got = parse_grpc_frames(c.body);
    ASSERT_EQ(got.messages.size(), c.messages.size()) << testing::PrintToString(c.body);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(got.messages[i].length, c.messages[i].first);
      EXPECT_EQ(got.messages[i].compressed, c.messages[i].second);
    }
    EXPECT_EQ(got.truncated, c.truncated) << testing::PrintToString(c.body);
  }
}

// The frames are 5 + 2 = 7 and 5 + 1 = 6 bytes, so complete frames end at 7 and 13 and every other
// non-empty prefix is truncated.
TEST(GrpcFrames, EveryPrefixOfTwoFramesIsTruncatedUntilFrameEnds) {
  const std::string body =
      "\x00\x00\x00\x00\x02"
      "hi"
      "\x00\x00\x00\x00\x01"
      "!"s;
  for (std::size_t n = 0; n <= body.size(); ++n) {
    const GrpcFrames got = parse_grpc_frames(std::string_view(body).substr(0, n));
    const std::size_t want = n >= 13 ? 2 : n >= 7 ? 1 : 0;
    EXPECT_EQ(got.messages.size(), want) << n;
    EXPECT_EQ(got.truncated, n != 0 && n != 7 && n != 13) << n;
  }
}

// 17 and any negative code, down to INT32_MIN, fall back to UNKNOWN_CODE.
TEST(GrpcStatusName, KnownAndUnknownCodes) {
  EXPECT_EQ(grpc_status_name(0), "OK");
  EXPECT_EQ(grpc_status_name(14), "UNAVAILABLE");
  EXPECT_EQ(grpc_status_name(16), "UNAUTHENTICATED");
  EXPECT_EQ(grpc_status_name(17), "UNKNOWN_CODE");
  EXPECT_EQ(grpc_status_name(-1), "UNKNOWN_CODE");
  EXPECT_EQ(grpc_status_name(INT32_MIN), "UNKNOWN_CODE");
}

}  // namespace
}  // namespace nimbet

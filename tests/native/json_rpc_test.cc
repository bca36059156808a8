#include "protocol/json_rpc.h"

#include <gtest/gtest.h>

namespace nimbet {
namespace {

TEST(JsonRpcStream, LongTailLatchesOffButMessagesBeforeItSurvive) {
  Limits limits;
  limits.max_stream_buffer_bytes = 10;
  JsonRpcStream s(limits);
  EXPECT_TRUE(s.feed("0123456789").empty());  // exactly at the bound: kept
  EXPECT_EQ(s.buffered_len(), 10u);
  EXPECT_EQ(s.disabled_reason(), std::nullopt);
  // The buffered bytes complete a (non-JSON) line; the new tail is too long.
  auto out = s.feed("\n{\"id\":1,\"result\":2}\n01234567890");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].result, "2");
  EXPECT_EQ(s.disabled_reason(), "stream_buffer_exceeded");
  EXPECT_EQ(s.buffered_len(), 0u);
  EXPECT_TRUE(s.feed("\n{\"id\":1,\"result\":2}\n").empty());
  EXPECT_EQ(s.buffered_len(), 0u);
}

TEST(JsonRpcStream, ByteAtATimeMatchesWhole) {
  const std::string stream =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"b\":[1,2.5],\"a\":"
      "null}}\r\n"
      "not json\n\n[1]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":\"x\",\"error\":{\"code\":-32601,\"message\":\"nope\"}}";
  JsonRpcStream whole{Limits()};
  auto expected = whole.feed(stream + "\n");
  ASSERT_EQ(expected.size(), 3u);
  JsonRpcStream bytewise{Limits()};
  std::vector<JsonRpcMessage> got;
  for (char c : stream) {
    for (auto& m : bytewise.feed(std::string_view(&c, 1))) got.push_back(std::move(m));
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(bytewise.buffered_len(), stream.size() - stream.rfind('\n') - 1);
  for (auto& m : bytewise.feed("\n")) got.push_back(std::move(m));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected[0].params, "{\"a\":null,\"b\":[1,2.5]}");
  EXPECT_EQ(JsonRpcKindName(expected[1].kind), "notification");
  EXPECT_EQ(expected[2].error, "{\"code\":-32601,\"message\":\"nope\"}");
}

}  // namespace
}  // namespace nimbet

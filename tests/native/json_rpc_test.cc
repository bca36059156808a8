/*
 * Tests JsonRpcStream, which splits fed bytes into lines and returns the JSON-RPC messages among
 * them, and ParseJsonRpcBody, which reads a whole body as one message or a batch. The stream keeps
 * an unfinished tail buffered between feeds. When a tail exceeds Limits::max_stream_buffer_bytes
 * the stream latches off: it drops its buffer and reports a reason, yet still returns messages
 * completed earlier in the same feed. A message's params, result and error are compared as
 * canonical JSON text.
 */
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
  // Once disabled, even a complete message is neither returned nor buffered.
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
  // The extra newline ends the last line. Of the five non-empty lines, "not json" and "[1]" yield
  // nothing, which leaves three messages.
  auto expected = whole.feed(stream + "\n");
  ASSERT_EQ(expected.size(), 3u);
  JsonRpcStream bytewise{Limits()};
  std::vector<JsonRpcMessage> got;
  for (char c : stream) {
    for (auto& m : bytewise.feed(std::string_view(&c, 1))) got.push_back(std::move(m));
  }
  EXPECT_EQ(got.size(), 2u);
  // Without the final newline the last line stays buffered, so its length is everything after the
  // last newline.
  EXPECT_EQ(bytewise.buffered_len(), stream.size() - stream.rfind('\n') - 1);
  for (auto& m : bytewise.feed("\n")) got.push_back(std::move(m));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected[0].params, "{\"a\":null,\"b\":[1,2.5]}");
  EXPECT_EQ(JsonRpcKindName(expected[1].kind), "notification");
  EXPECT_EQ(expected[2].error, "{\"code\":-32601,\"message\":\"nope\"}");
}

// A body is JSON-RPC only when every object in it says so: a JSON body of
// another API (an LLM request) must never be read as a tool call.
TEST(JsonRpcBody, OnlyJsonRpcTwoBodiesAndBatchesAreRead) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> kinds;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {{"request"}}},
      {" \n{\"jsonrpc\": \"2.0\",\n \"id\": \"a\",\n \"result\": {}}\n", {{"response"}}},
      {R"([{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":2,"method":"m"}])",
       {{"notification", "request"}}},
      {R"({"jsonrpc":"2.0"})", {{}}},  // JSON-RPC, but no message to report
      {R"({"id":1,"method":"tools/list"})", std::nullopt},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", std::nullopt},
      {R"({"jsonrpc":2.0,"id":1,"method":"m"})", std::nullopt},
      {R"([{"jsonrpc":"2.0","method":"n"},{"model":"gpt-4o","messages":[]}])", std::nullopt},
      {R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})", std::nullopt},
      {"[]", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} {})", std::nullopt},
      {"data: {}\n\n", std::nullopt},
      {"", std::nullopt},
  };
  // A nullopt row means the whole body is refused: one batch element without "jsonrpc":"2.0", an
  // empty batch or anything after the document is enough.
  for (const Case& c : cases) {
    auto got = ParseJsonRpcBody(c.body);
    ASSERT_EQ(got.has_value(), c.kinds.has_value()) << c.body;
    if (!got) continue;
    std::vector<std::string> kinds;
    for (const auto& m : *got) kinds.emplace_back(JsonRpcKindName(m.kind));
    EXPECT_EQ(kinds, *c.kinds) << c.body;
  }
}

TEST(JsonRpcBody, MessagesMatchTheLineReader) {
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":1,"a":[2]}})";
  auto body = ParseJsonRpcBody("[" + line + "," + line + "]");
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), 2u);
  // Each batch element yields the same message as that object read alone by ParseJsonRpcLine.
  EXPECT_EQ((*body)[0], *ParseJsonRpcLine(line));
  EXPECT_EQ((*body)[1], *ParseJsonRpcLine(line));
  EXPECT_EQ((*body)[0].params, "{\"a\":[2],\"b\":1}");
}

}  // namespace
}  // namespace nimbet

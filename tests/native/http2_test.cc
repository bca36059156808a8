#include "protocol/http2.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbet {
namespace {

using namespace std::string_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int i = 3; i >= 0; --i) out += static_cast<char>((stream >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

// Literal header field without indexing, new name (RFC 7541, 6.2.2); short
// strings only.
std::string Lit(std::string_view name, std::string_view value) {
  std::string out{'\0', static_cast<char>(name.size())};
  out.append(name);
  out += static_cast<char>(value.size());
  out.append(value);
  return out;
}

std::string Request(std::string_view method = "GET", std::string_view path = "/") {
  return Lit(":method", method) + Lit(":path", path);
}

TEST(Http2FrameDecoder, SplitsFramesFedInAnyPieces) {
  const std::string big(70000, 'd');
  const std::string stream = Frame(4, 0, 0, "") + Frame(0, 1, 0x80000003u, "abc") +
                             Frame(0, 0, 5, big) + Frame(8, 0, 0, "\x00\x00\x01\x00"s);
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Http2FrameDecoder d;
    std::vector<Http2Frame> frames;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      for (auto& f : d.feed(std::string_view(stream).substr(i, piece))) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 4u) << piece;
    EXPECT_EQ(frames[1].stream_id, 3u);  // reserved bit cleared
    EXPECT_EQ(frames[1].payload, "abc");
    EXPECT_EQ(frames[2].payload, big);
    EXPECT_EQ(frames[3].type, 8);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(Http2Connection, PrefaceInPiecesThenSettingsThenRequest) {
  for (std::size_t first : {std::size_t{0}, std::size_t{10}, std::size_t{23}, std::size_t{24}}) {
    Http2Connection c{Limits{}};
    const std::string client = std::string(kPreface) + Frame(4, 0, 0, "") +
                               Frame(1, kEndHeaders | kEndStream, 1, Request());
    Http2FeedResult r = c.feed(true, std::string_view(client).substr(0, first));
    EXPECT_TRUE(r.ended_requests.empty());
    r = c.feed(true, std::string_view(client).substr(first));
    EXPECT_EQ(r.ended_requests, std::vector<std::uint32_t>{1}) << first;
    EXPECT_FALSE(c.is_disabled());
  }
  // Without a preface the bytes are frames from the first byte.
  Http2Connection c{Limits{}};
  const Http2FeedResult r = c.feed(true, Frame(1, kEndHeaders | kEndStream, 1, Request()));
  EXPECT_EQ(r.ended_requests, std::vector<std::uint32_t>{1});
}

TEST(Http2Connection, ContinuationFloodDisables) {
  Limits l;
  l.max_stream_buffer_bytes = 1000;
  Http2Connection c{l};
  std::string client = Frame(1, 0, 1, Request());
  // Exactly at the bound is still accepted.
  const std::size_t head = Request().size();
  client += Frame(9, 0, 1, std::string(1000 - head, '\0'));
  c.feed(true, client);
  EXPECT_FALSE(c.is_disabled());
  c.feed(true, Frame(9, 0, 1, "\0"s));
  EXPECT_EQ(c.disabled_reason(), kPendingHeadersExceeded);
  EXPECT_EQ(c.pending_blocks(), 0u);
  EXPECT_TRUE(c.feed(false, Frame(1, kEndHeaders | kEndStream, 1, Lit(":status", "200")))
                  .transactions.empty());
}

TEST(Http2Connection, PendingBlocksAcrossStreamsAreBounded) {
  Limits l;
  l.max_streams = 8;
  l.max_stream_buffer_bytes = 4000;
  Http2Connection c{l};
  std::string client;
  for (std::uint32_t id = 1; id < 200; id += 2) client += Frame(1, 0, id, "\x82"s);
  c.feed(true, client);
  EXPECT_FALSE(c.is_disabled());
  EXPECT_LE(c.pending_blocks(), 9u);
  // The byte bound is over all pending blocks, not per block.
  client.clear();
  for (std::uint32_t id = 1001; id < 1017; id += 2)
    client += Frame(1, 0, id, std::string(600, 'x'));
  c.feed(true, client);
  EXPECT_EQ(c.disabled_reason(), kPendingHeadersExceeded);
}

TEST(Http2Connection, StreamCreationIsBoundedForEveryFrameKind) {
  Limits l;
  l.max_streams = 16;
  Http2Connection c{l};
  std::string client, server;
  for (std::uint32_t id = 1; id < 4000; id += 2) {
    client += Frame(0, 0, id, "body");  // DATA on fresh identifiers
    server += Frame(0, 0, id + 1, "");  // and from the other side
  }
  c.feed(true, client);
  EXPECT_LE(c.tracked_streams(), 17u);
  c.feed(false, server);
  EXPECT_LE(c.tracked_streams(), 17u);
  // Client stream ends on fresh identifiers create states too.
  client.clear();
  for (std::uint32_t id = 5001; id < 9000; id += 2) client += Frame(0, kEndStream, id, "");
  const Http2FeedResult r = c.feed(true, client);
  EXPECT_EQ(r.ended_requests.size(), 2000u);
  EXPECT_LE(c.tracked_streams(), 17u);
}

TEST(Http2Connection, EvictionSparesTheStreamBeingDecoded) {
  Limits l;
  l.max_streams = 1;
  Http2Connection c{l};
  c.feed(true, Frame(1, kEndHeaders, 1, Request("POST", "/keep")));
  c.feed(true, Frame(1, kEndHeaders, 3, Request("POST", "/other")));
  ASSERT_EQ(c.tracked_streams(), 2u);
  // Stream 1 is the lowest identifier, yet it is the one being decoded.
  c.feed(true, Frame(1, kEndHeaders | kEndStream, 1, Lit("x-trailer", "1")));
  EXPECT_EQ(c.tracked_streams(), 1u);
  const Http2FeedResult r =
      c.feed(false, Frame(1, kEndHeaders | kEndStream, 1, Lit(":status", "204")));
  ASSERT_EQ(r.transactions.size(), 1u);
  EXPECT_EQ(r.transactions[0].path, "/keep");
  EXPECT_EQ(r.transactions[0].status, 204);
}

TEST(Http2Connection, HpackBombDisables) {
  // One 4000-byte table entry referenced 5000 times: ~20 MB decoded.
  std::string block = "\x40\x01x\x7f"s;
  std::size_t rest = 4000 - 127;
  while (rest >= 128) {
    block += static_cast<char>(0x80 | (rest & 0x7f));
    rest >>= 7;
  }
  block += static_cast<char>(rest);
  block.append(4000, 'v');
  block.append(5000, '\xbe');
  Http2Connection c{Limits{}};
  c.feed(true, Frame(1, kEndHeaders, 1, block));
  EXPECT_EQ(c.disabled_reason(), kHeaderBlockUndecodable);
}

TEST(Http2Connection, HeaderFieldParsing) {
  struct Case {
    std::string status, grpc_status;
    std::uint16_t want_status;
    std::optional<std::int32_t> want_grpc;
  } cases[] = {
      {"200", "0", 200, 0},
      {" +204\t", "-2147483648", 204, INT32_MIN},
      {"65535", "2147483647", 65535, INT32_MAX},
      {"65536", "2147483648", 0, std::nullopt},
      {"abc", "abc", 0, std::nullopt},
      {"+", "-", 0, std::nullopt},
      {"-1", "", 0, std::nullopt},
  };
  for (const auto& k : cases) {
    Http2Connection c{Limits{}};
    c.feed(true, Frame(1, kEndHeaders | kEndStream, 1, Request()));
    const Http2FeedResult r =
        c.feed(false, Frame(1, kEndHeaders | kEndStream, 1,
                            Lit(":status", k.status) + Lit("grpc-status", k.grpc_status) +
                                Lit("grpc-message",
                                    "\xff"
                                    "ok")));
    ASSERT_EQ(r.transactions.size(), 1u) << k.status;
    EXPECT_EQ(r.transactions[0].status, k.want_status) << k.status;
    EXPECT_EQ(r.transactions[0].grpc_status, k.want_grpc) << k.grpc_status;
    EXPECT_EQ(r.transactions[0].grpc_message, "\xEF\xBF\xBDok");
  }
}

TEST(Http2Connection, MalformedFramesThatDisable) {
  const struct {
    std::string frame;
    std::string_view reason;
  } cases[] = {
      // PADDED HEADERS, empty payload
      {Frame(1, kEndHeaders | 0x8, 1, ""), kMalformedHeaders},
      // pad longer than the rest
      {Frame(1, kEndHeaders | 0x8, 1, "\x05" "ab"s), kMalformedHeaders},
      // PRIORITY fields cut short
      {Frame(1, kEndHeaders | 0x20, 1, "\x00\x00\x00"s), kMalformedHeaders},
      // CONTINUATION without a block
      {Frame(9, kEndHeaders, 1, Lit("a", "b")), kOrphanContinuation},
      // PUSH_PROMISE too short
      {Frame(5, kEndHeaders, 1, "\x00\x00\x02"s), kMalformedPushPromise},
      // PUSH_PROMISE without END_HEADERS
      {Frame(5, 0, 1, "\x00\x00\x00\x02\x82"s), kMalformedPushPromise},
      // PADDED PUSH_PROMISE, empty
      {Frame(5, kEndHeaders | 0x8, 1, ""), kMalformedPushPromise},
      // padding eats the id
      {Frame(5, kEndHeaders | 0x8, 1, "\x02\x00\x00\x00\x02\x82"s), kMalformedPushPromise},
      // HPACK index 0, in a HEADERS and in a PUSH_PROMISE block
      {Frame(1, kEndHeaders, 1, "\x80"s), kHeaderBlockUndecodable},
      {Frame(5, kEndHeaders, 1, "\x00\x00\x00\x02\x80"s), kHeaderBlockUndecodable},
  };
  for (const auto& [frame, reason] : cases) {
    Http2Connection c{Limits{}};
    EXPECT_EQ(c.disabled_reason(), std::nullopt);
    c.feed(false, frame);
    EXPECT_EQ(c.disabled_reason(), reason) << testing::PrintToString(frame);
    EXPECT_TRUE(c.is_disabled());
    EXPECT_TRUE(c.feed(false, Frame(1, kEndHeaders | kEndStream, 3, Lit(":status", "200")))
                    .transactions.empty());
  }
}

TEST(Http2Connection, FramesAfterTheDisablingOneAreDropped) {
  Http2Connection c{Limits{}};
  c.feed(true, Frame(1, kEndHeaders | kEndStream, 1, Request()) +
                   Frame(1, kEndHeaders | kEndStream, 3, Request()));
  const Http2FeedResult r =
      c.feed(false, Frame(1, kEndHeaders | kEndStream, 1, Lit(":status", "200")) +
                        Frame(9, kEndHeaders, 7, "") +
                        Frame(1, kEndHeaders | kEndStream, 3, Lit(":status", "200")));
  ASSERT_EQ(r.transactions.size(), 1u);
  EXPECT_EQ(r.transactions[0].stream_id, 1u);
  EXPECT_TRUE(c.is_disabled());
}

TEST(Http2Connection, PushPromiseKeepsServerTableInStep) {
  Http2Connection c{Limits{}};
  c.feed(true, Frame(1, kEndHeaders | kEndStream, 1, Request()));
  // The promise adds ":path: /pushed" to the server table (literal with
  // incremental indexing, indexed name 4); the response then refers to it.
  const std::string promise = "\x00\x00\x00\x02"s + "\x44\x07/pushed"s;
  const Http2FeedResult r = c.feed(
      false, Frame(5, kEndHeaders, 1, promise) +
                 Frame(1, kEndHeaders | kEndStream, 1, "\x88\xbe"s));  // :status 200, entry 62
  ASSERT_EQ(r.transactions.size(), 1u);
  EXPECT_EQ(r.transactions[0].status, 200);
  EXPECT_EQ(r.transactions[0].path, "/pushed");
  EXPECT_EQ(c.tracked_streams(), 0u);
}

}  // namespace
}  // namespace nimbet

/*
 * Tests WsParser, which parses a WebSocket byte stream fed in arbitrary pieces. Frame builds a
 * wire frame from its first byte (FIN bit and opcode), a payload and an optional four-byte mask
 * key; Header64 builds only a header that declares a length. Each feed returns the frames
 * completed during that call, together with whole messages reassembled from fragments. A message's
 * stored bytes are capped by Limits::ws_sample_bytes, which defaults to 65536 here. A declared
 * length beyond max_ws_frame_bytes disables the parser, after which feed returns nothing.
 */
#include "protocol/websocket.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbet {
namespace {

using namespace std::string_literals;

// Below 126 the length sits in the second byte; up to 65535 it uses marker 126 and two big-endian
// bytes; beyond that, marker 127 and eight bytes. E.g. unmasked "hello" gives 0x81 0x05 followed
// by the text.
std::string Frame(std::uint8_t b0, std::string_view payload, const char* key = nullptr) {
  std::string out(1, static_cast<char>(b0));
  const std::uint8_t mask = key ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(mask | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask | 127);
    // Widening to 64 bits keeps the shifts by up to 56 defined even where size_t is narrower.
    for (int i = 7; i >= 0; --i) out += static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xFF);
  }
  if (key) {
    // The key must point to at least four bytes; the payload is XORed with key[i % 4].
    out.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  } else {
    out.append(payload);
  }
  return out;
}

// Header only, declaring `len` bytes with the 64-bit length form.
std::string Header64(std::uint8_t b0, std::uint64_t len) {
  std::string out{static_cast<char>(b0), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
  return out;
}

TEST(WsParser, UnmaskedAndMaskedText) {
  // The same text frame must decode identically whether or not it is masked.
  for (const char* key : {static_cast<const char*>(nullptr), "\x37\xFA\x21\x3D"}) {
    WsParser p{Limits{}};
    const std::string bytes = Frame(0x81, "hello", key);
    if (!key) {
      EXPECT_EQ(bytes, "\x81\x05hello");
    }
    const WsFeedResult r = p.feed(bytes);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.frames[0].fin);
    EXPECT_EQ(r.frames[0].opcode, "text");
    EXPECT_EQ(r.frames[0].masked, key != nullptr);
    EXPECT_EQ(r.frames[0].payload_len, 5u);
    EXPECT_FALSE(r.frames[0].close_code);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], "hello");
  }
}

TEST(WsParser, FragmentsWithPingBetween) {
  WsParser p{Limits{}};
  // A ping between fragments does not end the message; the message appears only when the FIN
  // continuation arrives in a later feed.
  WsFeedResult r = p.feed(Frame(0x01, "Hel") + Frame(0x89, "p"));
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_FALSE(r.frames[0].fin);
  EXPECT_EQ(r.frames[1].opcode, "ping");
  EXPECT_TRUE(r.messages.empty());
  r = p.feed(Frame(0x80, "lo"));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].opcode, "continuation");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "Hello");
}

TEST(WsParser, CloseCodes) {
  WsParser p{Limits{}};
  // 0x03E8 is close code 1000; an empty close body and a one-byte body carry no code.
  const WsFeedResult r = p.feed(Frame(0x88, "\x03\xE8"s) + Frame(0x88, "") + Frame(0x88, "\x03"s));
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].close_code, 1000);
  EXPECT_FALSE(r.frames[1].close_code);
  EXPECT_FALSE(r.frames[2].close_code);
}

TEST(WsParser, SampleCapsFrameAndMessage) {
  WsParser p{Limits{}};
  std::string big(100000, '\0');
  // i*7 fills the payload with varied bytes, so a masking slip would show in the message.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WsFeedResult r = p.feed(Frame(0x82, big, "\x01\x02\x03\x04"));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].payload_len, 100000u);
  ASSERT_EQ(r.messages.size(), 1u);
  // payload_len counts all 100000 bytes, but the message keeps only the first 65536.
  EXPECT_EQ(r.messages[0], big.substr(0, 65536));

  // Fragments add up to the message cap and no further.
  Limits small;
  // A cap of 4 spans fragments: "abc" plus the "d" of the second, and the rest is dropped while
  // the message is still emitted.
  small.ws_sample_bytes = 4;
  WsParser q{small};
  r = q.feed(Frame(0x02, "abc") + Frame(0x00, "def") + Frame(0x80, "ghi"));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "abcd");
}

// Unmasking works a word at a time: every length around the word size, and
// fragments whose cap cuts them mid-word, must match the byte-wise definition.
TEST(WsParser, MaskedPayloadsOfEveryLengthAndCut) {
  const char* key = "\x9C\x01\xF3\x5A";
  std::string payload(41, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + 11);
  for (std::size_t n = 0; n <= payload.size(); ++n) {
    WsParser p{Limits{}};
    const WsFeedResult r = p.feed(Frame(0x82, payload.substr(0, n), key));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], payload.substr(0, n)) << n;
  }
  // The message is 5 + 27 = 32 bytes, so caps up to 30 cut it in the first or second fragment. The
  // second fragment has its own key, so the key offset must restart per frame. The close code is
  // read from the capped sample, so a cap of 1 leaves no code.
  for (std::uint64_t cap = 1; cap <= 30; ++cap) {
    Limits limits;
    limits.ws_sample_bytes = cap;
    WsParser p{limits};
    const WsFeedResult r = p.feed(Frame(0x01, payload.substr(0, 5), key) +
                                  Frame(0x80, payload.substr(5, 27), "\x01\x80\x7F\xFE") +
                                  Frame(0x88, "\x03\xE8reason"s, key));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], payload.substr(0, std::min<std::uint64_t>(cap, 32))) << cap;
    ASSERT_EQ(r.frames.size(), 3u);
    if (cap >= 2) {
      EXPECT_EQ(r.frames[2].close_code, 1000) << cap;
    } else {
      EXPECT_FALSE(r.frames[2].close_code) << cap;
    }
  }
}

TEST(WsParser, DeclaredLengthBoundary) {
  {
    WsParser p{Limits{}};
    // Exactly 1048576 bytes, the default frame limit, is still accepted.
    WsFeedResult r = p.feed(Frame(0x82, std::string(1048576, 'x')));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_FALSE(p.is_disabled());
    EXPECT_EQ(p.disabled_reason(), std::nullopt);
  }
  {
    WsParser p{Limits{}};
    // A frame before the oversized one is still reported.
    WsFeedResult r = p.feed(Frame(0x81, "ok") + Header64(0x82, 1048577));
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(p.disabled_reason(), kFrameSizeExceeded);
    EXPECT_TRUE(p.is_disabled());
    r = p.feed(Frame(0x81, "later"));
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.messages.empty());
  }
  {
    // A length no buffer could hold is refused even when the limit allows it.
    Limits open;
    // Both the limit and the declared length are UINT64_MAX, so the refusal cannot come from the
    // limit check.
    open.max_ws_frame_bytes = UINT64_MAX;
    WsParser p{open};
    p.feed(Header64(0x82, UINT64_MAX));
    EXPECT_EQ(p.disabled_reason(), kFrameSizeExceeded);
  }
}

TEST(WsParser, ReservedOpcodeLeavesMessageAlone) {
  WsParser p{Limits{}};
  // 0x83 and 0x8B carry reserved opcodes (3 for data, 0xB for control); they are reported but
  // neither end nor join the open message.
  const WsFeedResult r =
      p.feed(Frame(0x01, "ab") + Frame(0x83, "zz") + Frame(0x8B, "") + Frame(0x80, "cd"));
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[1].opcode, "reserved");
  EXPECT_EQ(r.frames[2].opcode, "reserved");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "abcd");
}

TEST(WsParser, NewDataFrameDropsUnfinishedMessageAndStrayContinuationIsIgnored) {
  WsParser p{Limits{}};
  // A continuation with no open message is dropped, and the new data frame discards the unfinished
  // "old".
  const WsFeedResult r = p.feed(Frame(0x80, "stray") + Frame(0x01, "old") + Frame(0x82, "new"));
  ASSERT_EQ(r.frames.size(), 3u);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "new");
}

TEST(WsParser, ByteByByteMatchesWhole) {
  // Mixes masked fragments, an empty ping, the 16-bit length form (300), the 64-bit form (70000)
  // and close code 0x03E9 = 1001.
  const std::string stream = Frame(0x01, "Hel", "\xAA\xBB\xCC\xDD") + Frame(0x89, "") +
                             Frame(0x80, "lo", "\x01\x02\x03\x04") +
                             Frame(0x82, std::string(300, 'b')) +
                             Frame(0x82, std::string(70000, 'c'), "\x09\x08\x07\x06") +
                             Frame(0x88,
                                   "\x03\xE9"
                                   "bye"s);
  WsParser whole{Limits{}};
  const WsFeedResult w = whole.feed(stream);
  ASSERT_EQ(w.frames.size(), 6u);
  ASSERT_EQ(w.messages.size(), 3u);
  WsParser bytewise{Limits{}};
  std::vector<WsFrame> frames;
  std::vector<std::string> messages;
  // One byte per feed splits every header field and mask key across calls; the accumulated results
  // must equal the single feed.
  for (char c : stream) {
    WsFeedResult r = bytewise.feed(std::string_view(&c, 1));
    frames.insert(frames.end(), r.frames.begin(), r.frames.end());
    messages.insert(messages.end(), r.messages.begin(), r.messages.end());
  }
  ASSERT_EQ(frames.size(), w.frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, w.frames[i].opcode);
    EXPECT_EQ(frames[i].payload_len, w.frames[i].payload_len);
    EXPECT_EQ(frames[i].close_code, w.frames[i].close_code);
  }
  EXPECT_EQ(messages, w.messages);
  EXPECT_EQ(w.frames[5].close_code, 1001);
}

}  // namespace
}  // namespace nimbet

/*
 * Checks the incremental event-stream frame parser against messages botocore's decoder read from
 * the same bytes, and against hand-built bad frames. Frames are built here as a 12-byte prelude
 * (big-endian total length, header-block length, CRC-32 of those 8 bytes), then headers, payload
 * and a CRC-32 over everything before it. Each stream is fed whole, byte by byte and split in two
 * at every offset, and the parser must produce the same messages, never buffer past
 * max_stream_buffer_bytes, and return to kPrelude with nothing held. A bad frame must latch the
 * parser into kDisabled with a reason while keeping the messages already returned. The sniffing
 * check and Base64 are also tested.
 */
#include "protocol/event_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace nimbet {
namespace {

struct Golden {
  const char* hex;
  const char* messages;
};

// (golden/make_event_stream_golden.py wrote golden/event_stream_golden.inc
// from botocore's decoder.)
constexpr Golden kGolden[] = {
#include "golden/event_stream_golden.inc"
};

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The same summary the golden script writes.
std::string Summary(const std::vector<EventStreamMessage>& messages) {
  // Example: one message with header id=x and payload "{}" gives "H:id=x\nP:7b7d\n--\n".
  std::string out;
  for (const EventStreamMessage& m : messages) {
    for (const auto& [name, value] : m.headers) out += "H:" + name + "=" + value + "\n";
    out += "P:" + Hex(m.payload) + "\n--\n";
  }
  return out;
}

// Moves each returned message out of the feed result and checks the buffer bound after every
// piece; when keep is given the parser is moved out so the caller can inspect its final state.
std::vector<EventStreamMessage> FeedPieces(const std::vector<std::string_view>& pieces,
                                           const Limits& limits, EventStreamParser* keep = nullptr) {
  EventStreamParser parser(limits);
  std::vector<EventStreamMessage> all;
  for (std::string_view piece : pieces) {
    for (EventStreamMessage& m : parser.feed(piece)) all.push_back(std::move(m));
    EXPECT_LE(parser.buffered(), limits.max_stream_buffer_bytes);
  }
  if (keep != nullptr) *keep = std::move(parser);
  return all;
}

TEST(EventStream, ReadsWhatBotocoreReadsHoweverSplit) {
  const Limits limits;
  for (const Golden& g : kGolden) {
    const std::string stream = FromHex(g.hex);
    EXPECT_EQ(Summary(FeedPieces({stream}, limits)), g.messages) << g.hex;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(Summary(FeedPieces(bytes, limits)), g.messages) << g.hex;
    // Splitting at 0 and at the full size also tests feeding an empty piece first or last.
    for (std::size_t at = 0; at <= stream.size(); ++at) {
      const std::string_view s = stream;
      EventStreamParser parser(limits);
      ASSERT_EQ(Summary(FeedPieces({s.substr(0, at), s.substr(at)}, limits, &parser)), g.messages)
          << g.hex << " split at " << at;
      EXPECT_EQ(parser.state(), EventStreamParser::State::kPrelude);
      EXPECT_EQ(parser.buffered(), 0u);
    }
    // The sniff must accept exactly the goldens that yield at least one message.
    EXPECT_EQ(looks_like_event_stream(stream), !std::string_view(g.messages).empty());
  }
}

// Big-endian: 20 becomes 00 00 00 14.
std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// zlib's crc32_z seeded with 0 is the standard CRC-32 the frames carry.
std::uint32_t Crc(std::string_view b) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

// A message with the given header block and payload, lengths and CRCs right.
std::string Message(std::string_view headers, std::string_view payload) {
  // 16 is the 12-byte prelude plus the 4-byte trailing CRC, so Message("", "x") is 17 bytes.
  std::string m = Be32(static_cast<std::uint32_t>(16 + headers.size() + payload.size())) +
                  Be32(static_cast<std::uint32_t>(headers.size()));
  m += Be32(Crc(m));
  m.append(headers);
  m.append(payload);
  // The message CRC covers the prelude with its own CRC, the headers and the payload.
  return m + Be32(Crc(m));
}

// A prelude declaring `total` and `headers`, with a CRC that matches.
std::string Prelude(std::uint32_t total, std::uint32_t headers) {
  std::string p = Be32(total) + Be32(headers);
  return p + Be32(Crc(p));
}

std::string Flip(std::string m, std::size_t at) {
  // Toggling the low bit changes one byte by the smallest amount so the matching CRC must catch
  // it.
  m[at] = static_cast<char>(m[at] ^ 1);
  return m;
}

TEST(EventStream, BadFramesLatchKeepingTheMessagesBefore) {
  // Header block: name length 2, "id", type byte 7, 2-byte value length 1, "x", seven bytes in
  // all.
  const std::string type7 = std::string("\x02id\x07\x00\x01x", 7);
  const std::string good = Message(type7, "{}");
  // Byte 9 lies in the prelude CRC and byte 3 in the total length, which the prelude CRC catches
  // first; Prelude(20, 5) leaves only 4 bytes for 5 header bytes.
  struct Case {
    const char* name;
    std::string bad;
    std::string_view reason;  // empty: no latch, only an incomplete message
  } cases[] = {
      {"message CRC", Flip(good, good.size() - 5), kMessageCrcMismatch},
      {"prelude CRC", Flip(good, 9), kPreludeCrcMismatch},
      {"length flipped under its CRC", Flip(good, 3), kPreludeCrcMismatch},
      {"declared over the bound", Prelude(1u << 20, 0), kMessageSizeExceeded},
      {"shorter than prelude and CRC", Prelude(15, 0), kMalformedMessage},
      {"headers past the payload", Prelude(20, 5) + "abcd", kMalformedMessage},
      {"unknown header type", Message(std::string("\x01k\x0a", 3), ""), kMalformedMessage},
      {"header value past its block", Message(std::string("\x01k\x07\x00\x09xy", 6), ""), kMalformedMessage},
      {"header name past its block", Message(std::string("\x09k", 2), ""), kMalformedMessage},
      {"truncated", good.substr(0, good.size() - 1), ""},
  };
  Limits limits;
  // 4096 admits the good frames but not the 1 << 20 declared length.
  limits.max_stream_buffer_bytes = 4096;
  for (const Case& c : cases) {
    // A truncated message ends its stream; the others have more after them.
    const std::string stream = good + good + c.bad + (c.reason.empty() ? "" : good);
    // Whole stream, single bytes and 7-byte pieces, so bad frames straddle feed boundaries.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
      EventStreamParser parser(limits);
      std::vector<EventStreamMessage> got;
      for (std::size_t i = 0; i < stream.size(); i += piece) {
        for (auto& m : parser.feed(std::string_view(stream).substr(i, piece))) got.push_back(std::move(m));
      }
      if (c.reason.empty()) {
        EXPECT_EQ(got.size(), 2u) << c.name;
        EXPECT_FALSE(parser.disabled_reason().has_value()) << c.name;
        // The cut message stays held, waiting for bytes that never come.
        EXPECT_EQ(parser.buffered(), c.bad.size()) << c.name;
        continue;
      }
      ASSERT_EQ(got.size(), 2u) << c.name << " piece " << piece;
      EXPECT_EQ(got[0].Header("id"), "x");
      EXPECT_EQ(got[1].payload, "{}");
      EXPECT_EQ(parser.disabled_reason(), c.reason) << c.name;
      EXPECT_EQ(parser.state(), EventStreamParser::State::kDisabled);
      EXPECT_EQ(parser.buffered(), 0u);
      // A latched parser ignores all later input, even a valid frame.
      EXPECT_TRUE(parser.feed(good).empty());
    }
  }
}

TEST(EventStream, AMessageAtTheBoundIsReadAndOneByteMoreIsNot) {
  // 16 bytes of framing plus 84 of payload make exactly 100.
  const std::string at_bound = Message("", std::string(100 - 16, 'p'));
  Limits limits;
  limits.max_stream_buffer_bytes = 100;
  EventStreamParser fits(limits);
  EXPECT_EQ(fits.feed(at_bound).size(), 1u);
  limits.max_stream_buffer_bytes = 99;
  EventStreamParser over(limits);
  // The 12-byte prelude alone reveals the 100-byte total, so the parser disables before any
  // payload arrives.
  EXPECT_TRUE(over.feed(at_bound.substr(0, 12)).empty());
  EXPECT_EQ(over.disabled_reason(), kMessageSizeExceeded);
}

// Found by the fuzzer: under a bound smaller than a prelude, a prelude fed in
// pieces was held whole before its length could be checked.
TEST(EventStream, ABoundBelowTheSmallestMessageHoldsNothing) {
  const std::string m = Message("", "");
  Limits limits;
  limits.max_stream_buffer_bytes = kEventStreamMinMessage - 1;
  for (std::size_t piece : {std::size_t{1}, m.size()}) {
    EventStreamParser parser(limits);
    for (std::size_t i = 0; i < m.size(); i += piece) {
      EXPECT_TRUE(parser.feed(std::string_view(m).substr(i, piece)).empty());
      // Even a partial prelude must not be held beyond the bound.
      EXPECT_LE(parser.buffered(), limits.max_stream_buffer_bytes);
    }
    EXPECT_EQ(parser.disabled_reason(), kMessageSizeExceeded);
  }
  limits.max_stream_buffer_bytes = kEventStreamMinMessage;
  EventStreamParser smallest(limits);
  EXPECT_EQ(smallest.feed(m).size(), 1u);
}

TEST(EventStream, SniffNeedsAWholePreludeWithItsCrc) {
  const std::string m = Message("", "x");
  EXPECT_TRUE(looks_like_event_stream(m));
  // The whole prelude with its CRC is enough to decide; one byte fewer is not.
  EXPECT_TRUE(looks_like_event_stream(m.substr(0, 12)));
  EXPECT_FALSE(looks_like_event_stream(m.substr(0, 11)));
  // Byte 10 is inside the prelude CRC.
  EXPECT_FALSE(looks_like_event_stream(Flip(m, 10)));
  // A prelude with a valid CRC but a total below the framing size is still rejected.
  EXPECT_FALSE(looks_like_event_stream(Prelude(15, 0)));
  EXPECT_FALSE(looks_like_event_stream("{\"message\":\"Too many requests\"}"));
  EXPECT_FALSE(looks_like_event_stream("data: {}\n\n"));
}

TEST(Base64, DecodesWhatItEncodesAndRejectsTheRest) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x80"}) {
    EXPECT_EQ(DecodeBase64(Base64(bytes)), std::string(bytes));
  }
  // Rejected: missing padding, excess padding, non-zero leftover bits, a character outside the
  // alphabet, data after padding and an embedded space.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "====", "Zh==", "Zm9=", "Zm9v!A==", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace nimbet

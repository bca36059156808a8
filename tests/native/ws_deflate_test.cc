/*
 * Tests permessage-deflate support. ParseWsDeflateOffer reads a server's acceptance string into
 * per-direction settings: whether context takeover is disabled and the maximum window bits. A
 * WsParser constructed with a WsDeflateDirection inflates compressed messages and reports each
 * one's compression flag, any problem and the decoded length in message_info. CompressedFrames
 * produces the wire input with zlib's raw deflate, keeping one stream across messages.
 */
#include "protocol/ws_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "protocol/websocket.h"

namespace nimbet {
namespace {

// The two directions are compared only when the header is accepted.
struct OfferCase {
  std::string header;
  bool accepted;
  WsDeflateDirection client_to_server;
  WsDeflateDirection server_to_client;
};

TEST(WsDeflateOffer, ReadsTheServersAcceptance) {
  // Window bits default to 15, and a bare client_max_window_bits also gives 15. Parameter names
  // are case-insensitive and values may be quoted. The permessage-deflate entry is found after
  // other extensions, and unknown parameters are ignored. Values of 16 and 7, a non-numeric value
  // and a repeated parameter are refused.
  const OfferCase cases[] = {
      {"permessage-deflate", true, {false, 15}, {false, 15}},
      {"permessage-deflate; client_max_window_bits", true, {false, 15}, {false, 15}},
      {"permessage-deflate; server_max_window_bits=12; client_max_window_bits=12", true,
       {false, 12}, {false, 12}},
      {"PerMessage-Deflate ; Client_No_Context_Takeover ; server_max_window_bits=\"9\"", true,
       {true, 15}, {false, 9}},
      {"x-webkit-deflate-frame, permessage-deflate; server_no_context_takeover", true,
       {false, 15}, {true, 15}},
      {"permessage-deflate; unknown_parameter=1", true, {false, 15}, {false, 15}},
      {"", false, {}, {}},
      {"x-webkit-deflate-frame", false, {}, {}},
      {"permessage-deflate; server_max_window_bits=16", false, {}, {}},
      {"permessage-deflate; client_max_window_bits=7", false, {}, {}},
      {"permessage-deflate; server_max_window_bits=1x", false, {}, {}},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", false, {},
       {}},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.header);
    const std::optional<WsDeflateOffer> offer = ParseWsDeflateOffer(c.header);
    ASSERT_EQ(offer.has_value(), c.accepted);
    if (!offer) continue;
    EXPECT_EQ(offer->client_to_server.no_context_takeover, c.client_to_server.no_context_takeover);
    EXPECT_EQ(offer->client_to_server.max_window_bits, c.client_to_server.max_window_bits);
    EXPECT_EQ(offer->server_to_client.no_context_takeover, c.server_to_client.no_context_takeover);
    EXPECT_EQ(offer->server_to_client.max_window_bits, c.server_to_client.max_window_bits);
  }
}

// Unmasked frames of `texts`, each compressed as one message with the window
// carried over, masked with `key` when given.
std::string CompressedFrames(const std::vector<std::string>& texts, const unsigned char* key) {
  z_stream zs{};
  // Window bits of -15 give raw deflate with no zlib header or trailer; one stream serves all
  // texts, so later messages can refer back to earlier ones.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  for (const std::string& text : texts) {
    std::string payload(text.size() + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(payload.data());
    zs.avail_out = static_cast<uInt>(payload.size());
    // Z_SYNC_FLUSH ends each message on a byte boundary with the empty block 00 00 FF FF, which
    // the wire format leaves out.
    EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    payload.resize(payload.size() - zs.avail_out - 4);  // without 00 00 FF FF
    // Only the seven-bit length form is written below, so each payload must stay under 126 bytes.
    EXPECT_LT(payload.size(), 126u);
    // 0xC1 sets FIN, RSV1 (the compressed-message flag) and the text opcode.
    out += static_cast<char>(0xC1);
    out += static_cast<char>(payload.size() | (key ? 0x80 : 0));
    if (key) {
      out.append(reinterpret_cast<const char*>(key), 4);
      // Masking is applied after compression, to the compressed bytes.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    out += payload;
  }
  deflateEnd(&zs);
  return out;
}

TEST(WsDeflateParser, MaskedMessagesInflateWhateverTheFeedSplit) {
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  const std::vector<std::string> texts = {"hello hello hello", "hello hello hello", "{\"a\":1}"};
  const std::string wire = CompressedFrames(texts, key);
  // Piece sizes of the whole input, one byte and seven bytes split headers, mask keys and
  // compressed data across feeds.
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    // Default settings keep the context, so the repeated second text inflates from the window
    // carried over from the first.
    WsParser parser(Limits{}, WsDeflateDirection{});
    std::vector<std::string> got;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      WsFeedResult r = parser.feed(std::string_view(wire).substr(at, piece));
      for (std::size_t i = 0; i < r.messages.size(); ++i) {
        EXPECT_TRUE(r.message_info[i].compressed);
        EXPECT_FALSE(r.message_info[i].problem.has_value());
        EXPECT_EQ(r.message_info[i].length, r.messages[i].size());
        got.push_back(r.messages[i]);
      }
    }
    EXPECT_EQ(got, texts);
  }
}

TEST(WsDeflateParser, SampleIsTheStartOfTheDecodedMessage) {
  Limits limits;
  limits.ws_sample_bytes = 5;
  WsParser parser(limits, WsDeflateDirection{});
  WsFeedResult r = parser.feed(CompressedFrames({"abcdefghij"}, nullptr));
  ASSERT_EQ(r.messages.size(), 1u);
  // The sample holds the first 5 decoded bytes, while length reports all 10.
  EXPECT_EQ(r.messages[0], "abcde");
  EXPECT_EQ(r.message_info[0].length, 10u);
}

}  // namespace
}  // namespace nimbet

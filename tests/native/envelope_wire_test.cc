#include <gtest/gtest.h>

#include "codec/envelope.h"

namespace nimbet::envelope {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(EnvelopeWire, EmptyEnvelopeIsZeroBytes) {
  EXPECT_EQ(SerializeEnvelope(Envelope{}), "");
  auto parsed = ParseEnvelope("");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->header);
  EXPECT_TRUE(parsed->items.empty());
}

TEST(EnvelopeWire, RoundTrip) {
  Envelope e;
  e.header.emplace().event_id = "ev";
  EnvelopeItem item;
  Span& s = item.payload.emplace<EnvelopeItem::kSpan>();
  s.name = "n";
  s.server_port = -1;
  KeyValue kv{"k", AnyValue{}};
  kv.value->value.emplace<AnyValue::kString>("");
  s.extra.push_back(kv);
  s.capture_integrity.emplace().limitation_codes = {21, 9001, 77};
  e.items.push_back(item);
  std::string bytes = SerializeEnvelope(e);
  auto back = ParseEnvelope(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(SerializeEnvelope(*back), bytes);
  EXPECT_EQ(
      Hex(bytes),
      "0a040a0265761223122122016e4a070a016b12020a00a001ffffffffffffffffff01ca01064a0415a9464d");
}

// A key pointing at static text and a key owning the same text are the same
// key on the wire and to every comparison, through copies, moves (a list
// regrowing) and reassignment either way.
TEST(EnvelopeWire, StaticAndOwnedKeysAgree) {
  static constexpr std::string_view kText = "gen_ai.request.model.longer.than.inline";
  const codec::AttributeKey fixed = codec::AttributeKey::Static(kText);
  EXPECT_EQ(fixed.data(), kText.data());
  codec::AttributeKey reassigned = codec::AttributeKey::Static("other.static.text.of.some.size");
  reassigned.assign(kText);
  codec::AttributeKey moved_from{std::string(kText)};
  codec::AttributeKey overwritten(std::string("an.owned.key.that.is.replaced"));
  overwritten = fixed;
  const codec::AttributeKey keys[] = {
      fixed, codec::AttributeKey(std::string(kText)), reassigned, std::move(moved_from),
      overwritten};
  std::vector<KeyValue> list;
  for (const codec::AttributeKey& key : keys) {
    EXPECT_EQ(key, kText);
    EXPECT_EQ(key, fixed);
    list.push_back(KeyValue{key, std::nullopt});
  }
  list.resize(1000);  // regrows: every entry moves
  KeyValueList owned_only;
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(list[i].key, kText);
    owned_only.values.push_back(KeyValue{std::string(kText), std::nullopt});
  }
  list.resize(std::size(keys));
  KeyValueList mixed{list};
  EXPECT_EQ(proto::Encode(mixed), proto::Encode(owned_only));
}

TEST(EnvelopeWire, UndeclaredFieldsAreDroppedAndUnlistedEnumsKept) {
  // Envelope.items -> EnvelopeItem.span -> Span.transport holding field 7
  // (undeclared), protocol 9 (unlisted) and a group at field 8.
  const std::string transport("\x3a\x01x\x10\x09\x43\x08\x01\x44", 9);
  const std::string span =
      std::string("\x8a\x01", 2) + static_cast<char>(transport.size()) + transport;
  const std::string item = std::string("\x12") + static_cast<char>(span.size()) + span;
  const std::string bytes = std::string("\x12") + static_cast<char>(item.size()) + item;
  auto parsed = ParseEnvelope(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const Span& s = std::get<EnvelopeItem::kSpan>(parsed->items[0].payload);
  EXPECT_EQ(s.transport->protocol, 9);
  EXPECT_EQ(Hex(SerializeEnvelope(*parsed)),
            "12071205"
            "8a01021009");
}

TEST(EnvelopeWire, SkippingInsideTheDeepestMessageHitsTheLimit) {
  // The reference decoder counts a skipped field as a level: an undeclared
  // field inside a message at level 100 is over the limit.
  std::string msg("\x48\x01", 2);
  auto wrap = [](int field, const std::string& body) {
    std::string out(1, static_cast<char>(field << 3 | 2));
    std::uint64_t n = body.size();
    while (n >= 0x80) {
      out.push_back(static_cast<char>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    return out + body;
  };
  for (int level = 100; level >= 5; --level) msg = wrap(level % 2 == 1 ? 6 : 1, msg);
  const std::string envelope = wrap(2, wrap(2, wrap(9, wrap(2, msg))));
  auto parsed = ParseEnvelope(envelope);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().message.ends_with("recursion limit reached"));
  // Without the undeclared field the same nesting parses.
  std::string ok;
  for (int level = 100; level >= 5; --level) ok = wrap(level % 2 == 1 ? 6 : 1, ok);
  EXPECT_TRUE(ParseEnvelope(wrap(2, wrap(2, wrap(9, wrap(2, ok))))));
}

}  // namespace
}  // namespace nimbet::envelope

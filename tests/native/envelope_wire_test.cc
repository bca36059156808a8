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

}  // namespace
}  // namespace nimbet::envelope

// The codec against serializations made by the reference protobuf runtime
// (golden/make_codec_golden.py wrote golden/codec_golden.inc).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>

#include "codec/envelope.h"
#include "codec/otlp.h"

namespace nimbet {
namespace {

// One golden: a case name and the reference serialization as lowercase-or-uppercase hex text;
// names starting with "otlp_" are OTLP trace requests, all others are envelopes.
struct Golden {
  std::string_view name;
  std::string_view hex;
};

// Filled entirely from the included table; the tests below iterate it in order, so adding an entry
// there adds it to every loop here.
constexpr Golden kGolden[] = {
#include "golden/codec_golden.inc"
};

// Reads two hex digits per byte and ignores a trailing odd digit, because the loop needs i + 1
// inside the string: "0a1" gives the single byte 0x0a.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Linear search by exact name; an unknown name records a non-fatal failure and returns an empty
// string, so the calling comparison still runs and fails against "".
std::string GoldenBytes(std::string_view name) {
  for (const auto& g : kGolden) {
    if (g.name == name) return Unhex(g.hex);
  }
  ADD_FAILURE() << "no golden " << name;
  return {};
}

// Round trip at the byte level: decoding a golden and serializing it again must reproduce the
// reference bytes exactly, which also pins field order and varint widths.
TEST(CodecGolden, EveryGoldenDecodesAndReencodesIdentically) {
  for (const auto& g : kGolden) {
    const std::string bytes = Unhex(g.hex);
    if (g.name.starts_with("otlp_")) {
      auto request = otlp::ParseTraces(bytes);
      ASSERT_TRUE(request) << g.name << ": " << request.error().message;
      EXPECT_EQ(otlp::SerializeTraces(*request), bytes) << g.name;
      // The size computation must agree with what serialization actually writes, or length
      // prefixes of enclosing messages would be wrong.
      EXPECT_EQ(proto::SizeOf(*request), bytes.size()) << g.name;
    } else {
      auto envelope = envelope::ParseEnvelope(bytes);
      ASSERT_TRUE(envelope) << g.name << ": " << envelope.error().message;
      EXPECT_EQ(envelope::SerializeEnvelope(*envelope), bytes) << g.name;
    }
  }
}

TEST(CodecGolden, BuiltEnvelopesMatchTheReferenceBytes) {
  using namespace envelope;
  EXPECT_EQ(SerializeEnvelope(Envelope{}), GoldenBytes("envelope_empty"));

  Envelope e;
  // s points into the only item's payload variant; nothing below adds items, which would
  // reallocate the vector and leave s dangling.
  Span& s = e.items.emplace_back().payload.emplace<EnvelopeItem::kSpan>();
  s.extra.push_back(KeyValue{"k", AnyValue{}});
  // An explicitly set empty string is still written, unlike an unset value, and must match the
  // reference bytes for that case.
  s.extra.back().value->value.emplace<AnyValue::kString>("");
  EXPECT_EQ(SerializeEnvelope(e), GoldenBytes("anyvalue_empty_string"));

  s.extra.clear();
  // Present but all-default submessages are still written as empty length-delimited fields.
  s.transport.emplace().timing.emplace();
  EXPECT_EQ(SerializeEnvelope(e), GoldenBytes("transport_timing_zero"));

  s.transport.reset();
  s.capture_integrity.emplace().limitation_codes = {9001};
  EXPECT_EQ(SerializeEnvelope(e), GoldenBytes("limitation_9001"));

  s.capture_integrity.reset();
  // A negative int32 is written sign-extended to a 10-byte varint, as the reference runtime does.
  s.server_port = -1;
  s.kind = 2;
  EXPECT_EQ(SerializeEnvelope(e), GoldenBytes("negative_int32_and_kind"));

  // -0.0 is not written (the reference runtime would write it); NaN is.
  s.server_port = 0;
  // Zeroing these drops them from the output again, so the next comparison reduces to the
  // transport_timing_zero shape.
  s.kind = 0;
  s.transport.emplace().timing.emplace().ttfb_ms = -0.0f;
  EXPECT_EQ(SerializeEnvelope(e), GoldenBytes("transport_timing_zero"));
  s.transport->timing->ttfb_ms = NAN;
  EXPECT_NE(SerializeEnvelope(e), GoldenBytes("transport_timing_zero"));
}

TEST(CodecGolden, FullEnvelopeFieldsReadBack) {
  auto parsed = envelope::ParseEnvelope(GoldenBytes("full_envelope"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  const envelope::Envelope& e = *parsed;
  ASSERT_TRUE(e.header && e.header->sdk && e.header->resource);
  // Needs all 64 bits; a value routed through a double would lose the final 1.
  EXPECT_EQ(e.header->sent_at_unix_nano, 1'700'000'000'000'000'001ULL);
  EXPECT_EQ(e.header->sdk->adapters, (std::vector<std::string>{"openai", ""}));
  ASSERT_EQ(e.items.size(), 4u);
  const auto& s = std::get<envelope::EnvelopeItem::kSpan>(e.items[0].payload);
  EXPECT_EQ(s.name, "chat \xC3\xA9\xE6\xBC\xA2");
  // Values above INT64_MAX check the unsigned 64-bit path end to end.
  EXPECT_EQ(s.start_time_unix_nano, (1ULL << 63) + 5);
  EXPECT_EQ(s.end_time_unix_nano, UINT64_MAX);
  // INT64_MIN is the longest negative varint and must read back unchanged.
  EXPECT_EQ(std::get<envelope::AnyValue::kInt>(s.extra[0].value->value), INT64_MIN);
  EXPECT_TRUE(
      std::isinf(std::get<envelope::AnyValue::kDouble>(s.events[0].attributes[0].value->value)));
  ASSERT_TRUE(s.transport && s.transport->timing && s.transport->sse);
  // NaN compares unequal to itself, so only isnan can confirm it survived.
  EXPECT_TRUE(std::isnan(s.transport->timing->ttft_ms));
  EXPECT_EQ(s.transport->response_modality, 77);
  EXPECT_EQ(s.transport->chunk_index, -2);
  // Repeated enums keep order and duplicates.
  EXPECT_EQ(s.capture_sources, (std::vector<std::int32_t>{1, 8, 1}));
  EXPECT_EQ(s.capture_integrity->limitation_codes, (std::vector<std::int32_t>{21, 0, 77}));
  EXPECT_FLOAT_EQ(s.correlation->confidence, 0.9f);
  EXPECT_EQ(s.correlation->parent_source, 7);
  const auto& report = std::get<envelope::EnvelopeItem::kClientReport>(e.items[2].payload);
  EXPECT_EQ(report.discarded_events.at("queue_full"), 6);
  EXPECT_EQ(report.uptime_ms, -4);
  // An item whose payload field is absent decodes to the kNone alternative rather than failing.
  EXPECT_EQ(e.items[3].payload.index(), envelope::EnvelopeItem::kNone);
}

TEST(CodecGolden, OtlpRequestFieldsReadBack) {
  auto parsed = otlp::ParseTraces(GoldenBytes("otlp_request"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto& rs = parsed->resource_spans.at(0);
  EXPECT_EQ(rs.schema_url, "https://schema");
  EXPECT_EQ(rs.resource->dropped_attributes_count, 1u);
  const auto& ss = rs.scope_spans.at(0);
  EXPECT_EQ(ss.scope->name, "nimbet.python");
  ASSERT_EQ(ss.spans.size(), 2u);
  const otlp::Span& span = ss.spans[0];
  EXPECT_EQ(span.flags, 0x301u);
  EXPECT_EQ(span.kind, 3);
  EXPECT_EQ(span.trace_state, "k=v");
  ASSERT_EQ(span.attributes.size(), 7u);
  EXPECT_EQ(std::get<otlp::AnyValue::kBytes>(span.attributes[3].value->value), "\xFF");
  const auto& array = std::get<otlp::AnyValue::kArray>(span.attributes[4].value->value);
  EXPECT_EQ(array.values.size(), 2u);
  EXPECT_EQ(span.attributes[5].value->value.index(), otlp::AnyValue::kKvlist);
  EXPECT_FALSE(span.attributes[6].value.has_value());
  EXPECT_EQ(span.links.at(0).flags, 1u);
  EXPECT_EQ(span.events.at(0).dropped_attributes_count, 1u);
  EXPECT_EQ(span.status->code, 2);
  // Status must be present even though the golden's second span may carry no status fields, so an
  // empty submessage is kept as set.
  EXPECT_TRUE(ss.spans[1].status.has_value());

  // Building the same bytes from scratch: OTLP numbers bytes 7, array 5, kvlist 6.
  otlp::KeyValue kv{"b", otlp::AnyValue{}};
  kv.value->value.emplace<otlp::AnyValue::kBytes>("\xFF");
  // Tag 0x3a is field 7 with wire type 2 (7 << 3 | 2 = 58); the literal is split after "\x01" so
  // that "b" is not read as a hex digit, and the length 8 is given explicitly.
  EXPECT_EQ(proto::Encode(kv), std::string("\x0a\x01"
                                           "b\x12\x03\x3a\x01\xff",
                                           8));
  EXPECT_EQ(otlp::SerializeTraces(otlp::ExportTraceServiceRequest{}), GoldenBytes("otlp_empty"));
}

// Seeded mutations of every golden: decoding either fails with a decode
// error or yields a message whose serialization reads back to the same bytes.
TEST(CodecGolden, MutatedGoldensDecodeOrFailCleanly) {
  // A fixed seed makes every run apply the same mutations, so a failure reproduces.
  std::mt19937 rng(7);
  for (const auto& g : kGolden) {
    const std::string original = Unhex(g.hex);
    // An empty golden would make rng() % data.size() divide by zero.
    if (original.empty()) continue;
    for (int round = 0; round < 500; ++round) {
      std::string data = original;
      // One to four edits per round.
      const int edits = 1 + static_cast<int>(rng() % 4);
      // The emptiness check is needed because an erase can consume the whole string, and the
      // modulo below would then divide by zero.
      for (int e = 0; e < edits && !data.empty(); ++e) {
        const std::size_t pos = rng() % data.size();
        // Overwrite one byte, insert one byte, or erase one to eight bytes; erase stops at the end
        // of the string.
        switch (rng() % 3) {
          case 0:
            data[pos] = static_cast<char>(rng());
            break;
          case 1:
            data.insert(pos, 1, static_cast<char>(rng()));
            break;
          default:
            data.erase(pos, 1 + rng() % 8);
        }
      }
      if (g.name.starts_with("otlp_")) {
        auto parsed = otlp::ParseTraces(data);
        if (!parsed) {
          EXPECT_TRUE(parsed.error().message.starts_with("failed to decode Protobuf message: "));
          continue;
        }
        // The reserialized bytes need not equal the mutated input, since undeclared fields can be
        // dropped; they must instead be a fixed point of parse-then-serialize.
        const std::string again = otlp::SerializeTraces(*parsed);
        auto reparsed = otlp::ParseTraces(again);
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(otlp::SerializeTraces(*reparsed), again);
      } else {
        auto parsed = envelope::ParseEnvelope(data);
        if (!parsed) {
          EXPECT_TRUE(parsed.error().message.starts_with("failed to decode Protobuf message: "));
          continue;
        }
        const std::string again = envelope::SerializeEnvelope(*parsed);
        auto reparsed = envelope::ParseEnvelope(again);
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(envelope::SerializeEnvelope(*reparsed), again);
      }
    }
  }
}

}  // namespace
}  // namespace nimbet

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "codec/otlp/prepare.h"
#include "codec/otlp/split.h"

namespace nimbet::otlp {
namespace {

// Inflates one gzip member with zlib, the reference implementation.
std::string Gunzip(const std::string& member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, FixedHeaderAndZlibInflates) {
  for (const std::string& input :
       {std::string(), std::string("hello"), std::string(100000, 'x') + "tail"}) {
    Result<std::string> member = codec::gzip(input);
    ASSERT_TRUE(member);
    ASSERT_GE(member->size(), 18u);
    EXPECT_EQ(member->substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(Gunzip(*member), input);
  }
}

KeyValue Kv(std::string key, std::string value) {
  KeyValue kv{std::move(key), AnyValue{}};
  kv.value->value.emplace<AnyValue::kString>(std::move(value));
  return kv;
}

// A span whose encoding grows with `filler` bytes of incompressible payload.
Span MakeSpan(int id, std::size_t filler, std::mt19937& rng) {
  Span s;
  s.name = "span-" + std::to_string(id);
  s.span_id = std::string(8, static_cast<char>(id));
  std::string payload(filler, '\0');
  for (char& c : payload) c = static_cast<char>('A' + rng() % 26);
  s.attributes.push_back(Kv("id", std::to_string(id)));
  if (filler > 0) s.attributes.push_back(Kv("nimbet.input_data", std::move(payload)));
  return s;
}

ExportTraceServiceRequest RequestOf(std::vector<Span> spans) {
  Template tmpl;
  tmpl.resource.emplace().attributes.push_back(Kv("service.name", "svc"));
  tmpl.scope.emplace().name = "nimbet.python";
  return tmpl.request(std::move(spans));
}

// The spans of every body, in order, as their "id" values.
std::vector<std::string> Ids(const Requests& r, bool compressed) {
  std::vector<std::string> ids;
  for (const std::string& body : r.bodies) {
    Result<ExportTraceServiceRequest> decoded = ParseTraces(compressed ? Gunzip(body) : body);
    EXPECT_TRUE(decoded);
    EXPECT_EQ(decoded->resource_spans.size(), 1u);
    for (const Span& s : decoded->resource_spans[0].scope_spans.at(0).spans) {
      ids.emplace_back(std::get<AnyValue::kString>(s.attributes.at(0).value->value));
    }
  }
  return ids;
}

std::uint64_t EncodedSize(std::vector<Span> spans) {
  return SerializeTraces(RequestOf(std::move(spans))).size();
}

TEST(OtlpSplit, ProportionalCutOfTenEqualSpans) {
  std::mt19937 rng(1);
  std::vector<Span> spans;
  for (int i = 0; i < 10; ++i) spans.push_back(MakeSpan(i, 200, rng));
  const std::uint64_t whole = EncodedSize(spans);
  Limits limits;
  // The whole request measures about 2.5 times the limit (parts 3, chunk 4),
  // and a group of four spans fits exactly.
  limits.max_otlp_request_bytes = EncodedSize(std::vector<Span>(spans.begin(), spans.begin() + 4));
  ASSERT_EQ((whole + limits.max_otlp_request_bytes - 1) / limits.max_otlp_request_bytes, 3u);
  Result<Requests> r = encode_requests(RequestOf(spans), limits, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bodies.size(), 3u);
  EXPECT_EQ(r->dropped, 0u);
  std::vector<std::size_t> counts;
  for (const std::string& body : r->bodies) {
    counts.push_back(ParseTraces(body)->resource_spans[0].scope_spans[0].spans.size());
    EXPECT_LE(body.size(), limits.max_otlp_request_bytes);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2}));
}

TEST(OtlpSplit, OversizedPayloadIsDroppedAndMarked) {
  std::mt19937 rng(2);
  std::vector<Span> spans{MakeSpan(0, 10, rng), MakeSpan(1, 5000, rng), MakeSpan(2, 10, rng)};
  for (bool compress : {false, true}) {
    Limits limits;
    limits.max_otlp_request_bytes = 1000;
    Result<Requests> r = encode_requests(RequestOf(spans), limits, compress);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dropped, 0u);
    EXPECT_EQ(Ids(*r, compress), (std::vector<std::string>{"0", "1", "2"}));
    for (const std::string& body : r->bodies) {
      EXPECT_LE(body.size(), 1000u);
      ExportTraceServiceRequest d = *ParseTraces(compress ? Gunzip(body) : body);
      for (const Span& s : d.resource_spans[0].scope_spans[0].spans) {
        if (s.name != "span-1") continue;
        ASSERT_EQ(s.attributes.size(), 2u);
        EXPECT_EQ(s.attributes[1].key, "nimbet.limitations");
      }
    }
  }
}

TEST(OtlpSplit, SpanTooBigEvenWithoutPayloadIsCounted) {
  std::mt19937 rng(3);
  std::vector<Span> spans{MakeSpan(0, 10, rng), MakeSpan(1, 10, rng), MakeSpan(2, 10, rng)};
  spans[1].name = std::string(3000, 'n');
  Limits limits;
  limits.max_otlp_request_bytes = 1000;
  Result<Requests> r = encode_requests(RequestOf(spans), limits, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped, 1u);
  EXPECT_EQ(Ids(*r, false), (std::vector<std::string>{"0", "2"}));
}

TEST(OtlpSplit, LimitZeroDropsEverySpan) {
  std::mt19937 rng(4);
  std::vector<Span> spans;
  for (int i = 0; i < 5; ++i) spans.push_back(MakeSpan(i, i * 10, rng));
  for (bool compress : {false, true}) {
    Limits limits;
    limits.max_otlp_request_bytes = 0;
    Result<Requests> r = encode_requests(RequestOf(spans), limits, compress);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bodies.empty());
    EXPECT_EQ(r->dropped, 5u);
  }
}

TEST(OtlpSplit, EmptyRequestAndExactFit) {
  Result<Requests> empty = encode_requests({}, Limits{}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bodies.empty());
  EXPECT_EQ(empty->dropped, 0u);

  std::mt19937 rng(5);
  std::vector<Span> spans{MakeSpan(0, 50, rng)};
  Limits limits;
  limits.max_otlp_request_bytes = EncodedSize(spans);
  Result<Requests> exact = encode_requests(RequestOf(spans), limits, false);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->bodies.size(), 1u);
  EXPECT_EQ(exact->bodies[0], SerializeTraces(RequestOf(spans)));
}

TEST(OtlpSplit, CompressedSizeDecides) {
  // 20 spans of highly compressible text: too big raw, fits compressed once
  // the raw check passes, so compression lets larger groups through.
  std::vector<Span> spans;
  for (int i = 0; i < 20; ++i) {
    Span s;
    s.attributes.push_back(Kv("id", std::to_string(i)));
    s.attributes.push_back(Kv("nimbet.output_data", std::string(400, 'z')));
    spans.push_back(std::move(s));
  }
  Limits limits;
  limits.max_otlp_request_bytes = EncodedSize(spans) / 3;
  Result<Requests> plain = encode_requests(RequestOf(spans), limits, false);
  Result<Requests> gz = encode_requests(RequestOf(spans), limits, true);
  ASSERT_TRUE(plain && gz);
  EXPECT_EQ(Ids(*plain, false), Ids(*gz, true));
  EXPECT_EQ(Ids(*gz, true).size(), 20u);
  for (const std::string& body : gz->bodies) {
    EXPECT_LE(body.size(), limits.max_otlp_request_bytes);
    EXPECT_EQ(body.substr(0, 3), "\x1f\x8b\x08");
  }
}

// A span with `noise` + 1 incompressible letters and `zs` bytes that compress
// to almost nothing in its payload.
Span CompressibleSpan(int id, std::size_t noise, std::size_t zs, std::mt19937& rng) {
  Span s = MakeSpan(id, noise + 1, rng);
  envelope::Payload& text = std::get<AnyValue::kString>(s.attributes.back().value->value);
  text = std::string(text) + std::string(zs, 'z');
  return s;
}

std::uint64_t GzipSize(std::vector<Span> spans) {
  return codec::gzip(SerializeTraces(RequestOf(std::move(spans))))->size();
}

TEST(OtlpSplit, LoneSpanKeepsPayloadWhenItsCompressedBodyFits) {
  // Over the limit raw, so only compressing tells whether the payload must
  // go: at a limit of exactly the compressed size it stays, one byte less
  // and it goes (the span itself is still sent, marked).
  std::mt19937 rng(6);
  const Span span = CompressibleSpan(0, 300, 6000, rng);
  const std::uint64_t gz = GzipSize({span});
  ASSERT_GT(EncodedSize({span}), gz + 1000);
  for (const std::uint64_t limit : {gz, gz - 1}) {
    Limits limits;
    limits.max_otlp_request_bytes = limit;
    Result<Requests> r = encode_requests(RequestOf({span}), limits, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dropped, 0u);
    ASSERT_EQ(r->bodies.size(), 1u);
    EXPECT_LE(r->bodies[0].size(), limit);
    const Span sent = ParseTraces(Gunzip(r->bodies[0]))->resource_spans[0].scope_spans[0].spans[0];
    if (limit == gz) {
      EXPECT_EQ(r->bodies[0], *codec::gzip(SerializeTraces(RequestOf({span}))));
    } else {
      ASSERT_EQ(sent.attributes.size(), 2u);
      EXPECT_EQ(sent.attributes[1].key, "nimbet.limitations");
    }
  }
  // Without compression the raw size is the final size: the payload goes.
  Limits limits;
  limits.max_otlp_request_bytes = gz;
  Result<Requests> plain = encode_requests(RequestOf({span}), limits, false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->bodies.size(), 1u);
  EXPECT_EQ(ParseTraces(plain->bodies[0])->resource_spans[0].scope_spans[0].spans[0].attributes[1].key,
            "nimbet.limitations");
}

TEST(OtlpSplit, LoneSpanWithoutPayloadIsKeptWhenItsCompressedBodyFits) {
  // A long, repetitive name: too big raw even without a payload, but its
  // compressed body fits, so it is sent rather than counted.
  std::mt19937 rng(7);
  Span span = MakeSpan(0, 10, rng);
  span.name = std::string(5000, 'n');
  Limits limits;
  limits.max_otlp_request_bytes = 1000;
  Result<Requests> r = encode_requests(RequestOf({span}), limits, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped, 0u);
  EXPECT_EQ(Ids(*r, true), (std::vector<std::string>{"0"}));
}

TEST(OtlpSplit, BatchOverRawLimitIsSplitBeforeCompressing) {
  // Two spans that would fit together compressed are still cut raw first
  // (no data is lost by a split), and each keeps its payload alone.
  std::mt19937 rng(8);
  std::vector<Span> spans{CompressibleSpan(0, 50, 3000, rng), CompressibleSpan(1, 50, 3000, rng)};
  Limits limits;
  limits.max_otlp_request_bytes = 2000;
  ASSERT_LE(GzipSize(spans), 2000u);
  ASSERT_GT(EncodedSize({spans[0]}), 2000u);
  Result<Requests> r = encode_requests(RequestOf(spans), limits, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped, 0u);
  ASSERT_EQ(r->bodies.size(), 2u);
  for (const std::string& body : r->bodies) {
    const Span sent = ParseTraces(Gunzip(body))->resource_spans[0].scope_spans[0].spans.at(0);
    ASSERT_EQ(sent.attributes.size(), 2u);
    EXPECT_EQ(sent.attributes[1].key, "nimbet.input_data");
  }
}

// A lone span keeps its payload exactly when its compressed body fits, for
// random mixes of noise and compressible bytes and random limits.
TEST(OtlpSplit, RandomLoneSpansKeepPayloadExactlyWhenCompressedBodyFits) {
  std::mt19937 rng(43);
  for (int round = 0; round < 200; ++round) {
    const Span span = CompressibleSpan(0, rng() % 2000, rng() % 8000, rng);
    const std::uint64_t gz = GzipSize({span});
    Limits limits;
    limits.max_otlp_request_bytes = gz - 200 + rng() % 400;
    Result<Requests> r = encode_requests(RequestOf({span}), limits, true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bodies.size() + r->dropped, 1u);
    if (r->bodies.empty()) continue;
    EXPECT_LE(r->bodies[0].size(), limits.max_otlp_request_bytes);
    const Span sent = ParseTraces(Gunzip(r->bodies[0]))->resource_spans[0].scope_spans[0].spans[0];
    const bool kept = sent.attributes.size() == 2 && sent.attributes[1].key == "nimbet.input_data";
    EXPECT_EQ(kept, gz <= limits.max_otlp_request_bytes) << round;
  }
}

// Random span sizes and limits: every body fits as measured after
// compression, every span is either sent once or counted, and order holds.
TEST(OtlpSplit, RandomSizesAndLimitsKeepEverySpanAccounted) {
  std::mt19937 rng(42);
  for (int round = 0; round < 60; ++round) {
    const int n = 1 + static_cast<int>(rng() % 25);
    std::vector<Span> spans;
    for (int i = 0; i < n; ++i) spans.push_back(MakeSpan(i, rng() % 3000, rng));
    if (rng() % 4 == 0) spans[rng() % n].name = std::string(rng() % 4000, 'q');
    const bool compress = rng() % 2 == 0;
    Limits limits;
    limits.max_otlp_request_bytes = rng() % 6000;
    Result<Requests> r = encode_requests(RequestOf(spans), limits, compress);
    ASSERT_TRUE(r);
    std::vector<std::string> ids = Ids(*r, compress);
    for (const std::string& body : r->bodies) {
      EXPECT_LE(body.size(), limits.max_otlp_request_bytes);
    }
    EXPECT_EQ(ids.size() + r->dropped, static_cast<std::size_t>(n));
    for (std::size_t i = 1; i < ids.size(); ++i)
      EXPECT_LT(std::stoi(ids[i - 1]), std::stoi(ids[i]));
  }
}

}  // namespace
}  // namespace nimbet::otlp

/*
 * Tests the steps that prepare an OTLP request for export. cap_any and cap_attribute_values
 * shorten values so that their final rendering fits a byte cap. strip_any and its callers turn
 * byte values into text or Base64, with a ".encoding" marker for Base64. drop_payload_attributes
 * removes payload keys, and otlp_request chains mapping, capping and stripping under a pii mode.
 * Caps are measured on the rendered form, so a byte value headed for Base64 is cut to the length
 * whose encoding fits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/otlp/map.h"
#include "codec/otlp/prepare.h"
#include "common/base64.h"

namespace nimbet::otlp {
namespace {

AnyValue Str(std::string s) {
  AnyValue v;
  v.value.emplace<AnyValue::kString>(std::move(s));
  return v;
}

AnyValue Bytes(std::string s) {
  AnyValue v;
  v.value.emplace<AnyValue::kBytes>(std::move(s));
  return v;
}

KeyValue Kv(std::string key, AnyValue v) { return {std::move(key), std::move(v)}; }

// std::get throws std::bad_variant_access when the value is not a string, which fails the test.
std::string Text(const AnyValue& v) { return std::string(std::get<AnyValue::kString>(v.value)); }

std::vector<std::string> Keys(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> out;
  for (const KeyValue& kv : kvs) out.emplace_back(kv.key);
  return out;
}

// Gathers the names from every nimbet.limitations attribute and expects that attribute to hold an
// array of strings.
std::vector<std::string> Limitations(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> out;
  for (const KeyValue& kv : kvs) {
    if (kv.key != "nimbet.limitations") continue;
    for (const AnyValue& v : std::get<AnyValue::kArray>(kv.value->value).values) {
      out.push_back(Text(v));
    }
  }
  return out;
}

TEST(OtlpBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64(in), out);
  // These three bytes give output that uses the alphabet's two non-alphanumeric symbols. Three
  // input bytes yield four characters with no padding.
  EXPECT_EQ(Base64(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(OtlpCap, ValuesAgainstTheirRendering) {
  struct Case {
    const char* label;
    AnyValue value;
    std::uint64_t cap;
    bool shortened;
    std::string after;  // the value's bytes after capping
  };
  const std::string nul8("abc\0efgh", 8);
  // Strings are cut at the cap on a UTF-8 boundary, so "abc" plus a two-byte character under cap 4
  // keeps only "abc". Byte values that are valid text are capped the same way. Other byte values
  // are measured as Base64: 4 bytes encode to 8 characters, over a cap of 4, so they are cut to 3,
  // which encode to 4. Under cap 8, 5 bytes fit and 7 are cut to 6.
  const Case cases[] = {
      {"string of exactly C", Str("abcd"), 4, false, "abcd"},
      {"string C+1, two-byte char straddles C", Str("abc\xc3\xa9"), 4, true, "abc"},
      {"string cut on a boundary", Str("ab\xc3\xa9z"), 4, true, "ab\xc3\xa9"},
      {"cap 0 empties", Str("x"), 0, true, ""},
      {"empty string under cap 0", Str(""), 0, false, ""},
      {"3 non-text bytes under 4", Bytes("\x01\x02\x03"), 4, false, "\x01\x02\x03"},
      {"4 non-text bytes under 4 cut to 3", Bytes("\x01\x02\x03\x04"), 4, true, "\x01\x02\x03"},
      {"text bytes of C with newline", Bytes("abc\ndefg"), 8, false, "abc\ndefg"},
      {"same length with NUL", Bytes(nul8), 8, true, nul8.substr(0, 6)},
      {"text bytes over C cut on boundary", Bytes("abcdef\xc3\xa9"), 7, true, "abcdef"},
      {"invalid UTF-8 is not text", Bytes("\xff\xfe\xfd\xfc\xfb"), 8, false,
       "\xff\xfe\xfd\xfc\xfb"},
      {"invalid UTF-8 over the Base64 fit", Bytes("\xff\xfe\xfd\xfc\xfb\xfa\xf9"), 8, true,
       "\xff\xfe\xfd\xfc\xfb\xfa"},
  };
  for (const Case& c : cases) {
    AnyValue v = c.value;
    // cap_any returns whether it shortened anything; the value keeps its kind.
    EXPECT_EQ(cap_any(v, c.cap), c.shortened) << c.label;
    const std::string_view got = v.value.index() == AnyValue::kString
                                 ? std::get<AnyValue::kString>(v.value)
                                 : std::get<AnyValue::kBytes>(v.value);
    EXPECT_EQ(got, c.after) << c.label;
    // Whatever survives renders within the cap.
    strip_any(v);
    EXPECT_LE(Text(v).size(), c.cap) << c.label;
  }
}

// Each array element and list value is capped on its own, and the result is true if any leaf was
// cut. Ints are never shortened, even at cap 0.
TEST(OtlpCap, LeavesInsideArraysAndLists) {
  AnyValue arr;
  auto& values = arr.value.emplace<AnyValue::kArray>().values;
  values.push_back(Str("ab"));
  values.push_back(Str("abcdef"));
  AnyValue kvl;
  kvl.value.emplace<AnyValue::kKvlist>().values.push_back(Kv("k", Str("xyzxyz")));
  values.push_back(kvl);
  EXPECT_TRUE(cap_any(arr, 3));
  EXPECT_EQ(Text(values[0]), "ab");
  EXPECT_EQ(Text(values[1]), "abc");
  EXPECT_EQ(Text(*std::get<AnyValue::kKvlist>(values[2].value).values[0].value), "xyz");
  AnyValue n;
  n.value.emplace<AnyValue::kInt>(123456789);
  EXPECT_FALSE(cap_any(n, 0));
}

// The service.name is longer than the 30-byte cap used below, so the request can show that
// resource attributes are exempt.
ExportTraceServiceRequest OneSpan(Span span) {
  ExportTraceServiceRequest r;
  ResourceSpans& rs = r.resource_spans.emplace_back();
  rs.resource.emplace().attributes.push_back(
      Kv("service.name", Str("a-service-name-longer-than-thirty-bytes")));
  rs.scope_spans.emplace_back().spans.push_back(std::move(span));
  return r;
}

TEST(OtlpCap, MarksTheSpanOnce) {
  // The cap is above the length of the limitation names: those are capped too.
  const std::string kExact(30, 'x');
  const std::string kLong(31, 'x');
  struct Case {
    const char* label;
    std::vector<KeyValue> attributes;
    std::vector<std::string> limitations;
  };
  AnyValue existing;
  existing.value.emplace<AnyValue::kArray>().values.push_back(Str("body_cap_exceeded"));
  AnyValue already = existing;
  std::get<AnyValue::kArray>(already.value).values.push_back(Str("otlp_attribute_truncated"));
  // A cut adds otlp_attribute_truncated to nimbet.limitations. The list is created when absent,
  // extended when present, left alone when the name is already there, and replaced when the value
  // is not an array. A value of exactly 30 bytes is not cut and adds no mark.
  const Case cases[] = {
      {"created", {Kv("a", Str(kLong))}, {"otlp_attribute_truncated"}},
      {"appended",
       {Kv("nimbet.limitations", existing), Kv("a", Str(kLong))},
       {"body_cap_exceeded", "otlp_attribute_truncated"}},
      {"not duplicated",
       {Kv("nimbet.limitations", already), Kv("a", Str(kLong))},
       {"body_cap_exceeded", "otlp_attribute_truncated"}},
      {"non-array replaced",
       {Kv("nimbet.limitations", Str("x")), Kv("a", Str(kLong))},
       {"otlp_attribute_truncated"}},
      {"exactly C marks nothing", {Kv("a", Str(kExact))}, {}},
  };
  for (const Case& c : cases) {
    Span s;
    s.attributes = c.attributes;
    ExportTraceServiceRequest r = OneSpan(std::move(s));
    cap_attribute_values(r, 30);
    const Span& out = r.resource_spans[0].scope_spans[0].spans[0];
    EXPECT_EQ(Limitations(out.attributes), c.limitations) << c.label;
    // Resource attributes are never cut.
    EXPECT_EQ(Text(*r.resource_spans[0].resource->attributes[0].value),
              "a-service-name-longer-than-thirty-bytes");
  }
  // A cut event or link attribute marks the span, not the event or link.
  for (int which = 0; which < 2; ++which) {
    Span s;
    // The 6-byte value is over the cap of 4 used below, so it is cut inside the event or link.
    if (which == 0) s.events.emplace_back().attributes.push_back(Kv("e", Str("abcdef")));
    if (which == 1) s.links.emplace_back().attributes.push_back(Kv("l", Str("abcdef")));
    ExportTraceServiceRequest r = OneSpan(std::move(s));
    cap_attribute_values(r, 4);
    const Span& out = r.resource_spans[0].scope_spans[0].spans[0];
    // The span gains only the limitations attribute, while the event or link keeps its single key
    // with no mark.
    EXPECT_EQ(Keys(out.attributes), std::vector<std::string>{"nimbet.limitations"});
    const auto& inner = which == 0 ? out.events[0].attributes : out.links[0].attributes;
    EXPECT_EQ(Keys(inner), std::vector<std::string>{which == 0 ? "e" : "l"});
  }
}

// Stale markers of byte-valued keys are removed, even when the value renders as text. A marker
// "<key>.encoding" = "base64" is appended at the end of the list, only for values that became
// Base64. Non-byte and value-less attributes stay in place.
TEST(OtlpStrip, EncodingMarkers) {
  std::vector<KeyValue> kvs;
  kvs.push_back(Kv("nimbet.input_data.encoding", Str("stale")));
  kvs.push_back(Kv("nimbet.input_data", Bytes(std::string("\x00\x01\x02", 3))));
  kvs.push_back(Kv("nimbet.output_data.encoding", Str("stale")));
  kvs.push_back(Kv("nimbet.output_data", Bytes("plain text\n")));
  kvs.push_back(Kv("other", Str("kept")));
  kvs.push_back({"novalue", std::nullopt});
  strip_kvs(kvs);
  EXPECT_EQ(Keys(kvs), (std::vector<std::string>{"nimbet.input_data", "nimbet.output_data", "other",
                                                 "novalue", "nimbet.input_data.encoding"}));
  // Bytes 0x00 0x01 0x02 encode to AAEC.
  EXPECT_EQ(Text(*kvs[0].value), "AAEC");
  EXPECT_EQ(Text(*kvs[1].value), "plain text\n");
  EXPECT_EQ(Text(*kvs[4].value), "base64");

  // Without byte strings nothing is removed, not even a stray marker.
  std::vector<KeyValue> plain{Kv("x.encoding", Str("base64")), Kv("x", Str("s"))};
  strip_kvs(plain);
  EXPECT_EQ(Keys(plain), (std::vector<std::string>{"x.encoding", "x"}));

  // Elements of arrays are rendered without markers; lists get their own.
  AnyValue arr;
  arr.value.emplace<AnyValue::kArray>().values.push_back(Bytes("\x01"));
  AnyValue kvl;
  kvl.value.emplace<AnyValue::kKvlist>().values.push_back(Kv("b", Bytes("\x02")));
  std::vector<KeyValue> nested{Kv("arr", arr), Kv("kvl", kvl)};
  strip_kvs(nested);
  EXPECT_EQ(Keys(nested), (std::vector<std::string>{"arr", "kvl"}));
  // One byte encodes to two characters plus two padding signs.
  EXPECT_EQ(Text(std::get<AnyValue::kArray>(nested[0].value->value).values[0]), "AQ==");
  // The kvlist gets its marker inside its own list, after the byte-valued key.
  EXPECT_EQ(Keys(std::get<AnyValue::kKvlist>(nested[1].value->value).values),
            (std::vector<std::string>{"b", "b.encoding"}));
}

// Text or Base64, decided in one pass over 32-byte blocks: the faults it
// could make sit at block edges, after a long ASCII run and in the tail.
TEST(OtlpStrip, TextOrBase64AcrossBlocks) {
  const std::string a31(31, 'a');
  const std::string a64(64, 'a');
  // Text means valid UTF-8, with no surrogates or overlong forms, and no control bytes except tab,
  // LF and CR; DEL counts as text. a31 puts the next byte at offset 31, so a multi-byte character
  // crosses the 32-byte edge.
  struct Case {
    const char* what;
    std::string bytes;
    bool text;
  } cases[] = {
      {"long ASCII with tab, LF, CR", a64 + "\t\n\r" + a64, true},
      {"two-byte character across a block edge", a31 + "\xC3\xA9" + a64, true},
      {"three-byte character across a block edge", a31 + "\xE2\x82\xAC" + a64, true},
      {"character only in the tail", a64 + "\xC3\xA9", true},
      {"stray continuation byte after ASCII blocks", a64 + "\x80" + a64, false},
      {"lead byte cut off at the end", a64 + "\xC3", false},
      {"surrogate after ASCII blocks", a64 + "\xED\xA0\x80" + a31, false},
      {"overlong form in the second block", a31 + "x" + "\xC0\xAF" + a64, false},
      {"valid character first, invalid byte later", "\xC3\xA9" + a64 + "\xFF" + a31, false},
      {"control byte after non-ASCII", "\xC3\xA9" + a64 + std::string(1, '\x1B'), false},
      {"control byte in an ASCII block", a31 + std::string(1, '\x00') + a64, false},
      {"DEL is text", a64 + "\x7F", true},
  };
  for (const Case& c : cases) {
    AnyValue v = Bytes(c.bytes);
    // strip_any reports the rendering it chose. Text keeps the bytes unchanged.
    EXPECT_EQ(strip_any(v), c.text ? Rendering::kText : Rendering::kBase64) << c.what;
    EXPECT_EQ(Text(v), c.text ? c.bytes : Base64(c.bytes)) << c.what;
  }
}

// Resource, scope, span, event and link lists are all converted. The text renderings ("t") get no
// marker, and each Base64 one does.
TEST(OtlpStrip, EveryAttributeListOfTheRequest) {
  Span s;
  s.attributes.push_back(Kv("s", Bytes("\x01")));
  s.events.emplace_back().attributes.push_back(Kv("e", Bytes("t")));
  s.links.emplace_back().attributes.push_back(Kv("l", Bytes("\x01")));
  ExportTraceServiceRequest r = OneSpan(std::move(s));
  r.resource_spans[0].resource->attributes.push_back(Kv("r", Bytes("\x01")));
  r.resource_spans[0].scope_spans[0].scope.emplace().attributes.push_back(Kv("c", Bytes("t")));
  strip_bytes_values(r);
  const Span& out = r.resource_spans[0].scope_spans[0].spans[0];
  EXPECT_EQ(Keys(r.resource_spans[0].resource->attributes),
            (std::vector<std::string>{"service.name", "r", "r.encoding"}));
  EXPECT_EQ(Keys(r.resource_spans[0].scope_spans[0].scope->attributes),
            std::vector<std::string>{"c"});
  EXPECT_EQ(Keys(out.attributes), (std::vector<std::string>{"s", "s.encoding"}));
  EXPECT_EQ(Keys(out.events[0].attributes), std::vector<std::string>{"e"});
  EXPECT_EQ(Keys(out.links[0].attributes), (std::vector<std::string>{"l", "l.encoding"}));
}

// Removes nimbet.input_data, its .encoding marker and gen_ai.tool.call.result, returns the count
// removed (3), and keeps the rest in order. A key with a doubled suffix is not treated as a
// marker.
TEST(OtlpDropPayload, KeepsTheRestInOrder) {
  std::vector<KeyValue> kvs{Kv("a", Str("1")),
                            Kv("nimbet.input_data", Str("x")),
                            Kv("b", Str("2")),
                            Kv("nimbet.input_data.encoding", Str("base64")),
                            Kv("gen_ai.tool.call.result", Str("r")),
                            Kv("nimbet.input_data.encoding.encoding", Str("?")),
                            Kv("c", Str("3"))};
  EXPECT_EQ(drop_payload_attributes(kvs), 3u);
  EXPECT_EQ(Keys(kvs),
            (std::vector<std::string>{"a", "b", "nimbet.input_data.encoding.encoding", "c"}));
}

TEST(OtlpRequest, StepsInOrderAndModeErrors) {
  envelope::Envelope e;
  envelope::Span& s = e.items.emplace_back().payload.emplace<envelope::EnvelopeItem::kSpan>();
  // Capping runs before stripping, so the 10 bytes are cut to 6, whose Base64 is exactly the 8
  // allowed characters.
  s.input_data = std::string(10, '\x01');  // Base64 of 10 bytes is 16 characters
  Limits limits;
  limits.max_otlp_attribute_bytes = 8;
  Result<ExportTraceServiceRequest> r = otlp_request(std::move(e), "off", {}, limits);
  ASSERT_TRUE(r);
  const Span& out = r->resource_spans[0].scope_spans[0].spans[0];
  // The marker comes after nimbet.limitations because stripping appends it after capping has added
  // the limitations.
  EXPECT_EQ(Keys(out.attributes),
            (std::vector<std::string>{"nimbet.input_data", "nimbet.limitations",
                                      "nimbet.input_data.encoding"}));
  EXPECT_EQ(Text(*out.attributes[0].value), "AQEBAQEB");

  const std::vector<std::string> not_a_category{"nope"};
  // With pii_mode "off", an unknown category name does not cause an error.
  EXPECT_TRUE(otlp_request({}, "off", not_a_category, Limits{}));
  // Modes are matched exactly, with case; anything but "mask" or "off" fails with the message
  // below.
  for (const char* mode : {"MASK", "", "Mask"}) {
    Result<ExportTraceServiceRequest> bad = otlp_request({}, mode, {}, Limits{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              std::string("unsupported pii_mode \"") + mode + "\" (expected \"mask\" or \"off\")");
  }
}

}  // namespace
}  // namespace nimbet::otlp

/*
 * Checks how envelope_to_traces turns an envelope into an OTLP trace export request. Each test
 * builds envelope spans with the helpers below, maps them, and compares names, kinds, statuses,
 * identifiers and attribute lists with expected values. MapOne checks that one span comes out as
 * one resource, one scope and one span, so later tests can look at the span alone. Show and Attrs
 * flatten OTLP values into "key=value" strings, which makes attribute order part of every
 * comparison. The last test covers any_value, the per-value conversion that recurses into arrays
 * and key-value lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/otlp/map.h"

namespace nimbet::otlp {
namespace {

namespace ev = ::nimbet::envelope;

// Identity passed to every mapping. The first string is the language, used in the fallback service
// name and in telemetry.sdk.language. The second becomes the scope name.
const SdkIdentity kIdentity{"python", "nimbet.python"};

// The attribute starts with an empty AnyValue. The string alternative is then placed into it, so
// the key always has a present string value.
ev::KeyValue EvStr(std::string key, std::string value) {
  ev::KeyValue kv{std::move(key), ev::AnyValue{}};
  kv.value->value.emplace<ev::AnyValue::kString>(std::move(value));
  return kv;
}

// The envelope gets no header, so the resource and scope fall back to their defaults.
ev::Envelope WithSpan(ev::Span span) {
  ev::Envelope e;
  e.items.emplace_back().payload = std::move(span);
  return e;
}

// EXPECT rather than ASSERT lets the calling test go on and report its own checks as well.
Span MapOne(ev::Span s) {
  ExportTraceServiceRequest r = envelope_to_traces(WithSpan(std::move(s)), kIdentity);
  EXPECT_EQ(r.resource_spans.size(), 1u);
  EXPECT_EQ(r.resource_spans[0].scope_spans.size(), 1u);
  EXPECT_EQ(r.resource_spans[0].scope_spans[0].spans.size(), 1u);
  return std::move(r.resource_spans[0].scope_spans[0].spans[0]);
}

// "key=value" per attribute, values in a short readable form.
std::string Show(const AnyValue& v) {
  // Dispatches on the variant index. A kvlist shows only as a marker, so nested lists are checked
  // field by field in ValueKindsConvert, and an empty value prints as none.
  switch (v.value.index()) {
    case AnyValue::kString:
      return "'" + std::string(std::get<AnyValue::kString>(v.value)) + "'";
    case AnyValue::kBool:
      return std::get<AnyValue::kBool>(v.value) ? "true" : "false";
    case AnyValue::kInt:
      return std::to_string(std::get<AnyValue::kInt>(v.value));
    case AnyValue::kDouble: {
      char buf[64];
      // %.17g prints every digit needed to round-trip a double, so the expected confidence strings
      // pin the exact double the mapper produces, e.g. 0.90000000000000002.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<AnyValue::kDouble>(v.value));
      return buf;
    }
    case AnyValue::kBytes:
      return "b'" + std::string(std::get<AnyValue::kBytes>(v.value)) + "'";
    case AnyValue::kArray: {
      std::string out = "[";
      for (const AnyValue& e : std::get<AnyValue::kArray>(v.value).values) {
        // A comma goes before every element but the first, because out holds only "[" until then.
        if (out.size() > 1) out += ",";
        out += Show(e);
      }
      return out + "]";
    }
    case AnyValue::kKvlist:
      return "{kvlist}";
    default:
      return "none";
  }
}

std::vector<std::string> Attrs(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> out;
  // A missing value prints as "-", which keeps an attribute with no value apart from one holding
  // an empty string.
  for (const KeyValue& kv : kvs) out.push_back(std::string(kv.key) + "=" + (kv.value ? Show(*kv.value) : "-"));
  return out;
}

// State snapshots, client reports and empty items yield no resource spans even when a header is
// present. An empty request serializes to zero bytes.
TEST(OtlpMap, OnlySnapshotsGiveAnEmptyRequest) {
  ev::Envelope e;
  e.header.emplace().resource.emplace().service_name = "svc";
  e.items.emplace_back().payload.emplace<ev::EnvelopeItem::kStateSnapshot>();
  e.items.emplace_back().payload.emplace<ev::EnvelopeItem::kClientReport>();
  e.items.emplace_back();
  ExportTraceServiceRequest r = envelope_to_traces(std::move(e), kIdentity);
  EXPECT_TRUE(r.resource_spans.empty());
  EXPECT_EQ(SerializeTraces(r), "");
}

TEST(OtlpMap, ResourceAndScopeWithoutHeader) {
  // Without a header, service.name becomes "unknown_service:" plus the language. The SDK version
  // and scope version are present as empty strings, not omitted.
  ExportTraceServiceRequest r = envelope_to_traces(WithSpan({}), kIdentity);
  const ResourceSpans& rs = r.resource_spans.at(0);
  ASSERT_TRUE(rs.resource);
  EXPECT_EQ(Attrs(rs.resource->attributes),
            (std::vector<std::string>{"service.name='unknown_service:python'",
                                      "telemetry.sdk.name='nimbet'", "telemetry.sdk.version=''",
                                      "telemetry.sdk.language='python'"}));
  ASSERT_TRUE(rs.scope_spans.at(0).scope);
  EXPECT_EQ(rs.scope_spans[0].scope->name, "nimbet.python");
  EXPECT_EQ(rs.scope_spans[0].scope->version, "");
}

TEST(OtlpMap, ResourceFromHeader) {
  struct Case {
    const char* service;
    const char* release;
    const char* environment;
    bool sdk;
    std::vector<std::string> expected;
  };
  // In the second row the empty service and release count as absent: the name falls back and
  // service.version is left out, while the non-empty environment still appears.
  const Case cases[] = {
      {"svc",
       "1.2",
       "prod",
       true,
       {"service.name='svc'", "telemetry.sdk.name='nimbet'", "telemetry.sdk.version='0.9'",
        "telemetry.sdk.language='python'", "service.version='1.2'",
        "deployment.environment.name='prod'"}},
      {"",
       "",
       "staging",
       false,
       {"service.name='unknown_service:python'", "telemetry.sdk.name='nimbet'",
        "telemetry.sdk.version=''", "telemetry.sdk.language='python'",
        "deployment.environment.name='staging'"}},
  };
  for (const Case& c : cases) {
    ev::Envelope e = WithSpan({});
    ev::EnvelopeHeader& h = e.header.emplace();
    // Fills service name, release and environment in that order.
    h.resource.emplace() = {c.service, c.release, c.environment};
    // The SDK version feeds both telemetry.sdk.version and the scope version checked below.
    if (c.sdk) h.sdk.emplace().version = "0.9";
    ExportTraceServiceRequest r = envelope_to_traces(std::move(e), kIdentity);
    EXPECT_EQ(Attrs(r.resource_spans.at(0).resource->attributes), c.expected) << c.service;
    EXPECT_EQ(r.resource_spans[0].scope_spans.at(0).scope->version, c.sdk ? "0.9" : "");
  }
}

TEST(OtlpMap, SpanNaming) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expected;
  };
  // The operation is matched without regard to case ("Chat" qualifies), but the new name keeps the
  // value as given. The model comes from gen_ai.request.model, or from gen_ai.response.model when
  // the request model is absent or empty. execute_tool, invoke_agent, unknown operations, an empty
  // operation and a missing model all keep the original name.
  const Case cases[] = {
      {{{"gen_ai.operation.name", "chat"}, {"gen_ai.request.model", "gpt-4o"}}, "chat gpt-4o"},
      {{{"gen_ai.operation.name", "Chat"}, {"gen_ai.request.model", "m"}}, "Chat m"},
      {{{"gen_ai.operation.name", "embeddings"}, {"gen_ai.response.model", "e3"}}, "embeddings e3"},
      {{{"gen_ai.operation.name", "text_completion"},
        {"gen_ai.request.model", ""},
        {"gen_ai.response.model", "r"}},
       "text_completion r"},
      {{{"gen_ai.operation.name", "generate_content"}, {"gen_ai.request.model", "g"}},
       "generate_content g"},
      {{{"gen_ai.operation.name", "execute_tool"}, {"gen_ai.request.model", "m"}}, "span"},
      {{{"gen_ai.operation.name", "invoke_agent"}, {"gen_ai.request.model", "m"}}, "span"},
      {{{"gen_ai.operation.name", "not_an_op"}, {"gen_ai.request.model", "m"}}, "span"},
      {{{"gen_ai.operation.name", "chat"}}, "span"},
      {{{"gen_ai.operation.name", ""}, {"gen_ai.request.model", "m"}}, "span"},
      // Only the first attribute of a key counts.
      {{{"gen_ai.operation.name", "execute_tool"},
        {"gen_ai.operation.name", "chat"},
        {"gen_ai.request.model", "m"}},
       "span"},
      {{{"gen_ai.request.model", "m"}}, "span"},
  };
  for (const Case& c : cases) {
    ev::Span s;
    s.name = "span";
    for (const auto& [k, v] : c.extra) s.extra.push_back(EvStr(k, v));
    EXPECT_EQ(MapOne(std::move(s)).name, c.expected) << c.expected;
  }
  // A non-string operation value does not qualify.
  ev::Span s;
  s.name = "span";
  // The value starts empty and is then set to an int, so the key is present but its value is not a
  // string.
  s.extra.push_back({"gen_ai.operation.name", ev::AnyValue{}});
  s.extra.back().value->value.emplace<ev::AnyValue::kInt>(1);
  s.extra.push_back(EvStr("gen_ai.request.model", "m"));
  EXPECT_EQ(MapOne(std::move(s)).name, "span");
}

TEST(OtlpMap, KindsAndStatus) {
  // Kinds 2 and 3 swap, 0, 1, 4 and 5 pass through, and an out-of-range 9 becomes 0.
  const std::pair<int, int> kinds[] = {{0, 0}, {1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 5}, {9, 0}};
  for (auto [in, out] : kinds) {
    ev::Span s;
    s.kind = in;
    EXPECT_EQ(MapOne(std::move(s)).kind, out) << in;
  }
  // An absent status is still emitted, as code 0 with an empty message.
  Span no_status = MapOne({});
  ASSERT_TRUE(no_status.status);
  EXPECT_EQ(no_status.status->code, 0);
  EXPECT_EQ(no_status.status->message, "");
  // Codes outside 0 to 2 become 0, while the message is kept in every case.
  const std::pair<int, int> codes[] = {{0, 0}, {1, 1}, {2, 2}, {7, 0}};
  for (auto [in, out] : codes) {
    ev::Span s;
    s.status.emplace() = {in, "msg"};
    Span o = MapOne(std::move(s));
    EXPECT_EQ(o.status->code, out);
    EXPECT_EQ(o.status->message, "msg");
  }
}

// Identifiers are copied as raw bytes and the parent id stays empty. dropped_events_count is not
// carried over (3 in, 0 out). A link reason of 0 adds no attribute, 2 adds handoff_from, and an
// unknown code is spelled out with its number.
TEST(OtlpMap, IdentifiersTimesEventsAndLinks) {
  ev::Span s;
  // The embedded NUL shows that ids are handled as byte strings of explicit length.
  s.trace_id = std::string("\x00\x01", 2);
  s.span_id = "abc";  // lengths are not checked
  s.start_time_unix_nano = 5;
  s.end_time_unix_nano = 7;
  s.dropped_events_count = 3;
  s.events.push_back({"ev", 11, {EvStr("a", "b")}});
  // Link fields in order: trace id, span id, attributes, reason code.
  s.links.push_back({"t1", "s1", {EvStr("x", "y")}, 0});
  s.links.push_back({"t2", "s2", {}, 2});
  s.links.push_back({"t3", "s3", {}, 77});
  Span o = MapOne(std::move(s));
  EXPECT_EQ(o.trace_id, std::string("\x00\x01", 2));
  EXPECT_EQ(o.span_id, "abc");
  EXPECT_EQ(o.parent_span_id, "");
  EXPECT_EQ(o.start_time_unix_nano, 5u);
  EXPECT_EQ(o.end_time_unix_nano, 7u);
  EXPECT_EQ(o.dropped_events_count, 0u);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].name, "ev");
  EXPECT_EQ(o.events[0].time_unix_nano, 11u);
  EXPECT_EQ(Attrs(o.events[0].attributes), std::vector<std::string>{"a='b'"});
  ASSERT_EQ(o.links.size(), 3u);
  EXPECT_EQ(o.links[0].trace_id, "t1");
  EXPECT_EQ(Attrs(o.links[0].attributes), std::vector<std::string>{"x='y'"});
  EXPECT_EQ(Attrs(o.links[1].attributes),
            std::vector<std::string>{"nimbet.link.reason='handoff_from'"});
  EXPECT_EQ(Attrs(o.links[2].attributes),
            std::vector<std::string>{"nimbet.link.reason='link_reason_unrecognized_77'"});
}

// The output order is fixed by the mapper: extra attributes first (a value-less one stays as "-"),
// then server, transport, payloads, correlation, capture integrity and error type. The URL loses
// its query and fragment, payloads become byte values, and limitation codes become names. All four
// capture flags appear even when false.
TEST(OtlpMap, AttributeOrderForAFullSpan) {
  ev::Span s;
  s.extra.push_back(EvStr("gen_ai.system", "openai"));
  s.extra.push_back({"nokind", std::nullopt});
  s.server_address = "api.example";
  s.server_port = 443;
  ev::TransportAttributes& t = s.transport.emplace();
  t.protocol = 5;  // SSE
  // Fields are method, status code and URL. The expected url.full shows everything from '?' on
  // removed.
  t.http.emplace() = {"POST", 200, "https://api.example/v1/chat?key=secret#frag"};
  s.input_data = "in";
  s.output_data = "out";
  ev::CorrelationInfo& c = s.correlation.emplace();
  c.parent_source = 2;
  c.confidence = 0.9f;
  c.request_id = "req";
  c.attempt_id = "att";
  ev::CaptureIntegrity& ci = s.capture_integrity.emplace();
  // The expected list shows 21 rendered as body_cap_exceeded and 9001 as vocabulary_unmapped.
  ci.limitation_codes = {21, 9001};
  ci.request_body_captured = true;
  ci.truncated = true;
  ci.redacted = true;
  ci.dropped_chunk_count = 2;
  s.error_type = "timeout";
  EXPECT_EQ(Attrs(MapOne(std::move(s)).attributes),
            (std::vector<std::string>{
                "gen_ai.system='openai'",
                "nokind=-",
                "server.address='api.example'",
                "server.port=443",
                "network.protocol.name='http'",
                "nimbet.transport.protocol='sse'",
                "http.request.method='POST'",
                "http.response.status_code=200",
                "url.full='https://api.example/v1/chat'",
                "nimbet.input_data=b'in'",
                "nimbet.output_data=b'out'",
                "nimbet.parent_source='header'",
                "nimbet.parent_confidence=0.90000000000000002",
                "nimbet.correlation.request_id='req'",
                "nimbet.correlation.attempt_id='att'",
                "nimbet.limitations=['body_cap_exceeded','vocabulary_unmapped']",
                "nimbet.capture.request_headers=false",
                "nimbet.capture.request_body=true",
                "nimbet.capture.response_headers=false",
                "nimbet.capture.response_body=false",
                "nimbet.capture.truncated=true",
                "nimbet.capture.redacted=true",
                "nimbet.capture.dropped_chunks=2",
                "error.type='timeout'",
            }));
}

// Each row isolates one optional group. Protocol 0 gives an empty protocol name and, with no http
// part, nothing more. An all-false integrity emits only the four capture flags, leaving out
// truncated, redacted and dropped_chunks.
TEST(OtlpMap, TransportAndUncertaintyRows) {
  struct Case {
    const char* label;
    std::optional<ev::TransportAttributes> transport;
    std::optional<ev::CaptureIntegrity> integrity;
    std::vector<std::string> expected;
  };
  ev::TransportAttributes unspecified;
  ev::TransportAttributes query_only;
  query_only.protocol = 1;
  // The URL is only a query, so nothing remains after the cut and url.full is omitted, while the
  // empty method and zero status still appear.
  query_only.http.emplace() = {"", 0, "?a=1"};
  ev::TransportAttributes fragment;
  fragment.protocol = 2;
  // '#' comes before '?', so the cut happens at the fragment and leaves "/p".
  fragment.http.emplace() = {"GET", 0, "/p#x?y"};
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, {}},
      {"unspecified protocol", unspecified, std::nullopt, {"network.protocol.name=''"}},
      {"query only",
       query_only,
       std::nullopt,
       {"network.protocol.name='http'", "http.request.method=''", "http.response.status_code=0"}},
      {"fragment first",
       fragment,
       std::nullopt,
       {"network.protocol.name='grpc'", "http.request.method='GET'", "http.response.status_code=0",
        "url.full='/p'"}},
      {"all-false integrity",
       std::nullopt,
       ev::CaptureIntegrity{},
       {"nimbet.capture.request_headers=false", "nimbet.capture.request_body=false",
        "nimbet.capture.response_headers=false", "nimbet.capture.response_body=false"}},
  };
  for (const Case& c : cases) {
    ev::Span s;
    s.transport = c.transport;
    s.capture_integrity = c.integrity;
    EXPECT_EQ(Attrs(MapOne(std::move(s)).attributes), c.expected) << c.label;
  }
}

// With the exact operation execute_tool, the payloads use the tool-call argument and result keys.
// A correlation with only confidence set adds only nimbet.parent_confidence.
TEST(OtlpMap, ToolPayloadKeysAndConfidence) {
  ev::Span s;
  s.extra.push_back(EvStr("gen_ai.operation.name", "execute_tool"));
  s.input_data = "{\"a\":1}";
  s.output_data = "ok";
  s.correlation.emplace().confidence = 0.1f;
  EXPECT_EQ(Attrs(MapOne(std::move(s)).attributes),
            (std::vector<std::string>{
                "gen_ai.operation.name='execute_tool'", "gen_ai.tool.call.arguments=b'{\"a\":1}'",
                "gen_ai.tool.call.result=b'ok'", "nimbet.parent_confidence=0.10000000000000001"}));
  // "Execute_Tool" is not the exact value: the generic payload keys.
  ev::Span t;
  t.extra.push_back(EvStr("gen_ai.operation.name", "Execute_Tool"));
  t.input_data = "x";
  // Index 1 because index 0 holds the operation attribute itself.
  EXPECT_EQ(Attrs(MapOne(std::move(t)).attributes)[1], "nimbet.input_data=b'x'");
}

// any_value converts every variant kind and recurses into arrays and key-value lists. An element
// left empty stays empty and prints as none.
TEST(OtlpMap, ValueKindsConvert) {
  ev::AnyValue arr;
  auto& values = arr.value.emplace<ev::AnyValue::kArray>().values;
  values.emplace_back().value.emplace<ev::AnyValue::kBytes>("b");
  values.emplace_back().value.emplace<ev::AnyValue::kDouble>(1.5);
  values.emplace_back().value.emplace<ev::AnyValue::kBool>(true);
  values.emplace_back();
  ev::AnyValue kvl;
  kvl.value.emplace<ev::AnyValue::kKvlist>().values.push_back(EvStr("k", "v"));
  values.push_back(kvl);
  AnyValue out = any_value(std::move(arr));
  EXPECT_EQ(Show(out), "[b'b',1.5,true,none,{kvlist}]");
  const auto& nested = std::get<AnyValue::kArray>(out.value).values[4];
  EXPECT_EQ(Attrs(std::get<AnyValue::kKvlist>(nested.value).values),
            std::vector<std::string>{"k='v'"});
}

}  // namespace
}  // namespace nimbet::otlp

/*
 * Tests the PII masking walk over envelopes and OTLP export requests. All of the tests share one
 * engine built with no disabled categories. Each test builds a message, runs mask_envelope,
 * mask_any, mask_otlp or pii_apply_envelope on it in place, and checks field by field which text
 * became a category placeholder such as [EMAIL] and which identifiers and keys stayed as written.
 * The tests also pin when a redaction mark appears: a capture_integrity record on envelope spans,
 * or a boolean attribute on OTLP spans, added only when that span's own text changed. The last
 * test checks how mode strings and disabled category lists are validated and the exact error text
 * they produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/envelope.h"
#include "codec/otlp.h"
#include "codec/envelope_masking.h"
#include "codec/otlp/masking.h"
#include "pii/mode.h"

namespace nimbet::pii {
namespace {

namespace ev = ::nimbet::envelope;
using ev::mask_any;
using ev::mask_envelope;
using ev::pii_apply_envelope;
using otlp::mask_otlp;
using otlp::mask_otlp_any;

// kFound holds one email address inside other words, so a masked field must equal kMasked exactly:
// only the match is replaced and the surrounding text stays.
const std::string kFound = "mail a@b.io";
const std::string kMasked = "mail [EMAIL]";
// The same bearer string goes into both header event_id and api_key; the test expects event_id to
// become [SECRET] while api_key stays as written.
const std::string kBearer = "Bearer abcdefghij0123456789";

// Built on first use by engine_for with an empty disabled list and shared by every test; the
// function-local static means it is built at most once.
const PiiEngine& Engine() {
  static const std::shared_ptr<const PiiEngine> engine = engine_for({}).value_or(nullptr);
  return *engine;
}

// Wraps text in the string alternative of AnyValue, the form whose contents the walk masks inside
// attribute values.
ev::AnyValue Str(std::string s) {
  ev::AnyValue v;
  v.value.emplace<ev::AnyValue::kString>(std::move(s));
  return v;
}

// Builds an attribute whose value is present; entries with no value are built directly with
// std::nullopt.
ev::KeyValue Attr(std::string key, ev::AnyValue value) {
  return ev::KeyValue{std::move(key), std::move(value)};
}

// Every field of a span and its nested messages, each text holding a finding.
ev::Span FullSpan() {
  ev::Span s;
  s.trace_id = kFound;
  s.span_id = kFound;
  s.parent_span_id = kFound;
  s.name = kFound;
  s.status = ev::Status{2, kFound};
  // The second extra entry has no value at all, so the walk must handle an absent AnyValue; the
  // test later checks it stays absent rather than gaining an empty string.
  s.extra = {Attr(kFound, Str(kFound)), ev::KeyValue{kFound, std::nullopt}};
  s.events = {ev::SpanEvent{kFound, 5, {Attr(kFound, Str(kFound))}}};
  s.links = {ev::SpanLink{kFound, kFound, {Attr(kFound, Str(kFound))}, 1}};
  s.input_data = kFound;
  s.output_data = kFound;
  ev::TransportAttributes t;
  t.connection_id = kFound;
  t.http = ev::HttpMeta{kFound, 200, kFound};
  t.grpc = ev::GrpcMeta{kFound, kFound, 1, 0, kFound, kFound};
  t.websocket = ev::WebSocketMeta{1, kFound};
  t.mcp = ev::McpMeta{kFound, kFound};
  t.sse = ev::SseMeta{kFound};
  t.a2a = ev::A2aMeta{kFound, kFound};
  t.request_blob_ref = kFound;
  t.response_blob_ref = kFound;
  // Every protocol submessage of transport is filled, so each optional branch of the walk is
  // reached in one pass.
  s.transport = t;
  s.error_type = kFound;
  s.server_address = kFound;
  s.server_port = 443;
  s.workflow_name = kFound;
  s.call_site = ev::CallSite{kFound, 7, kFound, kFound};
  s.conversation = ev::ConversationContext{kFound, kFound, 2};
  s.correlation = ev::CorrelationInfo{kFound, kFound, kFound, kFound, 0.5f, 1};
  return s;
}

TEST(PiiWalk, SpanFieldsMaskedAndKept) {
  ev::Envelope env;
  env.items.emplace_back().payload = FullSpan();
  // mask_envelope edits env in place, so the span is read back from the same item afterwards.
  mask_envelope(Engine(), env);
  const ev::Span& s = std::get<ev::EnvelopeItem::kSpan>(env.items[0].payload);
  // Pointers to every text field expected to be masked; the index printed on failure maps back to
  // a position in this list.
  const std::string* masked[] = {
      &s.name,
      &s.status->message,
      &std::get<ev::AnyValue::kString>(s.extra[0].value->value),
      &s.events[0].name,
      &std::get<ev::AnyValue::kString>(s.events[0].attributes[0].value->value),
      &std::get<ev::AnyValue::kString>(s.links[0].attributes[0].value->value),
      &s.transport->connection_id,
      &s.transport->http->method,
      &s.transport->http->url,
      &s.transport->grpc->service,
      &s.transport->grpc->method,
      &s.transport->grpc->encoding,
      &s.transport->grpc->decoded_payload,
      &s.transport->websocket->direction,
      &s.transport->mcp->rpc_method,
      &s.transport->mcp->rpc_id,
      &s.transport->sse->event_type,
      &s.transport->a2a->task_id,
      &s.transport->a2a->transport,
      &s.transport->request_blob_ref,
      &s.transport->response_blob_ref,
      &s.error_type,
      &s.server_address,
      &s.workflow_name,
      &s.call_site->file,
      &s.call_site->function,
      &s.call_site->module,
      &s.conversation->conversation_id,
      &s.conversation->session_id,
      &s.correlation->operation_id,
      &s.correlation->request_id,
      &s.correlation->attempt_id,
  };
  for (std::size_t i = 0; i < std::size(masked); ++i)
    EXPECT_EQ(*masked[i], kMasked) << "field " << i;
  // input_data and output_data are checked on their own, outside the pointer list.
  EXPECT_EQ(s.input_data, kMasked);
  EXPECT_EQ(s.output_data, kMasked);
  // Identifiers and keys are never masked.
  const std::string_view kept[] = {
      s.trace_id,
      s.span_id,
      s.parent_span_id,
      s.extra[0].key,
      s.extra[1].key,
      s.events[0].attributes[0].key,
      s.links[0].trace_id,
      s.links[0].span_id,
      s.links[0].attributes[0].key,
      s.correlation->active_span_id_at_capture,
  };
  for (std::size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(kept[i], kFound) << "field " << i;
  // An attribute that had no value still has none after masking.
  EXPECT_FALSE(s.extra[1].value.has_value());
  // The span had no integrity record, so masking creates one; redacted is its only set flag and
  // every other field keeps its default, e.g. dropped_chunk_count stays 0.
  ASSERT_TRUE(s.capture_integrity.has_value());
  EXPECT_TRUE(s.capture_integrity->redacted);
  const ev::CaptureIntegrity& ci = *s.capture_integrity;
  EXPECT_FALSE(ci.request_headers_captured || ci.request_body_captured ||
               ci.response_headers_captured || ci.response_body_captured || ci.truncated);
  EXPECT_EQ(ci.dropped_chunk_count, 0);
  EXPECT_TRUE(ci.limitation_codes.empty());
}

TEST(PiiWalk, SpanMarkOnlyWhenSomethingChanged) {
  // Nothing found: the span stays byte for byte, no capture_integrity appears.
  ev::Envelope clean;
  ev::Span plain;
  plain.name = "chat gpt-4o";
  plain.input_data = R"({"messages":[{"role":"user","content":"hello"}]})";
  // The key names an email field but the value holds no address, so nothing here should change.
  plain.extra = {Attr("user.email", Str("none given"))};
  clean.items.emplace_back().payload = plain;
  // Serialized bytes before and after masking are compared, which would catch any edit, including
  // an added capture_integrity.
  std::string before = ev::SerializeEnvelope(clean);
  mask_envelope(Engine(), clean);
  EXPECT_EQ(ev::SerializeEnvelope(clean), before);

  // An existing integrity record keeps its fields and gains the mark.
  ev::Envelope env;
  ev::Span s;
  s.name = kFound;
  // A record that already exists is filled in first; after masking the test expects truncated, the
  // drop count and the code list unchanged, with redacted added beside them.
  s.capture_integrity.emplace();
  s.capture_integrity->truncated = true;
  s.capture_integrity->dropped_chunk_count = 3;
  s.capture_integrity->limitation_codes = {21};
  env.items.emplace_back().payload = s;
  mask_envelope(Engine(), env);
  const ev::CaptureIntegrity& ci =
      *std::get<ev::EnvelopeItem::kSpan>(env.items[0].payload).capture_integrity;
  EXPECT_TRUE(ci.redacted && ci.truncated);
  EXPECT_EQ(ci.dropped_chunk_count, 3);
  EXPECT_EQ(ci.limitation_codes, std::vector<std::int32_t>{21});
}

TEST(PiiWalk, InvalidUtf8BytesAreLeftAlone) {
  ev::Envelope env;
  ev::Span s;
  // A leading 0xFF byte and, below, a trailing lone 0xC3 make these texts invalid UTF-8; both are
  // expected back whole even though each holds an address, and with no mark added since nothing
  // changed.
  s.input_data = "\xFF a@b.io";
  s.output_data = "a@b.io \xC3";
  env.items.emplace_back().payload = s;
  mask_envelope(Engine(), env);
  const ev::Span& out = std::get<ev::EnvelopeItem::kSpan>(env.items[0].payload);
  EXPECT_EQ(out.input_data, "\xFF a@b.io");
  EXPECT_EQ(out.output_data, "a@b.io \xC3");
  EXPECT_FALSE(out.capture_integrity.has_value());
}

TEST(PiiWalk, HeaderSnapshotAndItemHeader) {
  ev::Envelope env;
  ev::EnvelopeHeader h;
  h.event_id = kBearer;
  h.api_key = kBearer;
  h.resource = ev::ResourceInfo{kFound, kFound, kFound};
  // adapters holds a second entry "x" with no finding, which must stay "x", so list elements are
  // masked one by one.
  h.sdk =
      ev::SdkInfo{kFound, kFound, kFound, kFound, kFound, {kFound, "x"}, {kFound}, kFound, kFound};
  env.header = h;
  ev::StateSnapshot snap;
  snap.trace_id = kFound;
  snap.attributes = {Attr(kFound, Str(kFound))};
  snap.conversation_state = kFound;
  snap.input_refs = {ev::InputRef{kFound, kFound, kFound}};
  snap.tool_definitions = ev::ToolDefinitionSet{
      {ev::ToolDefinition{kFound, kFound, kFound, kFound, kFound, kFound}}, kFound};
  ev::EnvelopeItem item;
  // The item header's type text holds a finding and is expected masked, while the item's count
  // field has no text.
  item.header = ev::EnvelopeItemHeader{kFound, 3};
  item.payload = snap;
  env.items.push_back(item);
  ev::EnvelopeItem report;
  // The discarded_events map is keyed by kFound; the test expects that key to survive, since
  // client reports carry no text to mask.
  report.payload = ev::ClientReport{1, {{kFound, 1}}, 0, 0, 0};
  env.items.push_back(report);
  mask_envelope(Engine(), env);

  EXPECT_EQ(env.header->event_id, "[SECRET]");
  EXPECT_EQ(env.header->api_key, kBearer);
  const ev::SdkInfo& sdk = *env.header->sdk;
  for (const std::string* f : std::initializer_list<const std::string*>{
           &env.header->resource->service_name, &env.header->resource->release,
           &env.header->resource->environment, &sdk.name, &sdk.version, &sdk.python_version,
           &sdk.os, &sdk.arch, &sdk.adapters[0], &sdk.interceptors[0], &sdk.otel_semconv_version,
           &sdk.shell}) {
    EXPECT_EQ(*f, kMasked);
  }
  EXPECT_EQ(sdk.adapters[1], "x");
  EXPECT_EQ(env.items[0].header->type, kMasked);
  const ev::StateSnapshot& s = std::get<ev::EnvelopeItem::kStateSnapshot>(env.items[0].payload);
  // The snapshot's trace_id is kept, as span identifiers are, while its attribute value and
  // conversation_state are masked.
  EXPECT_EQ(s.trace_id, kFound);
  EXPECT_EQ(s.attributes[0].key, kFound);
  EXPECT_EQ(std::get<ev::AnyValue::kString>(s.attributes[0].value->value), kMasked);
  EXPECT_EQ(s.conversation_state, kMasked);
  for (const std::string* f : std::initializer_list<const std::string*>{
           &s.input_refs[0].key, &s.input_refs[0].content_hash, &s.input_refs[0].blob_ref}) {
    EXPECT_EQ(*f, kMasked);
  }
  const ev::ToolDefinitionSet& tools = *s.tool_definitions;
  for (const std::string* f : std::initializer_list<const std::string*>{
           &tools.tools[0].name, &tools.tools[0].description, &tools.tools[0].parameters_schema,
           &tools.tools[0].version, &tools.tools[0].type, &tools.tools[0].hash, &tools.set_hash}) {
    EXPECT_EQ(*f, kMasked);
  }
  // Client reports hold no text to mask.
  EXPECT_EQ(std::get<ev::EnvelopeItem::kClientReport>(env.items[1].payload)
                .discarded_events.count(kFound),
            1u);
}

TEST(PiiWalk, NestedValuesMaskedAtEveryDepth) {
  // [ {k: "a@b.io", n: 1}, [ {k: [bytes "a@b.io"]} ], true, 2.5 ]
  ev::AnyValue bytes;
  // Byte values are scanned like strings; this one sits inside an array, inside a kvlist, inside
  // another array, and must come back as kMasked.
  bytes.value.emplace<ev::AnyValue::kBytes>(kFound);
  ev::AnyValue inner_list;
  inner_list.value.emplace<ev::AnyValue::kArray>().values = {bytes};
  ev::AnyValue kv2;
  kv2.value.emplace<ev::AnyValue::kKvlist>().values = {Attr("k", inner_list)};
  ev::AnyValue nested;
  nested.value.emplace<ev::AnyValue::kArray>().values = {kv2};
  ev::AnyValue one;
  one.value.emplace<ev::AnyValue::kInt>(1);
  ev::AnyValue kv1;
  kv1.value.emplace<ev::AnyValue::kKvlist>().values = {Attr(kFound, Str(kFound)), Attr("n", one),
                                                       ev::KeyValue{"empty", std::nullopt}};
  ev::AnyValue flag;
  flag.value.emplace<ev::AnyValue::kBool>(true);
  ev::AnyValue real;
  real.value.emplace<ev::AnyValue::kDouble>(2.5);
  ev::AnyValue root;
  root.value.emplace<ev::AnyValue::kArray>().values = {kv1, nested, flag, real};

  ev::AnyValue untouched = root;
  // mask_any returns true when anything changed anywhere in the tree, at any depth.
  EXPECT_TRUE(mask_any(Engine(), root));
  const auto& top = std::get<ev::AnyValue::kArray>(root.value).values;
  const auto& first = std::get<ev::AnyValue::kKvlist>(top[0].value).values;
  EXPECT_EQ(first[0].key, kFound);
  EXPECT_EQ(std::get<ev::AnyValue::kString>(first[0].value->value), kMasked);
  // A non-text sibling in the same kvlist keeps its value.
  EXPECT_EQ(std::get<ev::AnyValue::kInt>(first[1].value->value), 1);
  const auto& deep =
      std::get<ev::AnyValue::kKvlist>(std::get<ev::AnyValue::kArray>(top[1].value).values[0].value);
  EXPECT_EQ(std::get<ev::AnyValue::kBytes>(
                std::get<ev::AnyValue::kArray>(deep.values[0].value->value).values[0].value),
            kMasked);
  EXPECT_FALSE(mask_any(Engine(), root));  // masking is idempotent here
  // Values without text, and an AnyValue left at its default with no alternative set, all report
  // no change.
  EXPECT_FALSE(mask_any(Engine(), flag));
  EXPECT_FALSE(mask_any(Engine(), real));
  ev::AnyValue unset;
  EXPECT_FALSE(mask_any(Engine(), unset));
  (void)untouched;
}

otlp::AnyValue OStr(std::string s) {
  otlp::AnyValue v;
  v.value.emplace<otlp::AnyValue::kString>(std::move(s));
  return v;
}

// True only for an attribute under the redaction key whose value is boolean true; a string under
// the same key, like the one seeded below, does not count.
bool IsRedactedMark(const otlp::KeyValue& kv) {
  return kv.key == "nimbet.redacted" && kv.value &&
         kv.value->value.index() == otlp::AnyValue::kBool &&
         std::get<otlp::AnyValue::kBool>(kv.value->value);
}

TEST(PiiWalk, OtlpSpansMarkedResourcesAndScopesNot) {
  otlp::ExportTraceServiceRequest req;
  otlp::ResourceSpans& rs = req.resource_spans.emplace_back();
  // Resource and scope text is masked, but neither gains a mark; the attribute counts checked
  // later stay at one.
  rs.resource.emplace().attributes = {otlp::KeyValue{"service.name", OStr(kFound)}};
  rs.schema_url = kFound;
  otlp::ScopeSpans& ss = rs.scope_spans.emplace_back();
  ss.scope = otlp::InstrumentationScope{kFound, kFound, {otlp::KeyValue{kFound, OStr(kFound)}}, 0};
  ss.schema_url = kFound;
  // Three spans: changed has a phone number only in an event name, clean has nothing to find, and
  // every fills each text field.
  otlp::Span changed;
  changed.name = "chat";
  changed.events.push_back(otlp::Span::Event{1, "call 415-555-0132", {}, 0});
  otlp::Span clean;
  clean.name = "chat";
  clean.attributes = {otlp::KeyValue{"k", OStr("v")}};
  otlp::Span every;
  every.trace_id = kFound;
  every.span_id = kFound;
  every.parent_span_id = kFound;
  every.trace_state = kFound;
  every.name = kFound;
  // every starts with a string attribute already under the mark key; masking appends a boolean
  // mark after it instead of replacing it, so three attributes result.
  every.attributes = {otlp::KeyValue{"nimbet.redacted", OStr("earlier")},
                      otlp::KeyValue{kFound, OStr(kFound)}};
  every.links.push_back(
      otlp::Span::Link{kFound, kFound, kFound, {otlp::KeyValue{"k", OStr(kFound)}}, 0, 0});
  every.status = otlp::Status{kFound, 2};
  ss.spans = {changed, clean, every};
  mask_otlp(Engine(), req);

  EXPECT_EQ(std::get<otlp::AnyValue::kString>(rs.resource->attributes[0].value->value), kMasked);
  EXPECT_EQ(rs.schema_url, kMasked);
  EXPECT_EQ(ss.scope->name, kMasked);
  EXPECT_EQ(ss.scope->version, kMasked);
  EXPECT_EQ(ss.scope->attributes[0].key, kFound);
  EXPECT_EQ(std::get<otlp::AnyValue::kString>(ss.scope->attributes[0].value->value), kMasked);
  EXPECT_EQ(ss.schema_url, kMasked);
  EXPECT_EQ(ss.scope->attributes.size(), 1u);
  EXPECT_EQ(rs.resource->attributes.size(), 1u);

  // Only the phone number becomes [PHONE]; the word before it stays.
  EXPECT_EQ(ss.spans[0].events[0].name, "call [PHONE]");
  ASSERT_EQ(ss.spans[0].attributes.size(), 1u);
  EXPECT_TRUE(IsRedactedMark(ss.spans[0].attributes[0]));
  EXPECT_EQ(ss.spans[1].attributes.size(), 1u);  // nothing changed: no mark

  const otlp::Span& e = ss.spans[2];
  // Trace and span ids are kept, while trace_state is masked like other text.
  EXPECT_EQ(e.trace_id, kFound);
  EXPECT_EQ(e.span_id, kFound);
  EXPECT_EQ(e.parent_span_id, kFound);
  EXPECT_EQ(e.trace_state, kMasked);
  EXPECT_EQ(e.name, kMasked);
  EXPECT_EQ(e.links[0].trace_id, kFound);
  EXPECT_EQ(e.links[0].trace_state, kMasked);
  EXPECT_EQ(std::get<otlp::AnyValue::kString>(e.links[0].attributes[0].value->value), kMasked);
  EXPECT_EQ(e.status->message, kMasked);
  // The mark is appended even after an attribute of the same key.
  ASSERT_EQ(e.attributes.size(), 3u);
  EXPECT_EQ(e.attributes[1].key, kFound);
  EXPECT_TRUE(IsRedactedMark(e.attributes[2]));
}

TEST(PiiWalk, OtlpChangeOnlyInResourceMarksNothing) {
  otlp::ExportTraceServiceRequest req;
  otlp::ResourceSpans& rs = req.resource_spans.emplace_back();
  // The only finding is in the resource, so the span below keeps an empty attribute list: a change
  // outside a span does not mark it.
  rs.resource.emplace().attributes = {otlp::KeyValue{"host", OStr("10.0.0.1")}};
  otlp::Span span;
  span.name = "chat";
  rs.scope_spans.emplace_back().spans = {span};
  mask_otlp(Engine(), req);
  EXPECT_EQ(std::get<otlp::AnyValue::kString>(rs.resource->attributes[0].value->value),
            "[IP_ADDRESS]");
  EXPECT_TRUE(rs.scope_spans[0].spans[0].attributes.empty());
  otlp::AnyValue bad;
  // A leading 0x80 byte makes this invalid UTF-8; as in the envelope walk, the value is left alone
  // and false is returned.
  bad.value.emplace<otlp::AnyValue::kBytes>("\x80 a@b.io");
  EXPECT_FALSE(mask_otlp_any(Engine(), bad));
}

TEST(PiiWalk, ModeRule) {
  const std::string known =
      " (known: email, phone_number, credit_card, us_ssn, ip_address, us_bank_routing, iban, "
      "secret)";
  // One case per row: error empty means the call must succeed, and name_after is the span name
  // expected after the call, masked or not.
  struct Row {
    std::string mode;
    std::vector<std::string> disabled;
    std::string error;  // empty: succeeds
    std::string name_after;
  } rows[] = {
      {"mask", {}, "", kMasked},
      {"mask", {"email"}, "", kFound},
      {"off", {"not-a-category", "Email"}, "", kFound},
      {"mask", {"not-a-category"}, "unknown PII category: \"not-a-category\"" + known, kFound},
      {"Mask", {}, "unsupported pii_mode \"Mask\" (expected \"mask\" or \"off\")", kFound},
      {"", {"bad"}, "unsupported pii_mode \"\" (expected \"mask\" or \"off\")", kFound},
      {"m\"\\\n\xC2\x85",
       {},
       R"(unsupported pii_mode "m\"\\\n\u{85}" (expected "mask" or "off"))",
       kFound},
  };
  // Each row masks a fresh envelope whose one span is named kFound. The rows show that "off"
  // ignores even unknown categories, that mode names are case sensitive, that a bad mode is
  // reported before the disabled list is checked, and that quotes and control bytes are escaped in
  // the message.
  for (const Row& r : rows) {
    ev::Envelope env;
    ev::Span s;
    s.name = kFound;
    env.items.emplace_back().payload = s;
    // When validation fails the envelope is not masked, so those rows expect name_after to be
    // kFound.
    Result<void> result = pii_apply_envelope(env, r.mode, r.disabled);
    if (r.error.empty()) {
      EXPECT_TRUE(result.has_value()) << r.mode;
    } else {
      ASSERT_FALSE(result.has_value()) << r.mode;
      EXPECT_EQ(result.error().message, r.error);
    }
    EXPECT_EQ(std::get<ev::EnvelopeItem::kSpan>(env.items[0].payload).name, r.name_after) << r.mode;
  }
  // With mode "off" the call succeeds with a null engine even for an unknown category name.
  auto off = EngineForMode("off", std::vector<std::string>{"zzz"});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);
}

}  // namespace
}  // namespace nimbet::pii

#include "codec/otlp/map.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "codec/vocabulary.h"

namespace nimbet::otlp {
namespace {

namespace ev = ::nimbet::envelope;

constexpr std::string_view kOperationKey = "gen_ai.operation.name";

// Appends `key` = `value` (the AnyValue member kMember) built in place.
// `key` is static text (the mapping's own names): the entry points at it.
template <std::size_t kMember, class V>
void Append(std::vector<KeyValue>& attrs, std::string_view key, V&& value) {
  KeyValue& kv = attrs.emplace_back();
  kv.key = codec::AttributeKey::Static(key);
  kv.value.emplace().value.template emplace<kMember>(std::forward<V>(value));
}

// The value of the first attribute keyed `key` when it is a non-empty
// string; a first match of another kind ends the search just the same.
std::optional<std::string_view> FirstNonEmptyString(const std::vector<ev::KeyValue>& extra,
                                                    std::string_view key) {
  for (const ev::KeyValue& kv : extra) {
    if (kv.key != key) continue;
    if (!kv.value) return std::nullopt;
    const auto* text = std::get_if<ev::AnyValue::kString>(&kv.value->value);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
  }
  return std::nullopt;
}

// "<operation> <model>" for the GenAI operations whose spans are named after
// the model; otherwise nullopt and the span keeps its own name.
std::optional<std::string> GenAiName(const std::vector<ev::KeyValue>& extra) {
  const std::optional<std::string_view> operation = FirstNonEmptyString(extra, kOperationKey);
  if (!operation) return std::nullopt;
  const std::optional<std::int32_t> number = vocabulary::operation_name_to_proto(*operation);
  if (!number || !(*number == vocabulary::OPERATION_NAME_CHAT ||
                   *number == vocabulary::OPERATION_NAME_TEXT_COMPLETION ||
                   *number == vocabulary::OPERATION_NAME_EMBEDDINGS ||
                   *number == vocabulary::OPERATION_NAME_GENERATE_CONTENT)) {
    return std::nullopt;
  }
  std::optional<std::string_view> model = FirstNonEmptyString(extra, "gen_ai.request.model");
  if (!model) model = FirstNonEmptyString(extra, "gen_ai.response.model");
  if (!model) return std::nullopt;
  std::string name;
  name.reserve(operation->size() + 1 + model->size());
  name.append(*operation).push_back(' ');
  name.append(*model);
  return name;
}

bool IsToolExecution(const std::vector<ev::KeyValue>& extra) {
  for (const ev::KeyValue& kv : extra) {
    if (kv.key != kOperationKey) continue;
    if (!kv.value) return false;
    const auto* text = std::get_if<ev::AnyValue::kString>(&kv.value->value);
    return text != nullptr && *text == "execute_tool";
  }
  return false;
}

std::int32_t Kind(std::int32_t envelope_kind) {
  switch (envelope_kind) {
    case vocabulary::SPAN_KIND_INTERNAL:
      return kSpanKindInternal;
    case vocabulary::SPAN_KIND_CLIENT:
      return kSpanKindClient;
    case vocabulary::SPAN_KIND_SERVER:
      return kSpanKindServer;
    case vocabulary::SPAN_KIND_PRODUCER:
      return kSpanKindProducer;
    case vocabulary::SPAN_KIND_CONSUMER:
      return kSpanKindConsumer;
    default:
      return 0;
  }
}

// The float as people wrote it: its shortest round-trip decimal read as a
// double, so 0.9f exports as 0.9 rather than 0.89999997615814208984375.
double Confidence(float value) {
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  if (written.ec == std::errc{}) {
    double widened = 0;
    const std::from_chars_result read = std::from_chars(text, written.ptr, widened);
    if (read.ec == std::errc{} && read.ptr == written.ptr) return widened;
  }
  return static_cast<double>(value);
}

// `spare` is room for the entries the caller appends next, so the list is
// not moved again as it grows.
void MoveKeyValueInto(ev::KeyValue&& kv, KeyValue& out);

std::vector<KeyValue> Attributes(std::vector<ev::KeyValue>&& attributes, std::size_t spare = 0) {
  std::vector<KeyValue> out;
  out.reserve(attributes.size() + spare);
  for (ev::KeyValue& kv : attributes) MoveKeyValueInto(std::move(kv), out.emplace_back());
  return out;
}

// How many entries span() appends after the envelope's own, at most: the
// list is sized once for them (a span's attributes are the bulk of what a
// call allocates, and a list sized for the worst case cost a third more). A
// later encoding marker or truncation mark, rare, may regrow it.
std::size_t AppendedAtMost(const ev::Span& in) {
  std::size_t n = !in.server_address.empty() + (in.server_port != 0) + !in.input_data.empty() +
                  !in.output_data.empty() + !in.error_type.empty();
  if (in.transport) n += 2 + (in.transport->http ? 3 : 0);
  if (in.correlation) n += 5;
  if (in.capture_integrity) {
    const ev::CaptureIntegrity& ci = *in.capture_integrity;
    n += 4 + !ci.limitation_codes.empty() + ci.truncated + ci.redacted +
         (ci.dropped_chunk_count > 0);
  }
  return n;
}

}  // namespace

namespace {

// Both conversions fill a value already in place: a value moved through
// temporaries and a growing list was moved three times over.
void MoveAnyInto(ev::AnyValue&& value, AnyValue& out);

void MoveKeyValueInto(ev::KeyValue&& kv, KeyValue& out) {
  out.key = std::move(kv.key);
  if (kv.value) MoveAnyInto(std::move(*kv.value), out.value.emplace());
}

void MoveAnyInto(ev::AnyValue&& value, AnyValue& out) {
  switch (value.value.index()) {
    case ev::AnyValue::kString:
      out.value.emplace<AnyValue::kString>(std::move(std::get<ev::AnyValue::kString>(value.value)));
      break;
    case ev::AnyValue::kBool:
      out.value.emplace<AnyValue::kBool>(std::get<ev::AnyValue::kBool>(value.value));
      break;
    case ev::AnyValue::kInt:
      out.value.emplace<AnyValue::kInt>(std::get<ev::AnyValue::kInt>(value.value));
      break;
    case ev::AnyValue::kDouble:
      out.value.emplace<AnyValue::kDouble>(std::get<ev::AnyValue::kDouble>(value.value));
      break;
    case ev::AnyValue::kBytes:
      out.value.emplace<AnyValue::kBytes>(std::move(std::get<ev::AnyValue::kBytes>(value.value)));
      break;
    case ev::AnyValue::kArray: {
      auto& values = std::get<ev::AnyValue::kArray>(value.value).values;
      ArrayValue& array = out.value.emplace<AnyValue::kArray>();
      array.values.resize(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        MoveAnyInto(std::move(values[i]), array.values[i]);
      }
      break;
    }
    case ev::AnyValue::kKvlist: {
      auto& values = std::get<ev::AnyValue::kKvlist>(value.value).values;
      out.value.emplace<AnyValue::kKvlist>().values = Attributes(std::move(values));
      break;
    }
    default:
      break;
  }
}

}  // namespace

AnyValue any_value(ev::AnyValue&& value) {
  AnyValue out;
  MoveAnyInto(std::move(value), out);
  return out;
}

KeyValue key_value(ev::KeyValue&& kv) {
  KeyValue out;
  MoveKeyValueInto(std::move(kv), out);
  return out;
}

KeyValue kv_str(codec::AttributeKey key, std::string value) {
  KeyValue kv{std::move(key), AnyValue{}};
  kv.value->value.emplace<AnyValue::kString>(std::move(value));
  return kv;
}

KeyValue kv_strs(std::vector<std::string> values) {
  KeyValue kv{codec::AttributeKey::Static("nimbet.limitations"), AnyValue{}};
  ArrayValue& array = kv.value->value.emplace<AnyValue::kArray>();
  array.values.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    array.values[i].value.emplace<AnyValue::kString>(std::move(values[i]));
  }
  return kv;
}

Span::Event event(ev::SpanEvent&& event) {
  Span::Event out;
  out.time_unix_nano = event.time_unix_nano;
  out.name = std::move(event.name);
  out.attributes = Attributes(std::move(event.attributes));
  return out;
}

Span::Link link(ev::SpanLink&& link) {
  Span::Link out;
  out.trace_id = std::move(link.trace_id);
  out.span_id = std::move(link.span_id);
  out.attributes = Attributes(std::move(link.attributes));
  std::string reason = vocabulary::link_reason_name(link.reason);
  if (!reason.empty()) out.attributes.push_back(
        kv_str(codec::AttributeKey::Static("nimbet.link.reason"), std::move(reason)));
  return out;
}

Span span(ev::Span&& in) {
  Span out;
  out.trace_id = std::move(in.trace_id);
  out.span_id = std::move(in.span_id);
  out.parent_span_id = std::move(in.parent_span_id);
  // Both decisions read `extra` before it is moved into the attributes.
  std::optional<std::string> genai_name = GenAiName(in.extra);
  out.name = genai_name ? std::move(*genai_name) : std::move(in.name);
  const bool tool = IsToolExecution(in.extra);
  out.kind = Kind(in.kind);
  out.start_time_unix_nano = in.start_time_unix_nano;
  out.end_time_unix_nano = in.end_time_unix_nano;

  std::vector<KeyValue>& attrs = out.attributes;
  attrs = Attributes(std::move(in.extra), AppendedAtMost(in));
  if (!in.server_address.empty()) {
    Append<AnyValue::kString>(attrs, "server.address", std::move(in.server_address));
  }
  if (in.server_port != 0) Append<AnyValue::kInt>(attrs, "server.port", in.server_port);
  if (in.transport) {
    ev::TransportAttributes& t = *in.transport;
    std::string protocol = vocabulary::protocol_name(t.protocol);
    // Server-sent events ride on HTTP; the event-stream framing is ours to name.
    const bool sse = protocol == "sse";
    Append<AnyValue::kString>(attrs, "network.protocol.name",
                              sse ? std::string("http") : std::move(protocol));
    if (sse) Append<AnyValue::kString>(attrs, "nimbet.transport.protocol", "sse");
    if (t.http) {
      Append<AnyValue::kString>(attrs, "http.request.method", std::move(t.http->method));
      Append<AnyValue::kInt>(attrs, "http.response.status_code", t.http->status_code);
      // Query strings and fragments carry tokens and personal data; the
      // semantic conventions allow leaving them out.
      std::string& url = t.http->url;
      // One pass over the bytes (find_first_of calls memchr per byte).
      const auto cut = std::find_if(url.begin(), url.end(), [](char c) { return c == '?' || c == '#'; });
      url.erase(cut, url.end());
      if (!url.empty()) Append<AnyValue::kString>(attrs, "url.full", std::move(url));
    }
  }
  if (!in.input_data.empty()) {
    Append<AnyValue::kBytes>(attrs, tool ? "gen_ai.tool.call.arguments" : "nimbet.input_data",
                             std::move(in.input_data));
  }
  if (!in.output_data.empty()) {
    Append<AnyValue::kBytes>(attrs, tool ? "gen_ai.tool.call.result" : "nimbet.output_data",
                             std::move(in.output_data));
  }
  if (in.correlation) {
    ev::CorrelationInfo& c = *in.correlation;
    std::string source = vocabulary::parent_source_name(c.parent_source);
    if (!source.empty()) {
      Append<AnyValue::kString>(attrs, "nimbet.parent_source", std::move(source));
    }
    Append<AnyValue::kDouble>(attrs, "nimbet.parent_confidence", Confidence(c.confidence));
    if (!c.request_id.empty()) {
      Append<AnyValue::kString>(attrs, "nimbet.correlation.request_id", std::move(c.request_id));
    }
    if (!c.operation_id.empty()) {
      Append<AnyValue::kString>(attrs, "nimbet.correlation.operation_id",
                                std::move(c.operation_id));
    }
    if (!c.attempt_id.empty()) {
      Append<AnyValue::kString>(attrs, "nimbet.correlation.attempt_id", std::move(c.attempt_id));
    }
  }
  if (in.capture_integrity) {
    // What the capture could not see, so a reader does not mistake a gap for
    // an absence.
    const ev::CaptureIntegrity& ci = *in.capture_integrity;
    if (!ci.limitation_codes.empty()) {
      std::vector<std::string> names;
      names.reserve(ci.limitation_codes.size());
      for (std::int32_t code : ci.limitation_codes) {
        names.push_back(vocabulary::limitation_name(code));
      }
      attrs.push_back(kv_strs(std::move(names)));
    }
    Append<AnyValue::kBool>(attrs, "nimbet.capture.request_headers", ci.request_headers_captured);
    Append<AnyValue::kBool>(attrs, "nimbet.capture.request_body", ci.request_body_captured);
    Append<AnyValue::kBool>(attrs, "nimbet.capture.response_headers", ci.response_headers_captured);
    Append<AnyValue::kBool>(attrs, "nimbet.capture.response_body", ci.response_body_captured);
    if (ci.truncated) Append<AnyValue::kBool>(attrs, "nimbet.capture.truncated", true);
    if (ci.redacted) Append<AnyValue::kBool>(attrs, "nimbet.capture.redacted", true);
    if (ci.dropped_chunk_count > 0) {
      Append<AnyValue::kInt>(attrs, "nimbet.capture.dropped_chunks", ci.dropped_chunk_count);
    }
  }
  if (!in.error_type.empty()) {
    Append<AnyValue::kString>(attrs, "error.type", std::move(in.error_type));
  }

  out.events.reserve(in.events.size());
  for (ev::SpanEvent& e : in.events) out.events.push_back(event(std::move(e)));
  out.links.reserve(in.links.size());
  for (ev::SpanLink& l : in.links) out.links.push_back(link(std::move(l)));

  Status& status = out.status.emplace();
  if (in.status) {
    status.message = std::move(in.status->message);
    const std::int32_t code = in.status->code;
    status.code = code == vocabulary::STATUS_CODE_OK      ? kStatusCodeOk
                  : code == vocabulary::STATUS_CODE_ERROR ? kStatusCodeError
                                                          : 0;
  }
  return out;
}

ExportTraceServiceRequest envelope_to_traces(ev::Envelope&& envelope, const SdkIdentity& identity) {
  ExportTraceServiceRequest request;
  std::vector<Span> spans;
  spans.reserve(envelope.items.size());
  for (ev::EnvelopeItem& item : envelope.items) {
    if (auto* s = std::get_if<ev::EnvelopeItem::kSpan>(&item.payload)) {
      spans.push_back(span(std::move(*s)));
      // What the mapping left of the envelope span (its emptied lists above
      // all) is freed now, for the next spans' attributes to reuse: held to
      // the end, it doubled the memory a call touches, and glibc returned
      // that to the system after every call, to fault it in again on the
      // next.
      item.payload.emplace<std::monostate>();
    }
  }
  if (spans.empty()) return request;

  const ev::EnvelopeHeader* header = envelope.header ? &*envelope.header : nullptr;
  const ev::ResourceInfo* info = header && header->resource ? &*header->resource : nullptr;
  const std::string sdk_version = header && header->sdk ? header->sdk->version : std::string();

  Resource resource;
  std::vector<KeyValue>& attrs = resource.attributes;
  attrs.push_back(kv_str("service.name", info && !info->service_name.empty()
                                             ? info->service_name
                                             : "unknown_service:" + identity.language));
  attrs.push_back(kv_str("telemetry.sdk.name", "nimbet"));
  attrs.push_back(kv_str("telemetry.sdk.version", sdk_version));
  attrs.push_back(kv_str("telemetry.sdk.language", identity.language));
  if (info && !info->release.empty()) attrs.push_back(kv_str("service.version", info->release));
  if (info && !info->environment.empty()) {
    attrs.push_back(kv_str("deployment.environment.name", info->environment));
  }

  ScopeSpans& scope_spans = request.resource_spans.emplace_back().scope_spans.emplace_back();
  request.resource_spans.back().resource = std::move(resource);
  InstrumentationScope& scope = scope_spans.scope.emplace();
  scope.name = identity.scope_name;
  scope.version = sdk_version;
  scope_spans.spans = std::move(spans);
  return request;
}

}  // namespace nimbet::otlp

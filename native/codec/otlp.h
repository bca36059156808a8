// OpenTelemetry OTLP trace export messages (opentelemetry-proto, the revision
// whose Span and Span.Link carry `flags`), with their standard field numbers,
// described for message.h so they encode and decode like the envelope.
//
// Only the messages an OTLP/HTTP trace export request needs are declared;
// fields a newer revision adds are skipped on decode like any undeclared
// field. Enumeration fields hold raw numbers. Plain values, no thread-safety
// concerns beyond ownership.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/attribute_key.h"
#include "codec/message.h"
#include "codec/payload.h"
#include "common/result.h"

namespace nimbet::otlp {

struct AnyValue;
struct KeyValue;

struct ArrayValue {
  std::vector<AnyValue> values;
};

struct KeyValueList {
  std::vector<KeyValue> values;
};

// Oneof `value`. The variant order matches nimbet::envelope::AnyValue so
// values convert member by member; only the wire numbers differ (array 5,
// kvlist 6, bytes 7 here). Strings and byte strings are payloads: a captured
// body mapped from the envelope keeps viewing the bytes the envelope viewed
// (and is valid as long as those are), where a copy of every body cost as
// much as the encoding itself; any other value owns its text.
struct AnyValue {
  enum Member : std::size_t {
    kNone = 0,
    kString = 1,
    kBool = 2,
    kInt = 3,
    kDouble = 4,
    kBytes = 5,
    kArray = 6,
    kKvlist = 7,
  };
  std::variant<std::monostate, envelope::Payload, bool, std::int64_t, double, envelope::Payload,
               ArrayValue, KeyValueList>
      value;
};

struct KeyValue {
  codec::AttributeKey key;
  std::optional<AnyValue> value;
};

struct Resource {
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
};

// Status codes: 0 UNSET, 1 OK, 2 ERROR.
inline constexpr std::int32_t kStatusCodeOk = 1;
inline constexpr std::int32_t kStatusCodeError = 2;
struct Status {
  std::string message;
  std::int32_t code = 0;
};

// Span kinds: 0 UNSPECIFIED, 1 INTERNAL, 2 SERVER, 3 CLIENT, 4 PRODUCER,
// 5 CONSUMER (SERVER and CLIENT the other way round from the envelope).
inline constexpr std::int32_t kSpanKindInternal = 1;
inline constexpr std::int32_t kSpanKindServer = 2;
inline constexpr std::int32_t kSpanKindClient = 3;
inline constexpr std::int32_t kSpanKindProducer = 4;
inline constexpr std::int32_t kSpanKindConsumer = 5;
struct Span {
  struct Event {
    std::uint64_t time_unix_nano = 0;
    std::string name;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
  };
  struct Link {
    std::string trace_id;  // bytes
    std::string span_id;   // bytes
    std::string trace_state;
    std::vector<KeyValue> attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::uint32_t flags = 0;  // fixed32
  };

  std::string trace_id;  // bytes
  std::string span_id;   // bytes
  std::string trace_state;
  std::string parent_span_id;  // bytes
  std::string name;
  std::int32_t kind = 0;  // Span.SpanKind
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::vector<Event> events;
  std::uint32_t dropped_events_count = 0;
  std::vector<Link> links;
  std::uint32_t dropped_links_count = 0;
  std::optional<Status> status;
  std::uint32_t flags = 0;  // fixed32, field 16
};

struct ScopeSpans {
  std::optional<InstrumentationScope> scope;
  std::vector<Span> spans;
  std::string schema_url;
};

struct ResourceSpans {
  std::optional<Resource> resource;
  std::vector<ScopeSpans> scope_spans;
  std::string schema_url;
};

struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
};

// Standard proto3 encoding of the request. Never fails.
std::string SerializeTraces(const ExportTraceServiceRequest& request);

// The same encoding written into memory the caller provides (see
// proto::SizedEncoding).
using TracesEncoding = proto::SizedEncoding<ExportTraceServiceRequest>;

// Parses an ExportTraceServiceRequest; fails with the decode-error text
// ("failed to decode Protobuf message: ...", see message.h).
Result<ExportTraceServiceRequest> ParseTraces(std::string_view bytes);

}  // namespace nimbet::otlp

namespace nimbet::proto {

template <>
struct Description<otlp::AnyValue> {
  using T = otlp::AnyValue;
  static constexpr std::string_view kName = "AnyValue";
  static constexpr auto kFields = std::tuple{
      Oneof("value", &T::value, ScalarAlt<T::kString, Kind::kString>{1, "string_value"},
            ScalarAlt<T::kBool, Kind::kBool>{2, "bool_value"},
            ScalarAlt<T::kInt, Kind::kInt64>{3, "int_value"},
            ScalarAlt<T::kDouble, Kind::kDouble>{4, "double_value"},
            MessageAlt<T::kArray, otlp::ArrayValue>{5, "array_value"},
            MessageAlt<T::kKvlist, otlp::KeyValueList>{6, "kvlist_value"},
            ScalarAlt<T::kBytes, Kind::kBytes>{7, "bytes_value"}),
  };
};

template <>
struct Description<otlp::ArrayValue> {
  static constexpr std::string_view kName = "ArrayValue";
  static constexpr auto kFields = std::tuple{Repeated(1, "values", &otlp::ArrayValue::values)};
};

template <>
struct Description<otlp::KeyValueList> {
  static constexpr std::string_view kName = "KeyValueList";
  static constexpr auto kFields = std::tuple{Repeated(1, "values", &otlp::KeyValueList::values)};
};

template <>
struct Description<otlp::KeyValue> {
  static constexpr std::string_view kName = "KeyValue";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "key", &otlp::KeyValue::key),
      Message(2, "value", &otlp::KeyValue::value),
  };
};

template <>
struct Description<otlp::Resource> {
  static constexpr std::string_view kName = "Resource";
  static constexpr auto kFields = std::tuple{
      Repeated(1, "attributes", &otlp::Resource::attributes),
      Scalar<Kind::kUint32>(2, "dropped_attributes_count",
                            &otlp::Resource::dropped_attributes_count),
  };
};

template <>
struct Description<otlp::InstrumentationScope> {
  using T = otlp::InstrumentationScope;
  static constexpr std::string_view kName = "InstrumentationScope";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "name", &T::name),
      Scalar<Kind::kString>(2, "version", &T::version),
      Repeated(3, "attributes", &T::attributes),
      Scalar<Kind::kUint32>(4, "dropped_attributes_count", &T::dropped_attributes_count),
  };
};

template <>
struct Description<otlp::Status> {
  static constexpr std::string_view kName = "Status";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(2, "message", &otlp::Status::message),
      Enum(3, "code", &otlp::Status::code, "StatusCode"),
  };
};

template <>
struct Description<otlp::Span::Event> {
  using T = otlp::Span::Event;
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kFixed64>(1, "time_unix_nano", &T::time_unix_nano),
      Scalar<Kind::kString>(2, "name", &T::name),
      Repeated(3, "attributes", &T::attributes),
      Scalar<Kind::kUint32>(4, "dropped_attributes_count", &T::dropped_attributes_count),
  };
};

template <>
struct Description<otlp::Span::Link> {
  using T = otlp::Span::Link;
  static constexpr std::string_view kName = "Link";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBytes>(1, "trace_id", &T::trace_id),
      Scalar<Kind::kBytes>(2, "span_id", &T::span_id),
      Scalar<Kind::kString>(3, "trace_state", &T::trace_state),
      Repeated(4, "attributes", &T::attributes),
      Scalar<Kind::kUint32>(5, "dropped_attributes_count", &T::dropped_attributes_count),
      Scalar<Kind::kFixed32>(6, "flags", &T::flags),
  };
};

template <>
struct Description<otlp::Span> {
  using T = otlp::Span;
  static constexpr std::string_view kName = "Span";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBytes>(1, "trace_id", &T::trace_id),
      Scalar<Kind::kBytes>(2, "span_id", &T::span_id),
      Scalar<Kind::kString>(3, "trace_state", &T::trace_state),
      Scalar<Kind::kBytes>(4, "parent_span_id", &T::parent_span_id),
      Scalar<Kind::kString>(5, "name", &T::name),
      Enum(6, "kind", &T::kind, "SpanKind"),
      Scalar<Kind::kFixed64>(7, "start_time_unix_nano", &T::start_time_unix_nano),
      Scalar<Kind::kFixed64>(8, "end_time_unix_nano", &T::end_time_unix_nano),
      Repeated(9, "attributes", &T::attributes),
      Scalar<Kind::kUint32>(10, "dropped_attributes_count", &T::dropped_attributes_count),
      Repeated(11, "events", &T::events),
      Scalar<Kind::kUint32>(12, "dropped_events_count", &T::dropped_events_count),
      Repeated(13, "links", &T::links),
      Scalar<Kind::kUint32>(14, "dropped_links_count", &T::dropped_links_count),
      Message(15, "status", &T::status),
      Scalar<Kind::kFixed32>(16, "flags", &T::flags),
  };
};

template <>
struct Description<otlp::ScopeSpans> {
  using T = otlp::ScopeSpans;
  static constexpr std::string_view kName = "ScopeSpans";
  static constexpr auto kFields = std::tuple{
      Message(1, "scope", &T::scope),
      Repeated(2, "spans", &T::spans),
      Scalar<Kind::kString>(3, "schema_url", &T::schema_url),
  };
};

template <>
struct Description<otlp::ResourceSpans> {
  using T = otlp::ResourceSpans;
  static constexpr std::string_view kName = "ResourceSpans";
  static constexpr auto kFields = std::tuple{
      Message(1, "resource", &T::resource),
      Repeated(2, "scope_spans", &T::scope_spans),
      Scalar<Kind::kString>(3, "schema_url", &T::schema_url),
  };
};

template <>
struct Description<otlp::ExportTraceServiceRequest> {
  static constexpr std::string_view kName = "ExportTraceServiceRequest";
  static constexpr auto kFields = std::tuple{
      Repeated(1, "resource_spans", &otlp::ExportTraceServiceRequest::resource_spans),
  };
};

}  // namespace nimbet::proto

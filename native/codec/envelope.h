// The nimbet.v1 capture envelope: message types and their wire descriptions.
//
// The structs are plain values (copyable, movable, no invariants beyond the
// field types); the `Description` specialisations are the schema's single
// C++ statement of field numbers, names and types, from which message.h
// derives encoding and decoding. proto/nimbet/v1/*.proto says the same for
// review and for other languages; tests/test_proto_schema.py proves the two
// agree.
//
// Enumeration fields hold raw numbers (int32), so an unlisted number read
// from the wire survives re-serialization; the value tables live in
// vocabulary.h. Message fields with explicit presence are std::optional.
// The captured bodies are Payloads, which may view bytes their creator keeps
// alive instead of owning a copy (payload.h).
// Thread-safety: none needed; values are owned by whoever holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/attribute_key.h"
#include "codec/message.h"
#include "codec/payload.h"
#include "common/result.h"

namespace nimbet::envelope {

// Declared ahead because AnyValue and KeyValue nest in each other through ArrayValue and
// KeyValueList, so an attribute value can be a tree of any depth.
struct AnyValue;
struct KeyValue;

// A std::vector of the still incomplete AnyValue is allowed as a member since C++17, as long as
// AnyValue is complete before any element is created or touched, which it is a few lines below.
struct ArrayValue {
  std::vector<AnyValue> values;
};

// A list of key/value pairs nested inside an AnyValue, so a map-like value is an ordered vector
// here; nothing in the struct stops two entries from having the same key.
struct KeyValueList {
  std::vector<KeyValue> values;
};

// Oneof `value`. The variant index of each member equals its field number.
struct AnyValue {
  // The indices have names because kString and kBytes both hold std::string:
  // std::get<std::string>, or assigning a std::string to the variant, would be ambiguous and does
  // not compile. Code must use std::get<kString>, std::get<kBytes> or emplace<index>.
  enum Member : std::size_t {
    // kNone is std::monostate, the empty oneof; a default-constructed AnyValue starts here, and no
    // value field is written for it.
    kNone = 0,
    kString = 1,
    kBool = 2,
    kInt = 3,
    kDouble = 4,
    kBytes = 5,
    kArray = 6,
    kKvlist = 7,
  };
  // For example value.emplace<AnyValue::kInt>(42) selects index 3, which the description below
  // writes as field 3, int_value, holding 42.
  std::variant<std::monostate, std::string, bool, std::int64_t, double, std::string, ArrayValue,
               KeyValueList>
      value;
};

// The value is optional, so a KeyValue whose value is std::nullopt differs from one whose AnyValue
// is present but holds kNone: the first writes no field 2, the second writes an empty message as
// field 2.
struct KeyValue {
  // Keys parsed from bytes are owned text; only code that builds a KeyValue itself can give it a
  // key made with AttributeKey::Static.
  codec::AttributeKey key;
  std::optional<AnyValue> value;
};

// All nine fields are strings or lists of strings; in proto3 an empty string or an empty list is
// not written and reads back as empty.
struct SdkInfo {
  std::string name;
  std::string version;
  std::string python_version;
  std::string os;
  std::string arch;
  std::vector<std::string> adapters;
  std::vector<std::string> interceptors;
  std::string otel_semconv_version;
  std::string shell;
};

// Three plain strings, optional inside EnvelopeHeader, so an absent resource and a resource with
// three empty strings are told apart.
struct ResourceInfo {
  std::string service_name;
  std::string release;
  std::string environment;
};

// Held as an optional in Envelope; the scalar fields here follow proto3 rules, so a zero or an
// empty string is not written and parses back as the same default.
struct EnvelopeHeader {
  std::string event_id;
  std::string api_key;
  std::optional<SdkInfo> sdk;
  // Nanoseconds since the Unix epoch, written as fixed64 by the description: always 8 bytes, where
  // a varint of a value near 1.7e18, which needs 61 bits, would take 9.
  std::uint64_t sent_at_unix_nano = 0;
  // session_status and retention_class hold raw numbers as the enum fields do, but their
  // descriptions use plain kInt32, so no value-table name is attached; an int32 and an enum share
  // the same varint wire form.
  std::int32_t session_status = 0;
  std::int32_t retention_class = 0;
  std::optional<ResourceInfo> resource;
};

struct EnvelopeItemHeader {
  std::string type;
  // An int32, so the largest length it can carry is 2147483647.
  std::int32_t length = 0;
};

// Optional in Span: a missing Status and a Status whose code is 0 with an empty message are
// different on the wire.
struct Status {
  std::int32_t code = 0;  // StatusCode
  std::string message;
};

struct CallSite {
  std::string file;
  std::int32_t line = 0;
  std::string function;
  std::string module;
};

struct ConversationContext {
  std::string conversation_id;
  std::string session_id;
  // Zero is also the proto3 default, so a turn numbered 0 and an unset turn index read back the
  // same.
  std::int32_t turn_index = 0;
};

// Milliseconds as 32-bit floats: near 12345 ms the gap between neighbouring floats is 2^-10, about
// 0.001 ms, so finer detail is lost.
struct TransportTiming {
  float tcp_connect_ms = 0;
  float tls_handshake_ms = 0;
  float ttfb_ms = 0;
  float transfer_ms = 0;
  float ttft_ms = 0;
};

// The status code is a plain int32 and the URL an unchecked string; the struct holds them as
// given.
struct HttpMeta {
  std::string method;
  std::int32_t status_code = 0;
  std::string url;
};

// decoded_payload is plain text next to the raw fields; nothing here ties it to the service or
// method strings.
struct GrpcMeta {
  std::string service;
  std::string method;
  std::int32_t stream_id = 0;
  std::int32_t status_code = 0;
  std::string encoding;
  std::string decoded_payload;
};

// The opcode is a raw int32, written as a varint like every other int32 here.
struct WebSocketMeta {
  std::int32_t opcode = 0;
  std::string direction;
};

struct McpMeta {
  std::string rpc_method;
  std::string rpc_id;
};

struct SseMeta {
  std::string event_type;
};

struct A2aMeta {
  std::string task_id;
  std::string transport;
};

// The protocol-specific parts http, grpc, websocket, mcp, sse and a2a are separate optionals, not
// a oneof, so any number of them may be set on one value.
struct TransportAttributes {
  std::string connection_id;
  std::int32_t protocol = 0;   // Protocol
  std::int32_t direction = 0;  // Direction
  std::optional<TransportTiming> timing;
  // Both sizes are int32, so the largest is 2147483647 bytes; a negative number is written by
  // proto3 as a 10-byte varint.
  std::int32_t request_size = 0;
  std::int32_t response_size = 0;
  std::optional<HttpMeta> http;
  std::optional<GrpcMeta> grpc;
  std::optional<WebSocketMeta> websocket;
  std::optional<McpMeta> mcp;
  std::optional<SseMeta> sse;
  std::optional<A2aMeta> a2a;
  // The two blob refs are free strings; empty means not set.
  std::string request_blob_ref;
  std::string response_blob_ref;
  std::int32_t request_modality = 0;   // Modality
  std::int32_t response_modality = 0;  // Modality
  // The four bools default to false, which proto3 does not write.
  bool is_streaming = false;
  std::int32_t chunk_index = 0;
  bool is_final_chunk = false;
  bool connection_reused = false;
};

// Six flags and a counter plus a list of raw Limitation numbers; all default to false, zero or
// empty.
struct CaptureIntegrity {
  bool request_headers_captured = false;
  bool request_body_captured = false;
  bool response_headers_captured = false;
  bool response_body_captured = false;
  bool redacted = false;
  bool truncated = false;
  std::int32_t dropped_chunk_count = 0;
  // The vector keeps codes in the order they are added and keeps duplicates; the description
  // writes it packed.
  std::vector<std::int32_t> limitation_codes;  // Limitation
};

// Ids of the capture plus a float confidence; the parent source is a raw ParentSource number.
struct CorrelationInfo {
  std::string operation_id;
  std::string request_id;
  std::string attempt_id;
  // A raw span id in binary form, described as kBytes rather than kString.
  std::string active_span_id_at_capture;  // bytes
  float confidence = 0;
  std::int32_t parent_source = 0;  // ParentSource
};

// Events keep vector order; each carries its own attribute list and a fixed64 timestamp.
struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  std::vector<KeyValue> attributes;
};

// trace_id and span_id are raw binary ids like Span's; the reason is a raw LinkReason number.
struct SpanLink {
  std::string trace_id;  // bytes
  std::string span_id;   // bytes
  std::vector<KeyValue> attributes;
  std::int32_t reason = 0;  // LinkReason
};

// The main captured item. The ids are raw bytes, the times fixed64 nanoseconds, and each nested
// part with its own message is optional.
struct Span {
  std::string trace_id;        // bytes
  std::string span_id;         // bytes
  std::string parent_span_id;  // bytes
  std::string name;
  std::int32_t kind = 0;  // SpanKind
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::optional<Status> status;
  // The three dropped_*_count fields are plain counters; nothing in the struct ties them to the
  // sizes of extra, events or links, so whoever fills the span keeps them in step.
  std::vector<KeyValue> extra;
  std::vector<SpanEvent> events;
  std::vector<SpanLink> links;
  std::int32_t dropped_extra_count = 0;
  std::int32_t dropped_events_count = 0;
  std::int32_t dropped_links_count = 0;
  // Both bodies are Payloads but are described as kBytes fields, so on the wire they are ordinary
  // length-delimited bytes.
  Payload input_data;
  Payload output_data;
  std::optional<TransportAttributes> transport;
  std::string error_type;
  std::string server_address;
  // An int32 port; zero is the proto3 default and is not written.
  std::int32_t server_port = 0;
  std::string workflow_name;
  std::optional<CallSite> call_site;
  std::optional<ConversationContext> conversation;
  // Raw CaptureSource numbers in insertion order, written packed like limitation_codes.
  std::vector<std::int32_t> capture_sources;  // CaptureSource
  std::optional<CaptureIntegrity> capture_integrity;
  std::optional<CorrelationInfo> correlation;
};

// Three strings naming one input; all may be empty.
struct InputRef {
  std::string key;
  std::string content_hash;
  std::string blob_ref;
};

// The schema is a std::string described as kBytes, so it carries any byte sequence, not only text.
struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters_schema;  // bytes
  std::string version;
  std::string type;
  std::string hash;
};

// set_hash is a separate string; nothing here computes it from the tools.
struct ToolDefinitionSet {
  std::vector<ToolDefinition> tools;
  std::string set_hash;
};

// A snapshot is a second item type alongside Span, using the same raw-byte trace and span ids and
// fixed64 timestamp.
struct StateSnapshot {
  std::string trace_id;  // bytes
  std::string span_id;   // bytes
  std::uint64_t timestamp_ns = 0;
  std::int32_t snapshot_type = 0;  // SnapshotType
  std::int32_t turn_index = 0;
  std::vector<KeyValue> attributes;
  // The conversation state is a Payload written as bytes, like Span's input_data and output_data.
  Payload conversation_state;
  std::vector<InputRef> input_refs;
  std::optional<ToolDefinitionSet> tool_definitions;
};

// A report of counters; uptime_ms is the one int64 among them.
struct ClientReport {
  std::uint64_t timestamp_ns = 0;
  // Serialization order of map entries is not part of the format.
  std::map<std::string, std::int32_t> discarded_events;
  // Plain int32 counters; zero is not written.
  std::int32_t failed_sends = 0;
  std::int32_t queue_depth = 0;
  std::int64_t uptime_ms = 0;
};

// One unit of the envelope: an optional header plus at most one of the three payload types.
struct EnvelopeItem {
  // Oneof `payload`; variant index 1, 2, 3 for field numbers 2, 3, 4.
  enum Member : std::size_t { kNone = 0, kSpan = 1, kStateSnapshot = 2, kClientReport = 3 };
  std::optional<EnvelopeItemHeader> header;
  // A default-constructed item holds std::monostate, index kNone, and then writes none of fields
  // 2, 3 and 4.
  std::variant<std::monostate, Span, StateSnapshot, ClientReport> payload;
};

// The root message: an optional header and the items, kept in vector order.
struct Envelope {
  std::optional<EnvelopeHeader> header;
  std::vector<EnvelopeItem> items;
};

// Serializes the envelope (proto3 binary). Never fails.
std::string SerializeEnvelope(const Envelope& envelope);

// Parses proto3 bytes as an Envelope. Fails with the decode-error text
// ("failed to decode Protobuf message: ...", see message.h).
Result<Envelope> ParseEnvelope(std::string_view bytes);

}  // namespace nimbet::envelope

namespace nimbet::proto {

namespace ev = ::nimbet::envelope;

// Each specialisation gives, per field, the wire number, the schema name, the member it binds and
// how it is encoded; every struct above that appears through Message, Repeated or MessageAlt has
// its own specialisation in this header.
template <>
struct Description<ev::AnyValue> {
  // The message's schema name, the same as the message name in the .proto files.
  static constexpr std::string_view kName = "AnyValue";
  // Each alternative ties a variant index to a field number and kind. Because string_value and
  // bytes_value are both std::string, the index alone decides which field is written: index 5 goes
  // out as field 5, bytes_value.
  static constexpr auto kFields = std::tuple{
      Oneof("value", &ev::AnyValue::value,
            ScalarAlt<ev::AnyValue::kString, Kind::kString>{1, "string_value"},
            ScalarAlt<ev::AnyValue::kBool, Kind::kBool>{2, "bool_value"},
            ScalarAlt<ev::AnyValue::kInt, Kind::kInt64>{3, "int_value"},
            ScalarAlt<ev::AnyValue::kDouble, Kind::kDouble>{4, "double_value"},
            ScalarAlt<ev::AnyValue::kBytes, Kind::kBytes>{5, "bytes_value"},
            MessageAlt<ev::AnyValue::kArray, ev::ArrayValue>{6, "array_value"},
            MessageAlt<ev::AnyValue::kKvlist, ev::KeyValueList>{7, "kvlist_value"}),
  };
};

template <>
struct Description<ev::ArrayValue> {
  static constexpr std::string_view kName = "ArrayValue";
  // A repeated message field: each AnyValue becomes its own length-delimited record with field
  // number 1, in vector order.
  static constexpr auto kFields = std::tuple{Repeated(1, "values", &ev::ArrayValue::values)};
};

template <>
struct Description<ev::KeyValueList> {
  static constexpr std::string_view kName = "KeyValueList";
  static constexpr auto kFields = std::tuple{Repeated(1, "values", &ev::KeyValueList::values)};
};

template <>
struct Description<ev::KeyValue> {
  static constexpr std::string_view kName = "KeyValue";
  // The key binds an AttributeKey to a string field, and the value is an optional nested AnyValue,
  // so its presence survives a round trip.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "key", &ev::KeyValue::key),
      Message(2, "value", &ev::KeyValue::value),
  };
};

template <>
struct Description<ev::SdkInfo> {
  static constexpr std::string_view kName = "SdkInfo";
  // RepeatedString covers lists of strings, where Repeated covers lists of messages; fields 6 and
  // 7 each repeat once per list element.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "name", &ev::SdkInfo::name),
      Scalar<Kind::kString>(2, "version", &ev::SdkInfo::version),
      Scalar<Kind::kString>(3, "python_version", &ev::SdkInfo::python_version),
      Scalar<Kind::kString>(4, "os", &ev::SdkInfo::os),
      Scalar<Kind::kString>(5, "arch", &ev::SdkInfo::arch),
      RepeatedString(6, "adapters", &ev::SdkInfo::adapters),
      RepeatedString(7, "interceptors", &ev::SdkInfo::interceptors),
      Scalar<Kind::kString>(8, "otel_semconv_version", &ev::SdkInfo::otel_semconv_version),
      Scalar<Kind::kString>(9, "shell", &ev::SdkInfo::shell),
  };
};

template <>
struct Description<ev::ResourceInfo> {
  static constexpr std::string_view kName = "ResourceInfo";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "service_name", &ev::ResourceInfo::service_name),
      Scalar<Kind::kString>(2, "release", &ev::ResourceInfo::release),
      Scalar<Kind::kString>(3, "environment", &ev::ResourceInfo::environment),
  };
};

template <>
struct Description<ev::EnvelopeHeader> {
  static constexpr std::string_view kName = "EnvelopeHeader";
  // Field 4 uses Kind::kFixed64, so the timestamp costs a tag plus 8 bytes whatever its value, and
  // zero is not written.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "event_id", &ev::EnvelopeHeader::event_id),
      Scalar<Kind::kString>(2, "api_key", &ev::EnvelopeHeader::api_key),
      Message(3, "sdk", &ev::EnvelopeHeader::sdk),
      Scalar<Kind::kFixed64>(4, "sent_at_unix_nano", &ev::EnvelopeHeader::sent_at_unix_nano),
      Scalar<Kind::kInt32>(5, "session_status", &ev::EnvelopeHeader::session_status),
      Scalar<Kind::kInt32>(6, "retention_class", &ev::EnvelopeHeader::retention_class),
      Message(7, "resource", &ev::EnvelopeHeader::resource),
  };
};

template <>
struct Description<ev::EnvelopeItemHeader> {
  static constexpr std::string_view kName = "EnvelopeItemHeader";
  // Both fields are proto3 scalars: an empty type or a length of 0 is not written.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "type", &ev::EnvelopeItemHeader::type),
      Scalar<Kind::kInt32>(2, "length", &ev::EnvelopeItemHeader::length),
  };
};

template <>
struct Description<ev::Status> {
  static constexpr std::string_view kName = "Status";
  // Enum records the value-table name "StatusCode" next to the field; the member stays a raw
  // int32, so an unlisted code is kept as is.
  static constexpr auto kFields = std::tuple{
      Enum(1, "code", &ev::Status::code, "StatusCode"),
      Scalar<Kind::kString>(2, "message", &ev::Status::message),
  };
};

template <>
struct Description<ev::CallSite> {
  static constexpr std::string_view kName = "CallSite";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "file", &ev::CallSite::file),
      Scalar<Kind::kInt32>(2, "line", &ev::CallSite::line),
      Scalar<Kind::kString>(3, "function", &ev::CallSite::function),
      Scalar<Kind::kString>(4, "module", &ev::CallSite::module),
  };
};

template <>
struct Description<ev::ConversationContext> {
  static constexpr std::string_view kName = "ConversationContext";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "conversation_id", &ev::ConversationContext::conversation_id),
      Scalar<Kind::kString>(2, "session_id", &ev::ConversationContext::session_id),
      Scalar<Kind::kInt32>(3, "turn_index", &ev::ConversationContext::turn_index),
  };
};

template <>
struct Description<ev::TransportTiming> {
  static constexpr std::string_view kName = "TransportTiming";
  // Kind::kFloat is written as a 4-byte fixed value, so each non-zero timing costs a tag plus 4
  // bytes.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kFloat>(1, "tcp_connect_ms", &ev::TransportTiming::tcp_connect_ms),
      Scalar<Kind::kFloat>(2, "tls_handshake_ms", &ev::TransportTiming::tls_handshake_ms),
      Scalar<Kind::kFloat>(3, "ttfb_ms", &ev::TransportTiming::ttfb_ms),
      Scalar<Kind::kFloat>(4, "transfer_ms", &ev::TransportTiming::transfer_ms),
      Scalar<Kind::kFloat>(5, "ttft_ms", &ev::TransportTiming::ttft_ms),
  };
};

template <>
struct Description<ev::HttpMeta> {
  static constexpr std::string_view kName = "HttpMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "method", &ev::HttpMeta::method),
      Scalar<Kind::kInt32>(2, "status_code", &ev::HttpMeta::status_code),
      Scalar<Kind::kString>(3, "url", &ev::HttpMeta::url),
  };
};

template <>
struct Description<ev::GrpcMeta> {
  static constexpr std::string_view kName = "GrpcMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "service", &ev::GrpcMeta::service),
      Scalar<Kind::kString>(2, "method", &ev::GrpcMeta::method),
      Scalar<Kind::kInt32>(3, "stream_id", &ev::GrpcMeta::stream_id),
      Scalar<Kind::kInt32>(4, "status_code", &ev::GrpcMeta::status_code),
      Scalar<Kind::kString>(5, "encoding", &ev::GrpcMeta::encoding),
      Scalar<Kind::kString>(6, "decoded_payload", &ev::GrpcMeta::decoded_payload),
  };
};

template <>
struct Description<ev::WebSocketMeta> {
  static constexpr std::string_view kName = "WebSocketMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kInt32>(1, "opcode", &ev::WebSocketMeta::opcode),
      Scalar<Kind::kString>(2, "direction", &ev::WebSocketMeta::direction),
  };
};

template <>
struct Description<ev::McpMeta> {
  static constexpr std::string_view kName = "McpMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "rpc_method", &ev::McpMeta::rpc_method),
      Scalar<Kind::kString>(2, "rpc_id", &ev::McpMeta::rpc_id),
  };
};

template <>
struct Description<ev::SseMeta> {
  static constexpr std::string_view kName = "SseMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "event_type", &ev::SseMeta::event_type),
  };
};

template <>
struct Description<ev::A2aMeta> {
  static constexpr std::string_view kName = "A2aMeta";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "task_id", &ev::A2aMeta::task_id),
      Scalar<Kind::kString>(2, "transport", &ev::A2aMeta::transport),
  };
};

template <>
struct Description<ev::TransportAttributes> {
  using T = ev::TransportAttributes;
  static constexpr std::string_view kName = "TransportAttributes";
  // Numbers jump from 6 to 10 and from 15 to 20; a new field must take a number not used in this
  // list, and the .proto has to say the same.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "connection_id", &T::connection_id),
      Enum(2, "protocol", &T::protocol, "Protocol"),
      Enum(3, "direction", &T::direction, "Direction"),
      Message(4, "timing", &T::timing),
      Scalar<Kind::kInt32>(5, "request_size", &T::request_size),
      Scalar<Kind::kInt32>(6, "response_size", &T::response_size),
      Message(10, "http", &T::http),
      Message(11, "grpc", &T::grpc),
      Message(12, "websocket", &T::websocket),
      Message(13, "mcp", &T::mcp),
      Message(14, "sse", &T::sse),
      Message(15, "a2a", &T::a2a),
      Scalar<Kind::kString>(20, "request_blob_ref", &T::request_blob_ref),
      Scalar<Kind::kString>(21, "response_blob_ref", &T::response_blob_ref),
      Enum(22, "request_modality", &T::request_modality, "Modality"),
      Enum(23, "response_modality", &T::response_modality, "Modality"),
      Scalar<Kind::kBool>(24, "is_streaming", &T::is_streaming),
      Scalar<Kind::kInt32>(25, "chunk_index", &T::chunk_index),
      Scalar<Kind::kBool>(26, "is_final_chunk", &T::is_final_chunk),
      Scalar<Kind::kBool>(27, "connection_reused", &T::connection_reused),
  };
};

template <>
struct Description<ev::CaptureIntegrity> {
  using T = ev::CaptureIntegrity;
  static constexpr std::string_view kName = "CaptureIntegrity";
  // Field 8 is unused. Packed means one record for the whole list: codes {1, 2, 3} become tag,
  // length 3, then the three varint bytes 01 02 03.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBool>(1, "request_headers_captured", &T::request_headers_captured),
      Scalar<Kind::kBool>(2, "request_body_captured", &T::request_body_captured),
      Scalar<Kind::kBool>(3, "response_headers_captured", &T::response_headers_captured),
      Scalar<Kind::kBool>(4, "response_body_captured", &T::response_body_captured),
      Scalar<Kind::kBool>(5, "redacted", &T::redacted),
      Scalar<Kind::kBool>(6, "truncated", &T::truncated),
      Scalar<Kind::kInt32>(7, "dropped_chunk_count", &T::dropped_chunk_count),
      PackedEnum(9, "limitation_codes", &T::limitation_codes, "Limitation"),
  };
};

template <>
struct Description<ev::CorrelationInfo> {
  using T = ev::CorrelationInfo;
  static constexpr std::string_view kName = "CorrelationInfo";
  // Field 6 is not used; confidence is a 4-byte float, and the span id is written as bytes.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "operation_id", &T::operation_id),
      Scalar<Kind::kString>(2, "request_id", &T::request_id),
      Scalar<Kind::kString>(3, "attempt_id", &T::attempt_id),
      Scalar<Kind::kBytes>(4, "active_span_id_at_capture", &T::active_span_id_at_capture),
      Scalar<Kind::kFloat>(5, "confidence", &T::confidence),
      Enum(7, "parent_source", &T::parent_source, "ParentSource"),
  };
};

template <>
struct Description<ev::SpanEvent> {
  static constexpr std::string_view kName = "SpanEvent";
  // Field 2 is fixed64 like every other nanosecond timestamp here; the attributes repeat as
  // KeyValue messages.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "name", &ev::SpanEvent::name),
      Scalar<Kind::kFixed64>(2, "time_unix_nano", &ev::SpanEvent::time_unix_nano),
      Repeated(3, "attributes", &ev::SpanEvent::attributes),
  };
};

template <>
struct Description<ev::SpanLink> {
  static constexpr std::string_view kName = "SpanLink";
  // The ids use kBytes, so they are copied as raw binary, not as hex text.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBytes>(1, "trace_id", &ev::SpanLink::trace_id),
      Scalar<Kind::kBytes>(2, "span_id", &ev::SpanLink::span_id),
      Repeated(3, "attributes", &ev::SpanLink::attributes),
      Enum(4, "reason", &ev::SpanLink::reason, "LinkReason"),
  };
};

template <>
struct Description<ev::Span> {
  using T = ev::Span;
  static constexpr std::string_view kName = "Span";
  // Numbers run from 1 to 26 without gaps. input_data and output_data bind Payload members to
  // kBytes, so the bytes kind must accept a Payload as well as a std::string.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBytes>(1, "trace_id", &T::trace_id),
      Scalar<Kind::kBytes>(2, "span_id", &T::span_id),
      Scalar<Kind::kBytes>(3, "parent_span_id", &T::parent_span_id),
      Scalar<Kind::kString>(4, "name", &T::name),
      Enum(5, "kind", &T::kind, "SpanKind"),
      Scalar<Kind::kFixed64>(6, "start_time_unix_nano", &T::start_time_unix_nano),
      Scalar<Kind::kFixed64>(7, "end_time_unix_nano", &T::end_time_unix_nano),
      Message(8, "status", &T::status),
      Repeated(9, "extra", &T::extra),
      Repeated(10, "events", &T::events),
      Repeated(11, "links", &T::links),
      Scalar<Kind::kInt32>(12, "dropped_extra_count", &T::dropped_extra_count),
      Scalar<Kind::kInt32>(13, "dropped_events_count", &T::dropped_events_count),
      Scalar<Kind::kInt32>(14, "dropped_links_count", &T::dropped_links_count),
      Scalar<Kind::kBytes>(15, "input_data", &T::input_data),
      Scalar<Kind::kBytes>(16, "output_data", &T::output_data),
      Message(17, "transport", &T::transport),
      Scalar<Kind::kString>(18, "error_type", &T::error_type),
      Scalar<Kind::kString>(19, "server_address", &T::server_address),
      Scalar<Kind::kInt32>(20, "server_port", &T::server_port),
      Scalar<Kind::kString>(21, "workflow_name", &T::workflow_name),
      Message(22, "call_site", &T::call_site),
      Message(23, "conversation", &T::conversation),
      PackedEnum(24, "capture_sources", &T::capture_sources, "CaptureSource"),
      Message(25, "capture_integrity", &T::capture_integrity),
      Message(26, "correlation", &T::correlation),
  };
};

template <>
struct Description<ev::InputRef> {
  static constexpr std::string_view kName = "InputRef";
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "key", &ev::InputRef::key),
      Scalar<Kind::kString>(2, "content_hash", &ev::InputRef::content_hash),
      Scalar<Kind::kString>(3, "blob_ref", &ev::InputRef::blob_ref),
  };
};

template <>
struct Description<ev::ToolDefinition> {
  using T = ev::ToolDefinition;
  static constexpr std::string_view kName = "ToolDefinition";
  // Field 3 is kBytes while the other five are kString, matching the byte-oriented schema member.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kString>(1, "name", &T::name),
      Scalar<Kind::kString>(2, "description", &T::description),
      Scalar<Kind::kBytes>(3, "parameters_schema", &T::parameters_schema),
      Scalar<Kind::kString>(4, "version", &T::version),
      Scalar<Kind::kString>(5, "type", &T::type),
      Scalar<Kind::kString>(6, "hash", &T::hash),
  };
};

template <>
struct Description<ev::ToolDefinitionSet> {
  static constexpr std::string_view kName = "ToolDefinitionSet";
  // A repeated ToolDefinition field followed by a plain string hash.
  static constexpr auto kFields = std::tuple{
      Repeated(1, "tools", &ev::ToolDefinitionSet::tools),
      Scalar<Kind::kString>(2, "set_hash", &ev::ToolDefinitionSet::set_hash),
  };
};

template <>
struct Description<ev::StateSnapshot> {
  using T = ev::StateSnapshot;
  static constexpr std::string_view kName = "StateSnapshot";
  // Field 7 binds a Payload as bytes, the same way Span's bodies are bound.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kBytes>(1, "trace_id", &T::trace_id),
      Scalar<Kind::kBytes>(2, "span_id", &T::span_id),
      Scalar<Kind::kFixed64>(3, "timestamp_ns", &T::timestamp_ns),
      Enum(4, "snapshot_type", &T::snapshot_type, "SnapshotType"),
      Scalar<Kind::kInt32>(5, "turn_index", &T::turn_index),
      Repeated(6, "attributes", &T::attributes),
      Scalar<Kind::kBytes>(7, "conversation_state", &T::conversation_state),
      Repeated(8, "input_refs", &T::input_refs),
      Message(9, "tool_definitions", &T::tool_definitions),
  };
};

template <>
struct Description<ev::ClientReport> {
  using T = ev::ClientReport;
  static constexpr std::string_view kName = "ClientReport";
  // StringInt32Map writes each map entry as a nested record of key field 1 and value field 2:
  // {"x": 3} becomes one field 2 record holding key "x" and value 3.
  static constexpr auto kFields = std::tuple{
      Scalar<Kind::kFixed64>(1, "timestamp_ns", &T::timestamp_ns),
      StringInt32Map(2, "discarded_events", &T::discarded_events),
      Scalar<Kind::kInt32>(3, "failed_sends", &T::failed_sends),
      Scalar<Kind::kInt32>(4, "queue_depth", &T::queue_depth),
      Scalar<Kind::kInt64>(5, "uptime_ms", &T::uptime_ms),
  };
};

template <>
struct Description<ev::EnvelopeItem> {
  static constexpr std::string_view kName = "EnvelopeItem";
  // The header is field 1; the oneof takes fields 2 to 4, and only the alternative the variant
  // currently holds is written.
  static constexpr auto kFields = std::tuple{
      Message(1, "header", &ev::EnvelopeItem::header),
      Oneof("payload", &ev::EnvelopeItem::payload,
            MessageAlt<ev::EnvelopeItem::kSpan, ev::Span>{2, "span"},
            MessageAlt<ev::EnvelopeItem::kStateSnapshot, ev::StateSnapshot>{3, "state_snapshot"},
            MessageAlt<ev::EnvelopeItem::kClientReport, ev::ClientReport>{4, "client_report"}),
  };
};

template <>
struct Description<ev::Envelope> {
  static constexpr std::string_view kName = "Envelope";
  // The root description: the optional header as field 1 and each item as its own field 2 record,
  // in vector order.
  static constexpr auto kFields = std::tuple{
      Message(1, "header", &ev::Envelope::header),
      Repeated(2, "items", &ev::Envelope::items),
  };
};

}  // namespace nimbet::proto

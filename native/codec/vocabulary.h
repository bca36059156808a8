// Vocabulary: the schema's enumerations and the bridge between their value
// names and the host's lower-case words.
//
// Each enumeration is declared once below (numbers and value names, as in
// proto/nimbet/v1/); every conversion is derived from those tables by the
// host value rule: the host value of PREFIX_X is X in lower case.
//
// Host value to number: PREFIX + "_" + the host value upper-cased with full
// Unicode case mapping, compared byte for byte with the value names.
// Number to host value: 0 gives "", a listed number its name without the
// prefix in lower case, an unlisted one "<prefix>_unrecognized_<n>".
//
// Pure functions over constant tables; callable from any thread, also with
// the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbet::vocabulary {

struct EnumValue {
  std::int32_t number;
  std::string_view name;
};

struct EnumType {
  std::string_view name;    // schema enumeration name, e.g. "SpanKind"
  std::string_view prefix;  // value-name prefix, e.g. "SPAN_KIND"
  std::span<const EnumValue> values;
};

// Each enumeration is one row list, X(number, VALUE_NAME), in number order;
// the value table, the EnumType and one named constant per value (the value
// name itself, as generated protobuf code spells it) all come from it.
#define NIMBET_VOCAB_VALUE(number, name) {number, #name},
#define NIMBET_VOCAB_CONSTANT(number, name) inline constexpr std::int32_t name = number;
#define NIMBET_VOCAB_ENUM(Type, PREFIX, ROWS)                                 \
  ROWS(NIMBET_VOCAB_CONSTANT)                                                \
  inline constexpr EnumValue k##Type##Values[] = {ROWS(NIMBET_VOCAB_VALUE)}; \
  inline constexpr EnumType k##Type{#Type, #PREFIX, k##Type##Values};

#define NIMBET_SPAN_KIND_ROWS(X) \
  X(0, SPAN_KIND_UNSPECIFIED) \
  X(1, SPAN_KIND_INTERNAL) \
  X(2, SPAN_KIND_CLIENT) \
  X(3, SPAN_KIND_SERVER) \
  X(4, SPAN_KIND_PRODUCER) \
  X(5, SPAN_KIND_CONSUMER)

NIMBET_VOCAB_ENUM(SpanKind, SPAN_KIND, NIMBET_SPAN_KIND_ROWS)

#define NIMBET_STATUS_CODE_ROWS(X) \
  X(0, STATUS_CODE_UNSET) \
  X(1, STATUS_CODE_OK) \
  X(2, STATUS_CODE_ERROR)

NIMBET_VOCAB_ENUM(StatusCode, STATUS_CODE, NIMBET_STATUS_CODE_ROWS)

#define NIMBET_PROTOCOL_ROWS(X) \
  X(0, PROTOCOL_UNSPECIFIED) \
  X(1, PROTOCOL_HTTP) \
  X(2, PROTOCOL_GRPC) \
  X(3, PROTOCOL_WEBSOCKET) \
  X(4, PROTOCOL_MCP_STDIO) \
  X(5, PROTOCOL_SSE)

NIMBET_VOCAB_ENUM(Protocol, PROTOCOL, NIMBET_PROTOCOL_ROWS)

#define NIMBET_DIRECTION_ROWS(X) \
  X(0, DIRECTION_UNSPECIFIED) \
  X(1, DIRECTION_OUTBOUND) \
  X(2, DIRECTION_INBOUND)

NIMBET_VOCAB_ENUM(Direction, DIRECTION, NIMBET_DIRECTION_ROWS)

#define NIMBET_MODALITY_ROWS(X) \
  X(0, MODALITY_UNSPECIFIED) \
  X(1, MODALITY_TEXT) \
  X(2, MODALITY_IMAGE) \
  X(3, MODALITY_AUDIO) \
  X(4, MODALITY_VIDEO) \
  X(5, MODALITY_EMBEDDING)

NIMBET_VOCAB_ENUM(Modality, MODALITY, NIMBET_MODALITY_ROWS)

#define NIMBET_CAPTURE_SOURCE_ROWS(X) \
  X(0, CAPTURE_SOURCE_UNSPECIFIED) \
  X(1, CAPTURE_SOURCE_ADAPTER) \
  X(2, CAPTURE_SOURCE_SSL) \
  X(3, CAPTURE_SOURCE_STDIO) \
  X(4, CAPTURE_SOURCE_GRPC) \
  X(5, CAPTURE_SOURCE_WEBSOCKET) \
  X(6, CAPTURE_SOURCE_MANUAL) \
  X(7, CAPTURE_SOURCE_SOCKET) \
  X(8, CAPTURE_SOURCE_OTEL_BRIDGE)

NIMBET_VOCAB_ENUM(CaptureSource, CAPTURE_SOURCE, NIMBET_CAPTURE_SOURCE_ROWS)

#define NIMBET_PARENT_SOURCE_ROWS(X) \
  X(0, PARENT_SOURCE_UNSPECIFIED) \
  X(1, PARENT_SOURCE_CONTEXTVAR) \
  X(2, PARENT_SOURCE_HEADER) \
  X(3, PARENT_SOURCE_UNIT_ACTIVE) \
  X(4, PARENT_SOURCE_UNIT_ALIAS) \
  X(5, PARENT_SOURCE_UNIT_SOLE) \
  X(6, PARENT_SOURCE_TRACE_ROOT) \
  X(7, PARENT_SOURCE_UNRESOLVED)

NIMBET_VOCAB_ENUM(ParentSource, PARENT_SOURCE, NIMBET_PARENT_SOURCE_ROWS)

#define NIMBET_LINK_REASON_ROWS(X) \
  X(0, LINK_REASON_UNSPECIFIED) \
  X(1, LINK_REASON_TRIGGERED_BY) \
  X(2, LINK_REASON_HANDOFF_FROM) \
  X(3, LINK_REASON_RESUMED_FROM) \
  X(4, LINK_REASON_RETRIED_FROM) \
  X(5, LINK_REASON_CACHE_SOURCE)

NIMBET_VOCAB_ENUM(LinkReason, LINK_REASON, NIMBET_LINK_REASON_ROWS)

#define NIMBET_SNAPSHOT_TYPE_ROWS(X) \
  X(0, SNAPSHOT_TYPE_UNSPECIFIED) \
  X(1, SNAPSHOT_TYPE_SPAN_START) \
  X(2, SNAPSHOT_TYPE_SPAN_END) \
  X(3, SNAPSHOT_TYPE_TURN_START)

NIMBET_VOCAB_ENUM(SnapshotType, SNAPSHOT_TYPE, NIMBET_SNAPSHOT_TYPE_ROWS)

#define NIMBET_OPERATION_NAME_ROWS(X) \
  X(0, OPERATION_NAME_UNSPECIFIED) \
  X(1, OPERATION_NAME_CHAT) \
  X(2, OPERATION_NAME_TEXT_COMPLETION) \
  X(3, OPERATION_NAME_EMBEDDINGS) \
  X(4, OPERATION_NAME_EXECUTE_TOOL) \
  X(5, OPERATION_NAME_CREATE_AGENT) \
  X(6, OPERATION_NAME_INVOKE_AGENT) \
  X(7, OPERATION_NAME_INVOKE_WORKFLOW) \
  X(8, OPERATION_NAME_GENERATE_CONTENT) \
  X(9, OPERATION_NAME_RETRIEVAL) \
  X(10, OPERATION_NAME_EXECUTE_STEP) \
  X(11, OPERATION_NAME_HANDOFF) \
  X(12, OPERATION_NAME_EVALUATE)

NIMBET_VOCAB_ENUM(OperationName, OPERATION_NAME, NIMBET_OPERATION_NAME_ROWS)

#define NIMBET_TOOL_EXECUTION_TYPE_ROWS(X) \
  X(0, TOOL_EXECUTION_TYPE_UNSPECIFIED) \
  X(1, TOOL_EXECUTION_TYPE_NETWORK) \
  X(2, TOOL_EXECUTION_TYPE_IN_PROCESS) \
  X(3, TOOL_EXECUTION_TYPE_IPC) \
  X(4, TOOL_EXECUTION_TYPE_UNKNOWN)

NIMBET_VOCAB_ENUM(ToolExecutionType, TOOL_EXECUTION_TYPE, NIMBET_TOOL_EXECUTION_TYPE_ROWS)

#define NIMBET_LIMITATION_ROWS(X) \
  X(0, LIMITATION_UNSPECIFIED) \
  X(1, LIMITATION_PARENT_UNRESOLVED) \
  X(2, LIMITATION_UNIT_INFERRED_SOLE) \
  X(3, LIMITATION_CORRELATION_CONFLICT) \
  X(4, LIMITATION_CONTEXT_PROPAGATION_DEGRADED) \
  X(5, LIMITATION_CONTEXT_PROPAGATION_UNAVAILABLE) \
  X(6, LIMITATION_UNIT_EVICTED) \
  X(7, LIMITATION_UNIT_INTERRUPTED) \
  X(8, LIMITATION_CHILD_SPAN_UNCLOSED) \
  X(9, LIMITATION_ADAPTER_UNINSTALLED) \
  X(10, LIMITATION_PATCH_SUPERSEDED) \
  X(11, LIMITATION_NO_WIRE_EVIDENCE) \
  X(12, LIMITATION_POSSIBLE_DUPLICATE_CHAT) \
  X(13, LIMITATION_STREAM_BUFFER_EXCEEDED) \
  X(14, LIMITATION_TOOL_CALL_ID_UNAVAILABLE_IN_PROCESS) \
  X(15, LIMITATION_SNAPSHOT_TYPE_UNKNOWN) \
  X(16, LIMITATION_TOOL_NAME_COLLISION) \
  X(17, LIMITATION_CONNECT_TIMING_UNAVAILABLE) \
  X(18, LIMITATION_TTFT_UNAVAILABLE_H2) \
  X(19, LIMITATION_TTFT_IPC_APPROXIMATION) \
  X(20, LIMITATION_TRANSPORT_TIMING_UNAVAILABLE_SUBPROCESS) \
  X(21, LIMITATION_BODY_CAP_EXCEEDED) \
  X(22, LIMITATION_GRPC_MESSAGE_TRUNCATED) \
  X(23, LIMITATION_WS_PAYLOAD_TRUNCATED) \
  X(24, LIMITATION_CONNECTION_EVICTED) \
  X(25, LIMITATION_FRAME_PARSE_FAILED) \
  X(26, LIMITATION_SEMANTIC_PARSE_FAILED) \
  X(27, LIMITATION_PAYLOAD_COMPRESSED) \
  X(28, LIMITATION_TOOL_ARGS_UNPARSED) \
  X(29, LIMITATION_OUTPUT_MESSAGES_UNMAPPED_PART) \
  X(30, LIMITATION_INPUT_MESSAGES_UNMAPPED_PART) \
  X(31, LIMITATION_REASSEMBLED_FROM_STREAM) \
  X(32, LIMITATION_STREAM_USAGE_UNAVAILABLE) \
  X(33, LIMITATION_SSE_UNKNOWN_PROVIDER) \
  X(34, LIMITATION_GRPC_WEB_UNSUPPORTED) \
  X(35, LIMITATION_GRPC_STATUS_UNAVAILABLE) \
  X(36, LIMITATION_WS_NO_CLOSE) \
  X(37, LIMITATION_SESSION_ABORTED) \
  X(38, LIMITATION_INSTRUMENTATION_DEGRADED) \
  X(39, LIMITATION_OTLP_ATTRIBUTE_TRUNCATED) \
  X(40, LIMITATION_UNIT_TABLE_FULL) \
  X(41, LIMITATION_OTEL_BRIDGE_NO_DATA) \
  X(42, LIMITATION_OTEL_BRIDGE_SCHEMA_UNKNOWN) \
  X(9001, LIMITATION_VOCABULARY_UNMAPPED)

NIMBET_VOCAB_ENUM(Limitation, LIMITATION, NIMBET_LIMITATION_ROWS)

#undef NIMBET_VOCAB_ENUM
#undef NIMBET_VOCAB_CONSTANT
#undef NIMBET_VOCAB_VALUE

// Every enumeration of the schema, in declaration order.
std::span<const EnumType* const> AllEnumTypes();

// `prefix` + "_" + `host_value` upper-cased. Non-ASCII characters whose
// upper case is ASCII (U+00DF, U+0131, U+017F, U+FB00..U+FB06) are expanded;
// other non-ASCII characters are kept as they are, which cannot change a
// match since every value name is ASCII.
std::string proto_name(std::string_view prefix, std::string_view host_value);

// The number whose value name equals proto_name(type.prefix, host_value), or
// nullopt when none does.
std::optional<std::int32_t> ToProto(const EnumType& type, std::string_view host_value);

// The host value of `number` ("" for 0, "<prefix>_unrecognized_<n>" when
// unlisted).
std::string HostName(const EnumType& type, std::int32_t number);

std::optional<std::int32_t> span_kind_to_proto(std::string_view host_value);
std::optional<std::int32_t> status_code_to_proto(std::string_view host_value);
std::optional<std::int32_t> capture_source_to_proto(std::string_view host_value);
std::optional<std::int32_t> protocol_to_proto(std::string_view host_value);
std::optional<std::int32_t> direction_to_proto(std::string_view host_value);
std::optional<std::int32_t> modality_to_proto(std::string_view host_value);
std::optional<std::int32_t> parent_source_to_proto(std::string_view host_value);
std::optional<std::int32_t> link_reason_to_proto(std::string_view host_value);
std::optional<std::int32_t> snapshot_type_to_proto(std::string_view host_value);
std::optional<std::int32_t> limitation_to_proto(std::string_view host_value);
std::optional<std::int32_t> operation_name_to_proto(std::string_view host_value);
std::optional<std::int32_t> tool_execution_type_to_proto(std::string_view host_value);

std::string protocol_name(std::int32_t number);
std::string limitation_name(std::int32_t number);
std::string link_reason_name(std::int32_t number);
std::string parent_source_name(std::int32_t number);
std::string capture_source_name(std::int32_t number);

}  // namespace nimbet::vocabulary
